#pragma once
// Test fixtures for opening and restoring bundles: a small ustar writer and gzip compressor that
// can also produce the malformed archives a hostile sender would, the manifest of a member list,
// the members of a store directory, and signing with a fixed test key.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/platform/file.h"
#include "internal/tcf/bundle/bundle_keys.h"
#include "internal/tcf/bundle/bundle_open.h"
#include "internal/tcf/bundle/bundle_sign.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf::bundletest {

struct Member {
  Member(std::string n, std::string b, char t = '0', std::optional<std::int64_t> s = std::nullopt)
      : Name(std::move(n)), Body(std::move(b)), Type(t), Size(s) {}

  std::string Name;
  std::string Body;
  char Type = '0';
  std::optional<std::int64_t> Size;  // header size when it differs from the body's
};

inline void PutOctal(char* field, size_t width, std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v));
  std::memcpy(field, buf, width - 1);
  field[width - 1] = '\0';
}

// One ustar header block (name must fit 100 bytes).
inline std::string TarHeader(std::string_view name, char type, std::int64_t size) {
  std::array<char, 512> h{};
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(h.data() + 100, 8, type == '5' ? 0700 : 0600);
  PutOctal(h.data() + 108, 8, 0);
  PutOctal(h.data() + 116, 8, 0);
  PutOctal(h.data() + 124, 12, static_cast<std::uint64_t>(size));
  PutOctal(h.data() + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar\0", 6);
  std::memcpy(h.data() + 263, "00", 2);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h.data(), h.size());
}

inline std::string Pad(std::string_view body) {
  std::string out(body);
  out.append((512 - body.size() % 512) % 512, '\0');
  return out;
}

// A PAX extended header carrying path, then the member's own header.
inline std::string PaxPath(std::string_view path) {
  std::string rec = " path=" + std::string(path) + "\n";
  size_t len = rec.size() + 1;
  while (std::to_string(len).size() + rec.size() != len) ++len;
  rec = std::to_string(len) + rec;
  return TarHeader("PaxHeaders/x", 'x', static_cast<std::int64_t>(rec.size())) + Pad(rec);
}

// A tar archive of members with the end marker of two zero blocks; after_end is appended.
inline std::string Tar(const std::vector<Member>& members, bool end_marker = true,
                       std::string_view after_end = {}) {
  std::string out;
  for (const Member& m : members) {
    std::int64_t size = m.Size.value_or(static_cast<std::int64_t>(m.Body.size()));
    if (m.Name.size() > 100) out += PaxPath(m.Name);
    out += TarHeader(m.Name.substr(0, 100), m.Type, size);
    out += Pad(m.Body);
  }
  if (end_marker) out.append(1024, '\0');
  out.append(after_end);
  return out;
}

inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The manifest of members: counts of the four kinds from tcf/ records, digests and total.
inline BundleMeta MetaFor(const std::vector<Member>& members) {
  BundleMeta meta;
  meta.BundleVersion = kBundleVersion;
  meta.CreatedAt = base::Time::Unix(1700000000, 0);
  meta.TorvelinVersion = "test";
  for (const char* k : {"conversation", "memory", "skill", "tool"}) meta.ArtifactCounts[k] = 0;
  for (const Member& m : members) {
    if (m.Type != '0' && m.Type != '\0') continue;
    if (auto ref = TCFArtifactRef(m.Name)) ++meta.ArtifactCounts[ref->Kind];
    meta.Hashes[m.Name] = base::Sha256Hex(m.Body);
    meta.TotalBytes += static_cast<std::int64_t>(m.Body.size());
  }
  return meta;
}

inline std::string MetaJSON(const BundleMeta& meta) {
  auto json = base::EncodeJson(meta, base::JsonWriteOptions{.Indent = true});
  EXPECT_TRUE(json.has_value());
  return json ? *json : std::string();
}

// gzip(tar(meta.json + members)), the manifest adjusted by tweak.
inline std::string MakeBundle(const std::vector<Member>& members,
                              const std::function<void(BundleMeta&)>& tweak = {}) {
  BundleMeta meta = MetaFor(members);
  if (tweak) tweak(meta);
  std::vector<Member> all{{"meta.json", MetaJSON(meta)}};
  all.insert(all.end(), members.begin(), members.end());
  return Gzip(Tar(all));
}

// The regular files of a store's exported trees, as members in path order.
inline std::vector<Member> StoreMembers(const std::string& root) {
  std::vector<Member> out;
  for (const char* tree : {"tcf", "events", "eventTags", "branches", "blobs"}) {
    std::filesystem::path dir = std::filesystem::path(root) / tree;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string rel = std::filesystem::relative(e.path(), root).string();
      out.push_back(Member{rel, torvelin::testing::ReadFileOrDie(e.path().string())});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Member& a, const Member& b) { return a.Name < b.Name; });
  return out;
}

// A fixed Ed25519 test key that signs bundles for RestoreOptions.
class Signer {
 public:
  Signer() {
    std::array<std::uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    priv_ = *crypto::Ed25519KeyFromSeed(seed);
    pub_ = crypto::Ed25519PublicHalf(priv_);
  }
  const Ed25519PublicKey& Pub() const { return pub_; }

  // Options that trust this key, with the detached signature of bundle.
  RestoreOptions Sign(std::string_view bundle) const {
    RestoreOptions o;
    o.TrustedPubKey.assign(pub_.begin(), pub_.end());
    o.ExpectedKeyID = KeyID(pub_);
    auto sig = SignDigest(priv_, base::Sha256Sum(bundle));
    EXPECT_TRUE(sig.has_value());
    o.Signature = sig ? *sig : std::string();
    return o;
  }

 private:
  Ed25519PrivateKey priv_{};
  Ed25519PublicKey pub_{};
};

// The bundle work folders under a store's staging folder, as full paths in name order.
inline std::vector<std::string> WorkDirs(const std::string& store_root) {
  std::vector<std::string> out;
  const std::filesystem::path staging = std::filesystem::path(store_root) / kBundleStagingDir;
  if (!std::filesystem::exists(staging)) return out;
  for (const auto& e : std::filesystem::directory_iterator(staging)) {
    if (e.path().filename().string().starts_with(kBundleWorkDirPrefix)) {
      out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every regular file below root as relative path -> content, leaving out the audit log, the
// work folders of open bundles and the lock and bookkeeping files that opening and initialising
// a store write.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), root).string();
    if (rel.starts_with(".audit/") || rel.starts_with(".staging/") || rel == ".restore.lock" ||
        rel == "VERSION" || rel == ".permissions-v1") {
      continue;
    }
    out[rel] = torvelin::testing::ReadFileOrDie(e.path().string());
  }
  return out;
}

}  // namespace torvelin::tcf::bundletest
