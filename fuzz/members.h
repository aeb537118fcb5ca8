#pragma once
// The member form of a bundle used by the bundle_commit target and its seeds: members separated
// by a NUL byte, each its name, a line feed and its body (a name ending in "/" is a folder).
// MembersBundle writes such members as a bundle whose manifest is right (counts, digests,
// total), so that mutations reach the semantic check and the commit instead of stopping at a
// digest mismatch.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/tcf/bundle/bundle_members.h"

namespace torvelin::fuzz {

struct Member {
  std::string name;
  std::string body;
};

inline std::vector<Member> SplitMembers(std::string_view data) {
  std::vector<Member> out;
  while (!data.empty()) {
    size_t end = data.find('\0');
    std::string_view piece = data.substr(0, end);
    size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back({std::string(piece), ""});
    } else {
      out.push_back({std::string(piece.substr(0, nl)), std::string(piece.substr(nl + 1))});
    }
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return out;
}

inline std::string JoinMembers(const std::vector<Member>& members) {
  std::string out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += members[i].name + "\n" + members[i].body;
  }
  return out;
}

// gzip(tar(meta.json, members)) with libarchive; nullopt-like empty string when libarchive
// refuses a name (the fuzzer then moves on).
inline std::string MembersBundle(const std::vector<Member>& members) {
  tcf::BundleMeta meta;
  meta.BundleVersion = tcf::kBundleVersion;
  meta.CreatedAt = base::Time::Unix(1700000000, 0);
  meta.TorvelinVersion = "fuzz";
  for (const char* k : {"conversation", "memory", "skill", "tool"}) meta.ArtifactCounts[k] = 0;
  for (const Member& m : members) {
    if (m.name.empty() || m.name.back() == '/') continue;
    if (auto ref = tcf::TCFArtifactRef(m.name)) ++meta.ArtifactCounts[ref->Kind];
    meta.Hashes[m.name] = base::Sha256Hex(m.body);
    meta.TotalBytes += static_cast<std::int64_t>(m.body.size());
  }
  auto meta_json = base::EncodeJson(meta, base::JsonWriteOptions{.Indent = true});
  FUZZ_CHECK(meta_json.has_value(), "manifest does not encode");

  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  std::vector<Member> all{{std::string(tcf::kBundleMetaName), *meta_json}};
  all.insert(all.end(), members.begin(), members.end());
  bool ok = true;
  for (const Member& m : all) {
    struct archive_entry* e = archive_entry_new();
    const bool dir = !m.name.empty() && m.name.back() == '/';
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0700 : 0600);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(m.body.size()));
    archive_entry_set_mtime(e, 1700000000, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) ok = false;
    if (ok && !dir && !m.body.empty() &&
        archive_write_data(a, m.body.data(), m.body.size()) !=
            static_cast<la_ssize_t>(m.body.size())) {
      ok = false;
    }
    archive_entry_free(e);
    if (!ok) break;
  }
  archive_write_close(a);
  archive_write_free(a);
  return ok ? out : std::string();
}

}  // namespace torvelin::fuzz
