#pragma once
// Reading and writing the store's small JSON side files (branch index, event tags, tag metadata,
// orphan records): private reads with a size bound, indented JSON without a final line feed.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// Decodes the side file at rel into *record; keys present in the file replace the values the
// caller set. Returns false, leaving *record as given, when the file does not exist. Errors:
// "tcf: read <what>: <cause>", "tcf: parse <what>: <cause>".
template <class T>
base::Result<bool> LoadSideFile(const Store& store, std::string_view rel, std::int64_t limit,
                                std::string_view what, T* record) {
  auto data = store.ReadPrivateRel(rel, limit);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return false;
    return std::unexpected(base::Errorf("tcf: read {}: {}", what, base::W(data.error())));
  }
  if (base::Error err = base::DecodeJson(*data, record)) {
    return std::unexpected(base::Errorf("tcf: parse {}: {}", what, base::W(err)));
  }
  return true;
}

// The side file's bytes: indented JSON; "tcf: marshal <what>: <cause>".
template <class T>
base::Result<std::string> MarshalSideFile(const T& record, std::string_view what) {
  auto data = base::EncodeJson(record, base::JsonWriteOptions{.Indent = true});
  if (!data)
    return std::unexpected(base::Errorf("tcf: marshal {}: {}", what, base::W(data.error())));
  return data;
}

}  // namespace torvelin::tcf
