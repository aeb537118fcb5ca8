#pragma once
// The embedded dashboard: the handler of the public router's catch-all pattern. Real files of
// the built tree are served as static files (content type, entity tag, conditional and
// single-range requests); every other path gets the application's index page, so its client-side
// routes load from any address. Paths under /api/ are never answered with the dashboard.

#include <span>
#include <string_view>

#include "internal/httpserver/request.h"
#include "internal/web/embed/files.h"

namespace torvelin::web::embed {

// The handler over the files built into the program, or the placeholder (503) when the build had
// no dashboard. The index page and its entity tag are taken once, here.
httpserver::Handler Handler();

// The same over files whose paths begin with "dist-local/"; files must outlive the handler.
httpserver::Handler HandlerFor(std::span<const EmbeddedFile> files);

// The Cache-Control value of a path inside the tree: hashed assets one year and immutable; the
// conflict-detail chunk and everything else revalidated on every use.
std::string_view CacheControlForAsset(std::string_view path);

// Whether the last element of path begins with "ConflictDetailPage-" and ends with ".js".
bool IsConflictDetailChunk(std::string_view path);

// The page of a build without the dashboard.
extern const std::string_view kPlaceholderPage;

}  // namespace torvelin::web::embed
