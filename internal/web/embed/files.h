#pragma once
// The dashboard's built files as the program carries them. The table is generated when the
// program is built (from web/ when Node.js and web/node_modules are there, else empty): names,
// bytes, content types and entity tags are fixed then, so serving never reads the disk.

#include <span>
#include <string_view>

namespace torvelin::web::embed {

struct EmbeddedFile {
  std::string_view Path;         // below the tree's top, "dist-local/assets/main-XXXXXXXX.js"
  std::string_view ContentType;  // from the name's extension
  std::string_view Data;
  std::string_view ETag;  // "\"sha256-<hex of Data>\"", the quotes included
};

// Every built file, sorted by Path; empty in a build without the dashboard.
std::span<const EmbeddedFile> BuiltFiles();

}  // namespace torvelin::web::embed
