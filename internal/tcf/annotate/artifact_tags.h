#pragma once
// Artifact tags: the tag text rule and the per-tag metadata file. The tags themselves live in the
// `tags` list of each artifact record; the Store methods that change them are declared in
// store.h and implemented in artifact_tags.cpp.
//
// Metadata of a tag lies at tags/<name>.json below the store root, where <name> is the tag with
// every ':' replaced by "--" (so a:b and a--b share one file) and each '/' opens a subfolder
// (team/backend is tags/team/backend.json). A tag with an empty '/'-separated segment or a
// segment "." or ".." has no metadata path and is refused before any file is touched, so a
// metadata file always lies inside the tags folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// Most bytes of a normalised tag.
inline constexpr std::size_t kMaxArtifactTagBytes = 64;
// Most bytes read of one tag metadata file.
inline constexpr std::int64_t kMaxTagMetadataBytes = 1 << 20;

// Refusal of a tag that has no metadata path (wrapped with the quoted tag).
inline const base::Error ErrTagHasNoMetadataPath = base::NewError("tcf: tag has no metadata path");

// The description of one tag. Times are written in UTC.
struct TagMetadata {
  std::string Tag;
  std::string Description;
  std::string Color;
  std::string Scope;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using M = TagMetadata;
    return std::tuple{Field("tag", &M::Tag),
                      Field("description", &M::Description, kOmitEmpty),
                      Field("color", &M::Color, kOmitEmpty),
                      Field("scope", &M::Scope, kOmitEmpty),
                      Field("createdAt", &M::CreatedAt),
                      Field("updatedAt", &M::UpdatedAt)};
  }
};

// The result of RenameArtifactTag: the number of artifact records changed, and the failure that
// ended the rename (records changed before it keep the new tag).
struct TagRenameResult {
  int Changed = 0;
  base::Error Err;
};

// Trims white space and lower-cases the tag; the result is 1 to 64 bytes of a-z 0-9 : _ - . /.
// Errors: "tcf: tag cannot be empty", "tcf: tag too long (max 64 chars)",
// "tcf: invalid character 'c' in tag \"<tag as passed>\" (allowed: a-z0-9:_-./)".
base::Result<std::string> NormalizeArtifactTag(std::string_view tag);

// The metadata file of a tag relative to the store root, or ErrTagHasNoMetadataPath.
base::Result<std::string> TagMetadataRel(std::string_view tag);

// Tag metadata. A missing file loads as a record holding only the tag. WriteTagMetadata sets
// a zero CreatedAt and UpdatedAt to now (UTC) in meta before writing.
base::Result<TagMetadata> LoadTagMetadata(const Store& store, std::string_view tag);
[[nodiscard]] base::Error WriteTagMetadata(Store& store, TagMetadata& meta);
[[nodiscard]] base::Error DeleteTagMetadata(Store& store, std::string_view tag);
// Tags of artifact records, taken as passed (callers normalise). Add keeps the list sorted and
// writes nothing when the tag is there; Remove drops every copy and always writes.
base::Result<std::vector<std::string>> AddArtifactTag(Store& store, std::string_view kind,
                                                      std::string_view id, std::string_view tag);
base::Result<std::vector<std::string>> RemoveArtifactTag(Store& store, std::string_view kind,
                                                         std::string_view id, std::string_view tag);
// Renames the tag on every record of the four kinds, then moves its metadata.
TagRenameResult RenameArtifactTag(Store& store, std::string_view old_tag, std::string_view new_tag);
// Every distinct tag of the records of the four kinds, in ascending byte order.
base::Result<std::vector<std::string>> ListArtifactTags(const Store& store);

}  // namespace torvelin::tcf
