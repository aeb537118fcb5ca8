/*
 * Checks the member rules at two levels: the stateless shape functions through a table of names,
 * and the validator through short header sequences. RunHeaders feeds each sequence to one fresh
 * validator, so a case can build up state with its first headers and test the refusal on its last.
 * No archive is built, as the rules look only at headers; a 1 GiB member costs nothing to test.
 * Expected messages are compared in full and the cause is checked separately.
 */
#include "internal/tcf/bundle/bundle_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/securewire/errors.h"

namespace torvelin::tcf {
namespace {

// 64 digits that begin with "abcd", so the matching directories are "ab" and "cd".
const std::string kHash = "abcd" + std::string(60, '0');
constexpr std::int64_t kMiB = 1024 * 1024;

// The default size of 1 is small enough to stay within the limits, so cases about names need not
// mention a size.
BundleTarHeader File(std::string name, std::int64_t size = 1) {
  return BundleTarHeader{std::move(name), '0', size};
}
// The default is 0 because a directory with a body is refused.
BundleTarHeader Dir(std::string name, std::int64_t size = 0) {
  return BundleTarHeader{std::move(name), '5', size};
}

TEST(BundleMemberShapes, FilesAndDirectories) {
  // Dir selects which of the two shape functions is asked. Some names appear under both: "secrets"
  // is allowed as a directory but not as a file, and "meta.json" the other way round.
  struct Case {
    std::string Name;
    bool Dir;
    bool Allowed;
  };
  const std::vector<Case> cases = {
      {"meta.json", false, true},
      {"tcf/memories/x.json", false, true},
      {"events/skills/x.jsonl", false, true},
      {"events/.compacted/tools/x.jsonl.gz", false, true},
      {"eventTags/conversations/x.json", false, true},
      {"branches/memories/x.json", false, true},
      {"blobs/ab/cd/" + kHash, false, true},
      {"secrets/name", false, true},
      {"secrets/artifact/key", false, true},
      {"tcf/memories/.json", false, false},      // empty stem
      {"events/memories/x.json", false, false},  // wrong suffix
      {"tcf/notes/x.json", false, false},        // unknown kind directory
      {"tcf/memories/a/x.json", false, false},   // too deep
      {"tcf/x.json", false, false},              // file in a tree directory
      {"events/.compacted/memories/x.jsonl", false, false},
      {"blobs/AB/cd/" + kHash, false, false},  // upper-case digits
      {"blobs/ab/ce/" + kHash, false, false},  // not the hash's second pair
      {"blobs/ab/cd/" + kHash.substr(1), false, false},
      {"secrets", false, false},
      {"other.json", false, false},
      {"tcf", true, true},
      {"tcf/memories", true, true},
      {"tcf/memories/x", true, false},
      {"events/.compacted", true, true},
      {"events/.compacted/skills", true, true},
      {"events/.other", true, false},
      {"blobs/zz/ab", true, true},
      {"blobs/zz", true, false},
      {"blobs/ab/cd/ef", true, false},
      {"secrets", true, true},
      {"secrets/a/b", true, true},
      {"meta.json", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Dir ? AllowedBundleDirectory(c.Name) : AllowedBundleFile(c.Name), c.Allowed);
  }
}

TEST(BundleMemberShapes, ArtifactRefAndVersion) {
  auto ref = TCFArtifactRef("tcf/conversations/abc.json");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->Kind, "conversation");
  EXPECT_EQ(ref->ID, "abc");
  // Four parts instead of three: ids do not contain a slash.
  EXPECT_FALSE(TCFArtifactRef("tcf/memories/a/b.json"));
  EXPECT_FALSE(TCFArtifactRef("events/memories/abc.json"));
  EXPECT_FALSE(TCFArtifactRef("tcf/notes/abc.json"));

  // The bare "1" shows that the dot is optional, and "11.0" that the whole major number is
  // compared, not just its first character.
  for (const char* v : {"1.0", "1.1", "1.9", "1"}) EXPECT_TRUE(VersionCompatible(v)) << v;
  for (const char* v : {"2.0", "0.9", "", "11.0"}) EXPECT_FALSE(VersionCompatible(v)) << v;
}

// Runs headers through one checker; returns the error of the last one.
base::Error RunHeaders(const std::vector<BundleTarHeader>& headers,
                       const BundleLimits& limits = DefaultBundleLimits()) {
  // A single validator for the whole list; one per header would forget earlier names, the count
  // and the total.
  BundlePathValidator v = NewBundlePathValidator(limits);
  base::Error err;
  for (size_t i = 0; i < headers.size(); ++i) {
    err = v.ValidateHeader(&headers[i]);
    // A refusal before the last header gets another message, so a case cannot pass because the
    // wrong header was refused. An empty list gives no error.
    if (err && i + 1 != headers.size()) {
      return base::Errorf("header {} refused early: {}", i, base::W(err));
    }
  }
  return err;
}

TEST(BundlePathValidator, RefusalsCarryReasonAndSecurityError) {
  // The tight limits have to serve two cases without getting in each other's way: three empty
  // directories exceed the count but add no bytes, while the aggregate case uses just two files
  // and so stays within MaxEntries.
  BundleLimits small = DefaultBundleLimits();
  small.MaxEntries = 2;
  small.MaxTotalBytes = 10;
  // Message holds the complete expected text, and Cause is the shared security error that must be
  // found inside it.
  struct Case {
    std::string What;
    std::vector<BundleTarHeader> Headers;
    BundleLimits Limits;
    std::string Message;  // empty: passes
    base::Error Cause;
  };
  const BundleLimits def = DefaultBundleLimits();
  // Each case is built so that the intended rule is the first to fail. The links carry an allowed
  // file name, so only their type can be refused. A 20 MiB secret would fit the general 256 MiB
  // limit and thus proves that secrets have their own, just as the accepted 1 GiB blob does for
  // blobs. In the aggregate case 6 + 5 = 11 exceeds 10, and the long name has 8 + 1020 = 1028
  // bytes against 1024.
  const std::vector<Case> cases = {
      {"dir names implied parent",
       {File("tcf/memories/x.json"), Dir("tcf/memories/")},
       def,
       "",
       {}},
      {"dir then file", {Dir("tcf/memories/"), File("tcf/memories/x.json")}, def, "", {}},
      {"count includes directories",
       {Dir("tcf"), Dir("events"), Dir("blobs")},
       small,
       "tcf: bundle entry count: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
      {"symlink",
       {BundleTarHeader{"tcf/memories/x.json", '2', 0}},
       def,
       "tcf: bundle unsupported entry type: security: unsafe filesystem node",
       securewire::ErrUnsafeFilesystemNode},
      {"hard link",
       {BundleTarHeader{"tcf/memories/x.json", '1', 0}},
       def,
       "tcf: bundle unsupported entry type: security: unsafe filesystem node",
       securewire::ErrUnsafeFilesystemNode},
      {"global pax header",
       {BundleTarHeader{"pax_global_header", 'g', 10}},
       def,
       "tcf: bundle unsupported entry type: security: unsafe filesystem node",
       securewire::ErrUnsafeFilesystemNode},
      {"file replaces directory prefix",
       {File("secrets/a/b"), File("secrets/a")},
       def,
       "tcf: bundle file replaces directory prefix: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"directory descends from file",
       {File("secrets/a"), File("secrets/a/b")},
       def,
       "tcf: bundle directory descends from file: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"duplicate file",
       {File("secrets/a"), File("secrets/a")},
       def,
       "tcf: bundle duplicate or prefix collision: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"directory then same-named file",
       {Dir("secrets/a"), File("secrets/a")},
       def,
       "tcf: bundle duplicate or prefix collision: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"file named like a tree",
       {File("tcf")},
       def,
       "tcf: bundle unsupported file shape: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"unsupported directory",
       {Dir("blobs/zz/")},
       def,
       "tcf: bundle unsupported directory: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"directory body",
       {Dir("tcf/", 1)},
       def,
       "tcf: bundle directory body: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"negative size",
       {File("meta.json", -1)},
       def,
       "tcf: bundle negative entry size: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
      {"meta.json over 64 MiB",
       {File("meta.json", 65 * kMiB)},
       def,
       "tcf: bundle entry body size: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
      {"secret over 16 MiB",
       {File("secrets/x", 20 * kMiB)},
       def,
       "tcf: bundle entry body size: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
      {"event log over 256 MiB",
       {File("events/memories/x.jsonl", 300 * kMiB)},
       def,
       "tcf: bundle entry body size: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
      {"1 GiB blob", {File("blobs/ab/cd/" + kHash, 1024 * kMiB)}, def, "", {}},
      {"aggregate",
       {File("secrets/a", 6), File("secrets/b", 5)},
       small,
       "tcf: bundle aggregate body size: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
      {"empty name",
       {File("")},
       def,
       "tcf: bundle entry path length: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
      {"name over MaxPathBytes",
       {File("secrets/" + std::string(1020, 'a'))},
       def,
       "tcf: bundle entry path length: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    base::Error err = RunHeaders(c.Headers, c.Limits);
    if (c.Message.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // The checks below need an error to inspect.
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Message);
    // The text alone could match without a real link to the cause; callers that use base::Is
    // depend on the wrapping.
    EXPECT_TRUE(base::Is(err, c.Cause));
  }
}

// Most of these names sit under "secrets/", where any depth is allowed, so the shape table would
// not stop them for having too many parts. They cover backslashes, parent and current-directory
// steps, absolute paths and a trailing slash on a file. "con" and "a:b" are refused on every
// platform because Windows gives such names a special meaning.
TEST(BundlePathValidator, NameRulesRefuseEscapes) {
  const std::vector<std::string> names = {
      "secrets/a\\b",      "secrets/../x", "/secrets/x", "secrets/x/", "secrets/./x",
      "secrets/e\xcc\x81",  // "e" + combining acute: not NFC
      "secrets/con",       "secrets/a:b",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    base::Error err = RunHeaders({File(name)});
    ASSERT_TRUE(err);
    // The prefix proves the order of checks: the archive-name rules answer before the shape check,
    // which would word its refusal differently.
    EXPECT_TRUE(err.Message().starts_with("tcf: bundle name: safepath: ")) << err.Message();
  }
  // No header at all.
  BundlePathValidator v(DefaultBundleLimits());
  // A null header is refused before it is counted or read.
  base::Error err = v.ValidateHeader(nullptr);
  EXPECT_EQ(err.Message(), "tcf: bundle missing header: security: unsafe identifier");
}

}  // namespace
}  // namespace torvelin::tcf
