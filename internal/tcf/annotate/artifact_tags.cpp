// Artifact tags: the tag text rule, the metadata files below tags/, and the changes of the tags
// lists of artifact records. Every record change goes through UpdateArtifactRecord, so that it
// cannot overwrite the head and count of an append running at the same time.

#include "internal/tcf/annotate/artifact_tags.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/core/side_file.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

bool AllowedTagRune(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == ':' || r == '_' || r == '-' ||
         r == '.' || r == '/';
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Replaces every old_tag by new_tag; when one was replaced, drops the duplicates this made
// (keeping first occurrences) and sorts the list. Returns whether anything was replaced.
bool RenameInList(std::vector<std::string>& tags, std::string_view old_tag,
                  std::string_view new_tag) {
  bool replaced = false;
  for (std::string& t : tags) {
    if (t == old_tag) {
      t = std::string(new_tag);
      replaced = true;
    }
  }
  if (!replaced) return false;
  std::vector<std::string> distinct;
  for (std::string& t : tags) {
    if (!Contains(distinct, t)) distinct.push_back(std::move(t));
  }
  std::sort(distinct.begin(), distinct.end());
  tags = std::move(distinct);
  return true;
}

}  // namespace

Result<std::string> NormalizeArtifactTag(std::string_view tag) {
  std::string t = base::ToLower(base::TrimSpace(tag));
  if (t.empty()) return std::unexpected(base::NewError("tcf: tag cannot be empty"));
  if (t.size() > kMaxArtifactTagBytes) {
    return std::unexpected(Errorf("tcf: tag too long (max {} chars)", kMaxArtifactTagBytes));
  }
  for (std::string_view rest = t; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    if (!AllowedTagRune(r.Rune)) {
      return std::unexpected(Errorf("tcf: invalid character {} in tag {} (allowed: a-z0-9:_-./)",
                                    base::QuoteRune(r.Rune), base::Quote(tag)));
    }
    rest.remove_prefix(r.Size);
  }
  return t;
}

Result<std::string> TagMetadataRel(std::string_view tag) {
  for (std::string_view rest = tag;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(Errorf("{}: {}", W(ErrTagHasNoMetadataPath), base::Quote(tag)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string rel = "tags/";
  for (char c : tag) {
    if (c == ':') {
      rel += "--";
    } else {
      rel += c;
    }
  }
  rel += ".json";
  return rel;
}

// ---- Metadata
// ------------------------------------------------------------------------------------

Result<TagMetadata> LoadTagMetadata(const Store& store, std::string_view tag) {
  TV_ASSIGN_OR_RETURN(std::string rel, TagMetadataRel(tag));
  TagMetadata meta;
  TV_ASSIGN_OR_RETURN(bool found,
                      LoadSideFile(store, rel, kMaxTagMetadataBytes, "tag metadata", &meta));
  if (!found) meta.Tag = std::string(tag);
  return meta;
}

Error WriteTagMetadata(Store& store, TagMetadata& meta) {
  if (meta.Tag.empty()) return base::NewError("tcf: WriteTagMetadata: empty tag");
  TV_ASSIGN_OR_RETURN_ERR(std::string rel, TagMetadataRel(meta.Tag));
  const base::Time now = base::RealClock().Now().UTC();
  meta.CreatedAt = meta.CreatedAt.IsZero() ? now : meta.CreatedAt.UTC();
  meta.UpdatedAt = now;
  TV_ASSIGN_OR_RETURN_ERR(std::string data, MarshalSideFile(meta, "tag metadata"));
  if (Error err = store.WritePrivateRel(rel, data)) {
    return Errorf("tcf: write tag metadata: {}", W(err));
  }
  return {};
}

Error DeleteTagMetadata(Store& store, std::string_view tag) {
  TV_ASSIGN_OR_RETURN_ERR(std::string rel, TagMetadataRel(tag));
  if (Error err = store.RemovePrivateRel(rel))
    return Errorf("tcf: delete tag metadata: {}", W(err));
  return {};
}

// ---- Tags of records
// --------------------------------------------------------------------------------

Result<std::vector<std::string>> AddArtifactTag(Store& store, std::string_view kind,
                                                std::string_view id, std::string_view tag) {
  TV_ASSIGN_OR_RETURN(Artifact record,
                      store.UpdateArtifactRecord(kind, id, [&](Artifact& a) -> Result<bool> {
                        if (Contains(a.Tags, tag)) return false;
                        a.Tags.emplace_back(tag);
                        std::sort(a.Tags.begin(), a.Tags.end());
                        return true;
                      }));
  return std::move(record.Tags);
}

Result<std::vector<std::string>> RemoveArtifactTag(Store& store, std::string_view kind,
                                                   std::string_view id, std::string_view tag) {
  TV_ASSIGN_OR_RETURN(Artifact record,
                      store.UpdateArtifactRecord(kind, id, [&](Artifact& a) -> Result<bool> {
                        std::erase(a.Tags, tag);
                        return true;
                      }));
  return std::move(record.Tags);
}

TagRenameResult RenameArtifactTag(Store& store, std::string_view old_tag,
                                  std::string_view new_tag) {
  TagRenameResult result;
  if (old_tag == new_tag) return result;
  for (std::string_view kind : kAllKinds) {
    auto records = store.ListArtifacts(kind);
    if (!records) {
      result.Err = records.error();
      return result;
    }
    for (const Artifact& listed : *records) {
      if (!Contains(listed.Tags, old_tag)) continue;
      // The listing is only a guide: the rename is applied to the record as it stands under the
      // lock. A record deleted since the listing is not brought back.
      bool renamed = false;
      auto updated = store.UpdateArtifactRecord(kind, listed.ArtifactID, [&](Artifact& a) {
        renamed = RenameInList(a.Tags, old_tag, new_tag);
        return Result<bool>(renamed);
      });
      if (!updated) {
        if (base::Is(updated.error(), base::ErrNotExist)) continue;
        result.Err = updated.error();
        return result;
      }
      if (renamed) ++result.Changed;
    }
  }

  // Move the metadata. A missing file loads as a record holding only old_tag, so new_tag gets a
  // file even when old_tag had none. Failures here are not reported.
  auto meta = LoadTagMetadata(store, old_tag);
  if (meta && !meta->Tag.empty()) {
    meta->Tag = std::string(new_tag);
    if (!WriteTagMetadata(store, *meta)) {
      // Tags that differ only by ':' against "--" share one file: it now holds the new tag.
      auto old_rel = TagMetadataRel(old_tag);
      auto new_rel = TagMetadataRel(new_tag);
      if (!(old_rel && new_rel && *old_rel == *new_rel)) (void)DeleteTagMetadata(store, old_tag);
    }
  }
  return result;
}

Result<std::vector<std::string>> ListArtifactTags(const Store& store) {
  std::set<std::string> tags;
  for (std::string_view kind : kAllKinds) {
    TV_ASSIGN_OR_RETURN(std::vector<Artifact> records, store.ListArtifacts(kind));
    for (Artifact& record : records) {
      for (std::string& tag : record.Tags) tags.insert(std::move(tag));
    }
  }
  return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace torvelin::tcf
