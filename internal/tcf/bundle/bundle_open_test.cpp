/*
 * Exercises the opening, verification and closing of restore bundles, and the loaders for the
 * public key and identity files. The fixture builds a source store with one memory and two events,
 * turns its files into archive members, and opens signed bundles made from them for a second store
 * that starts out empty. Tests with many variants keep them in a table and compare the start of
 * the error text, since the wording shows which step refused the input. Most of the altered
 * bundles are signed after the alteration, so they pass the signature check and reach the step
 * under test. A bundle that opens holds the target's restore lock and a work folder until it is
 * closed or destroyed.
 */
#include "internal/tcf/bundle/bundle_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/age/age.h"
#include "internal/filelock/lock.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/bundle/bundle_open_test_util.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using bundletest::MakeBundle;
using bundletest::Member;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// A source store holding one memory with two events; bundles are opened for an empty target.
class BundleOpenTest : public testutil::StoreFixture {
 protected:
  // The order matters: the chain needs the artifact's id, and the members are read from disk only
  // after FlushRecords has brought the record files in line with the event log. Without the flush
  // the record could carry a head that the log has moved past, and the bundles taken as good would
  // fail the head check. The target is only constructed here, not initialised, so its root does
  // not exist until an opening or a test creates it.
  void SetUp() override {
    StoreFixture::SetUp();
    target_root_ = tmp_.Join("target");
    target_ = std::make_unique<Store>(target_root_);
    id_ = MakeArtifact();
    hashes_ = AppendChain(kKindMemory, id_, 2);
    ASSERT_FALSE(GetStore().FlushRecords());  // the record files as the log says
    good_ = bundletest::StoreMembers(root_);
  }

  // The reader lives only for this call. That is enough because the opening copies the stream into
  // its own spool and later steps work on the staged files. The bundle gets a plain pointer to the
  // target store, so target_ must outlive each bundle; as a fixture member it does, because a
  // test's local variables are destroyed first.
  base::Result<std::unique_ptr<ValidatedBundle>> Open(const std::string& bundle,
                                                      RestoreOptions opts) {
    platform::StringReader r(bundle);
    return OpenValidatedBundle(r, BundleTarget{target_.get(), ""}, std::move(opts));
  }
  // Signs exactly the bytes it opens, so a bundle altered before this call still has a valid
  // signature. To test the signature check itself, sign first, then change the options and use
  // Open.
  base::Result<std::unique_ptr<ValidatedBundle>> OpenSigned(const std::string& bundle) {
    return Open(bundle, signer_.Sign(bundle));
  }
  // Whether a failed opening left anything behind: a work directory, the staging folder or a
  // file in the target.
  void ExpectNothingLeft() {
    // The three checks overlap on purpose: the first finds a leftover work folder, the second an
    // empty staging folder, which holds no work folder to find, and the third a file anywhere else
    // in the target.
    EXPECT_TRUE(bundletest::WorkDirs(target_root_).empty()) << "work directory left behind";
    EXPECT_FALSE(std::filesystem::exists(target_root_ + "/" + kBundleStagingDir));
    EXPECT_TRUE(bundletest::Snapshot(target_root_).empty()) << "file written to the target";
  }
  std::vector<Member> With(std::vector<Member> extra) const {
    // The extra members go after the good ones, whatever their names. MakeBundle then builds
    // meta.json from the combined list, so digests and totals agree with it and only the rule the
    // extra member breaks can refuse the bundle.
    std::vector<Member> m = good_;
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  }

  // Sign returns complete RestoreOptions whose signature fits only the bytes it was given. A test
  // that changes the bundle must call it again.
  bundletest::Signer signer_;
  std::string target_root_;
  std::unique_ptr<Store> target_;
  std::string id_;
  // Event hashes in append order, so hashes_[1] is the end of the chain made in SetUp and the
  // parent for events a test adds.
  std::vector<std::string> hashes_;
  // The source store's files without meta.json, which MakeBundle puts in front. Tests copy this
  // list before changing it.
  std::vector<Member> good_;
};

TEST_F(BundleOpenTest, OpensStagesAndVerifiesAGoodBundle) {
  const std::string bundle = MakeBundle(good_);
  auto b = OpenSigned(bundle);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ValidatedBundle& vb = **b;
  EXPECT_EQ(vb.Meta.BundleVersion, "1.1");
  // One entry more than good_ because meta.json is counted too. It takes index 0, so good_[i] is
  // found at Entries[i + 1] below.
  ASSERT_EQ(vb.Entries.size(), good_.size() + 1);
  EXPECT_EQ(vb.Entries[0].Path, "meta.json");
  for (size_t i = 0; i < good_.size(); ++i) {
    EXPECT_EQ(vb.Entries[i + 1].Path, good_[i].Name);
    EXPECT_EQ(ReadFileOrDie(vb.StagePath(good_[i].Name)), good_[i].Body);
    EXPECT_EQ(vb.Entries[i + 1].SHA256, base::Sha256Sum(good_[i].Body));
  }
  // Passing true also shows that the target does not hold the artifact yet, as it would be refused
  // otherwise.
  base::Error err = vb.VerifySemantic(true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(vb.SemanticStats().Artifacts, 1);
  EXPECT_EQ(vb.SemanticStats().Events, 2);

  // The restore lock is held until Close, which also removes the work directory.
  const std::string lock_path = target_root_ + "/.restore.lock";
  // The zero timeout makes the attempt fail at once while the bundle holds the lock; a longer one
  // would only make the test wait.
  EXPECT_FALSE(filelock::Acquire(lock_path, std::chrono::milliseconds(0)).has_value());
  // The work folder is in the store's private tree, not in the system's temporary folder.
  ASSERT_EQ(bundletest::WorkDirs(target_root_).size(), 1u);
  EXPECT_TRUE(vb.StagePath("x").starts_with(target_root_ + "/.staging/torvelin-bundle-validate-"));
  ASSERT_FALSE(vb.Close());
  EXPECT_FALSE(vb.Close());  // idempotent
  // Getting the lock with no wait shows that Close has released it, even though the bundle object
  // still exists.
  EXPECT_TRUE(filelock::Acquire(lock_path, std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(std::filesystem::exists(target_root_ + "/" + kBundleStagingDir));
  // A closed bundle reports an error of its own rather than running into missing staged files.
  EXPECT_EQ(vb.VerifySemantic(false).Message(), "tcf: validated bundle is closed");
}

// A work folder that no open bundle holds (its process died) is cleared by the next opening on
// the store; one that is held (here by the test, as an open bundle of another process would) is
// left alone.
TEST_F(BundleOpenTest, OpeningClearsStaleWorkFoldersOnly) {
  // The folders are made by hand before the store is first opened. Two carry the work folder
  // prefix and 24 hex digits and differ only in whether someone holds their lock; the third lacks
  // the prefix and must stay although nobody locks it.
  const std::string staging = target_root_ + "/.staging/";
  const std::string stale = staging + "torvelin-bundle-validate-" + std::string(24, 'a');
  const std::string live = staging + "torvelin-bundle-validate-" + std::string(24, 'b');
  const std::string other = staging + "not-a-work-folder";
  for (const std::string& dir : {stale, live, other}) {
    // Each folder gets a subfolder and a file, so clearing the stale one has to remove a tree and
    // not just an empty directory.
    std::filesystem::create_directories(dir + "/stage");
    WriteFileOrDie(dir + "/bundle.raw", "raw");
  }
  // create_directories takes its mode from the umask, which usually lets others read the root. It
  // is set to owner-only before the store is opened.
  ASSERT_EQ(::chmod(target_root_.c_str(), 0700), 0);
  // flock belongs to the open file description, not to the process. The opening's own descriptor
  // for this folder therefore conflicts with this one although both are in the same process, just
  // as it would with another process. The descriptor must stay open until the last check, because
  // closing it drops the lock.
  int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB turns an unexpected holder into a test failure instead of a hang.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const std::string bundle = MakeBundle(good_);
  auto b = OpenSigned(bundle);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live + "/bundle.raw"));
  EXPECT_TRUE(std::filesystem::exists(other + "/bundle.raw"));
  EXPECT_EQ(bundletest::WorkDirs(target_root_).size(), 2u);  // the held one and its own
  ASSERT_FALSE((*b)->Close());
  // Close removes only the bundle's own folder. The staging folder itself stays here because it is
  // not empty, unlike in the test above where it disappears.
  EXPECT_EQ(bundletest::WorkDirs(target_root_), std::vector<std::string>{live});
  ::close(held);
}

// The name is 8 + 120 + 4 = 132 bytes long, more than the 100 bytes of a tar header's name field,
// so the writer has to use the long-name extension of the chosen format.
TEST_F(BundleOpenTest, ArchivesFromPythonTarfileOpen) {
  // An independent writer: PAX and GNU long names, and a directory member.
  const std::string long_name = "secrets/" + std::string(120, 'a') + "/key";
  const std::string script = tmp_.Join("mk.py");
  // The script takes the output path, the member name and the format. totalBytes is 8, the length
  // of "secret-1": neither meta.json nor the directory counts towards it, and the directory has no
  // entry in hashes. The archive is cut at t.offset, before tarfile's own ending, and closed with
  // 1024 zero bytes, because zero blocks after the end marker would be refused as trailing data.
  std::string py = R"(import gzip, hashlib, io, json, sys, tarfile
members = [(sys.argv[2], b"secret-1")]
meta = {"bundleVersion": "1.1", "createdAt": "2024-01-01T00:00:00Z", "torvelinVersion": "t",
        "artifactCounts": {"conversation": 0, "memory": 0, "skill": 0, "tool": 0},
        "includesSecrets": True, "totalBytes": 8,
        "hashes": {n: hashlib.sha256(b).hexdigest() for n, b in members}}
fmt = tarfile.PAX_FORMAT if sys.argv[3] == "pax" else tarfile.GNU_FORMAT
buf = io.BytesIO()
t = tarfile.open(fileobj=buf, mode="w", format=fmt)
for n, b in [("meta.json", json.dumps(meta).encode())] + members:
    info = tarfile.TarInfo(n); info.size = len(b); info.mode = 0o600
    t.addfile(info, io.BytesIO(b))
d = tarfile.TarInfo("secrets/"); d.type = tarfile.DIRTYPE; t.addfile(d)
end = t.offset
t.close()
# tarfile pads the archive to whole records; keep exactly the two zero blocks.
open(sys.argv[1], "wb").write(gzip.compress(buf.getvalue()[:end] + b"\0" * 1024))
)";
  WriteFileOrDie(script, py);
  for (const char* format : {"pax", "gnu"}) {
    SCOPED_TRACE(format);
    const std::string out = tmp_.Join(std::string("b-") + format + ".tgz");
    // A missing interpreter or a failing script gives a non-zero exit status and stops the test
    // here, before an absent output file is read.
    ASSERT_EQ(torvelin::testing::RunCommand("/usr/bin/python3 " + script + " " + out + " " +
                                            long_name + " " + format),
              0);
    auto b = OpenSigned(ReadFileOrDie(out));
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    // meta.json, the long-named secret and the directory, in the order the script added them. A
    // directory is listed although it has no digest.
    ASSERT_EQ((*b)->Entries.size(), 3u);
    EXPECT_EQ((*b)->Entries[1].Path, long_name);
    EXPECT_EQ(ReadFileOrDie((*b)->StagePath(long_name)), "secret-1");
    EXPECT_TRUE((*b)->Entries[2].Dir);
  }
}

// Each bundle is signed as it stands, so the refusal comes from unpacking and not from the
// signature. The target must be as empty afterwards as before, including for cases that fail only
// after members have been staged.
TEST_F(BundleOpenTest, HostileBundlesAreRefusedBeforeAnythingIsWritten) {
  const std::string good = MakeBundle(good_);
  // MakeBundle puts meta.json first and ends the archive properly. The cases that break that
  // layout are put together by hand from this text and the Tar and Gzip helpers.
  const std::string meta = bundletest::MetaJSON(bundletest::MetaFor(good_));
  std::vector<Member> with_meta{{"meta.json", meta}};
  with_meta.insert(with_meta.end(), good_.begin(), good_.end());
  std::vector<Member> meta_last = good_;
  meta_last.push_back({"meta.json", meta});
  // The type '5' marks a directory in a tar header. Even a member without content may not come
  // before meta.json.
  std::vector<Member> dir_first{{"tcf/", "", '5'}, {"meta.json", meta}};
  dir_first.insert(dir_first.end(), good_.begin(), good_.end());
  std::string bad_crc = good;
  // A gzip stream ends with a four-byte CRC-32 and a four-byte length, so the eighth byte from the
  // end is the first of the checksum. Flipping one bit there leaves the compressed data readable
  // and spoils only the check.
  bad_crc[bad_crc.size() - 8] ^= 1;
  // Starts from the defaults because a set of limits with one non-zero field is checked as a
  // whole. With the other fields at zero the limits themselves would be refused, and the oversize
  // member would never be reached.
  BundleLimits tight = DefaultBundleLimits();
  tight.MaxEntryBytes = 16;

  struct Case {
    std::string What;
    std::string Bundle;
    std::string Message;  // prefix of the error text
    // Compared through base::Is, so it matches a cause wrapped inside the message's context. Cases
    // whose error has no shared cause leave it empty.
    base::Error Cause;    // empty: not checked
    BundleLimits Limits = {};
  };
  // The cases ending in "finish bundle stream" separate three kinds of tail. Gzip allows several
  // members in a row, so a second one is unpacked and its content counts as trailing data. "junk"
  // has no gzip header and fails as one. Cutting four bytes removes the length field, which shows
  // up as an unexpected end. In "truncated member body" the header announces 5000 bytes but only 3
  // follow, and the archive has no end marker.
  const std::vector<Case> cases = {
      {"path escape", MakeBundle(With({{"secrets/../x", "a"}})),
       "tcf: bundle name: safepath: ", securewire::ErrPathEscapesRoot},
      {"absolute path", MakeBundle(With({{"/secrets/x", "a"}})), "tcf: bundle name: ", {}},
      {"symbolic link", MakeBundle(With({{"secrets/l", "", '2'}})),
       "tcf: bundle unsupported entry type: security: unsafe filesystem node",
       securewire::ErrUnsafeFilesystemNode},
      {"hard link", MakeBundle(With({{"secrets/l", "", '1'}})),
       "tcf: bundle unsupported entry type", securewire::ErrUnsafeFilesystemNode},
      {"duplicate member", MakeBundle(With({good_[0]})),
       "tcf: bundle duplicate or prefix collision: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"oversize member", good, "tcf: bundle entry body size: security: resource limit exceeded",
       securewire::ErrResourceLimitExceeded, tight},
      {"bad digest",
       MakeBundle(good_, [&](BundleMeta& m) { m.Hashes[good_[0].Name] = std::string(64, '0'); }),
       "tcf: bundle entry digest mismatch: security: invalid signature",
       securewire::ErrInvalidSignature},
      {"manifest names an absent member",
       MakeBundle(good_, [](BundleMeta& m) { m.Hashes["secrets/ghost"] = std::string(64, '0'); }),
       "tcf: bundle manifest totals mismatch: security: metadata mismatch",
       securewire::ErrMetadataMismatch},
      {"wrong totalBytes", MakeBundle(good_, [](BundleMeta& m) { m.TotalBytes += 1; }),
       "tcf: bundle manifest totals mismatch", securewire::ErrMetadataMismatch},
      {"1.1 without hashes", MakeBundle(good_, [](BundleMeta& m) { m.Hashes.clear(); }),
       "tcf: bundle entry digest mismatch", securewire::ErrInvalidSignature},
      {"zero padding after the end marker",
       bundletest::Gzip(bundletest::Tar(with_meta, true, std::string(512, '\0'))),
       "tcf: finish bundle stream: trailing uncompressed bundle data",
       {}},
      {"second gzip member with content",
       good + bundletest::Gzip("x"),
       "tcf: finish bundle stream: trailing uncompressed bundle data",
       {}},
      {"bytes after the gzip trailer",
       good + "junk",
       "tcf: finish bundle stream: gzip: invalid header",
       {}},
      {"gzip checksum", bad_crc, "tcf: bundle tar: gzip: invalid checksum", {}},
      {"truncated stream", good.substr(0, good.size() - 4),
       "tcf: finish bundle stream: ", ErrUnexpectedEOF},
      {"truncated member body",
       bundletest::Gzip(
           bundletest::Tar({{"meta.json", meta}, {"secrets/a", "abc", '0', 5000}}, false)),
       "tcf: stage bundle entry: ", ErrUnexpectedEOF},
      {"not gzip", "plain text", "tcf: bundle gzip header: gzip: invalid header", {}},
      {"empty input", "", "tcf: bundle gzip header: EOF", {}},
      {"meta.json last", bundletest::Gzip(bundletest::Tar(meta_last)),
       "tcf: meta.json must be first: security: unsafe identifier",
       securewire::ErrUnsafeIdentifier},
      {"directory before meta.json", bundletest::Gzip(bundletest::Tar(dir_first)),
       "tcf: meta.json must be first", securewire::ErrUnsafeIdentifier},
      {"no members", bundletest::Gzip(bundletest::Tar({})), "tcf: bundle missing meta.json", {}},
      {"meta.json with unknown key",
       bundletest::Gzip(
           bundletest::Tar({{"meta.json", meta.substr(0, meta.size() - 1) + ",\"extra\":1}"}})),
       "tcf: invalid bundle metadata: ",
       {}},
      {"meta.json with a second value",
       bundletest::Gzip(bundletest::Tar({{"meta.json", meta + "\n{}\n"}})),
       "tcf: invalid bundle metadata: trailing JSON value",
       {}},
      {"meta.json with a malformed remainder",
       bundletest::Gzip(bundletest::Tar({{"meta.json", meta + " }"}})),
       "tcf: invalid bundle metadata: invalid character '}' looking for beginning of value",
       {}},
      {"newer version",
       MakeBundle(good_, [](BundleMeta& m) { m.BundleVersion = "2.0"; }),
       "tcf: bundle version \"2.0\" is newer than supported 1.1",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    RestoreOptions opts = signer_.Sign(c.Bundle);
    // An all-zero Limits means the case has none of its own, so the options from Sign stay as they
    // are.
    if (!(c.Limits == BundleLimits{})) opts.Limits = c.Limits;
    auto b = Open(c.Bundle, opts);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().Message().starts_with(c.Message)) << b.error().Message();
    if (c.Cause) {
      EXPECT_TRUE(base::Is(b.error(), c.Cause)) << b.error().Message();
    }
    ExpectNothingLeft();
  }
}

// The version decides whether digests are required: 1.0 opens with no hashes and a total of 0
// despite members with content, while the same empty hashes under 1.1 are refused in the test
// above.
TEST_F(BundleOpenTest, LegacyBundleWithoutHashesOpens) {
  auto b = OpenSigned(MakeBundle(good_, [](BundleMeta& m) {
    m.BundleVersion = "1.0";
    m.Hashes.clear();
    m.TotalBytes = 0;
  }));
  ASSERT_TRUE(b.has_value()) << b.error().Message();
}

TEST_F(BundleOpenTest, SignaturePolicy) {
  const std::string bundle = MakeBundle(good_);
  const RestoreOptions signed_opts = signer_.Sign(bundle);
  const std::string sig = signed_opts.Signature;
  std::string upper = sig;
  // Upper-casing also hits the prefix, which must match exactly. It is put back afterwards, so
  // only the hex digits differ from the valid record.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, kSigPrefix.size(), kSigPrefix);
  std::string flipped = sig;
  // The last character is the line feed, so the last digit is at size - 2. Swapping it for another
  // hex digit keeps the record well formed; it therefore gets past the shape checks and fails only
  // at verification.
  flipped[sig.size() - 2] = sig[sig.size() - 2] == '0' ? '1' : '0';  // digest's last digit
  const std::string other_key(32, '\x07');

  struct Case {
    std::string What;
    std::function<void(RestoreOptions&)> Change;
    std::string Message;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"signed", [](RestoreOptions&) {}, ""},
      {"hex digits in upper case", [&](RestoreOptions& o) { o.Signature = upper; }, ""},
      {"unsigned", [](RestoreOptions& o) { o.Signature.clear(); }, "security: unsigned input"},
      {"unsigned accepted",
       [](RestoreOptions& o) {
         o.Signature.clear();
         o.UnsignedOK = true;
       },
       ""},
      {"bad signature despite UnsignedOK",
       [&](RestoreOptions& o) {
         o.UnsignedOK = true;
         o.Signature = flipped;
       },
       "tcf: bundle signature verification failed: security: invalid signature"},
      {"trailing blank",
       [&](RestoreOptions& o) { o.Signature = sig.substr(0, sig.size() - 1) + " \n"; },
       "tcf: invalid signature shape: "},
      {"carriage return",
       [&](RestoreOptions& o) { o.Signature = sig.substr(0, sig.size() - 1) + "\r\n"; },
       "tcf: invalid signature shape: "},
      {"second line", [&](RestoreOptions& o) { o.Signature = sig + "x\n"; },
       "tcf: signature must be exactly one terminated record: "},
      {"no line feed", [&](RestoreOptions& o) { o.Signature = sig.substr(0, sig.size() - 1); },
       "tcf: signature must be exactly one terminated record: "},
      {"wrong prefix", [&](RestoreOptions& o) { o.Signature = "tcf-sig v2 " + sig.substr(11); },
       "tcf: invalid signature prefix: "},
      {"short field", [&](RestoreOptions& o) { o.Signature = sig.substr(0, 74) + sig.substr(75); },
       "tcf: invalid signature shape: "},
      {"signature of other bytes", [&](RestoreOptions& o) { o.Signature = flipped; },
       "tcf: bundle signature verification failed: "},
      {"pinned ID of another key",
       [&](RestoreOptions& o) { o.ExpectedKeyID = base::Sha256Sum(other_key); },
       "tcf: trusted key ID mismatch: "},
      {"signed by a key not trusted",
       [&](RestoreOptions& o) {
         // Key and pinned ID are changed together so that they agree with each other. The key ID
         // check passes and the refusal comes from the signature, which was made with another key.
         // The case with only ExpectedKeyID changed stops earlier, at the mismatch.
         o.TrustedPubKey.assign(other_key.begin(), other_key.end());
         o.ExpectedKeyID = base::Sha256Sum(other_key);
       },
       "tcf: bundle signature verification failed: "},
      {"no pinned ID", [](RestoreOptions& o) { o.ExpectedKeyID = {}; },
       "tcf: incomplete bundle trust policy: "},
      {"record over MaxSignatureBytes",
       [](RestoreOptions& o) {
         // The other limits must be valid for this one to take effect, hence the defaults first.
         // The signature record is longer than 100 bytes.
         o.Limits = DefaultBundleLimits();
         o.Limits.MaxSignatureBytes = 100;
       },
       "tcf: incomplete bundle trust policy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    RestoreOptions opts = signed_opts;
    c.Change(opts);
    auto b = Open(bundle, opts);
    if (c.Message.empty()) {
      EXPECT_TRUE(b.has_value()) << b.error().Message();
      continue;
    }
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().Message().starts_with(c.Message)) << b.error().Message();
    // A missing signature has its own cause, so a caller can tell it from a bad one. The other
    // refusals in the table share ErrInvalidSignature, including those about the record's shape
    // and the pinned key.
    if (c.Message != "security: unsigned input") {
      EXPECT_TRUE(base::Is(b.error(), securewire::ErrInvalidSignature));
    } else {
      EXPECT_TRUE(base::Is(b.error(), securewire::ErrUnsignedInput));
    }
    ExpectNothingLeft();
  }

  // An unsigned bundle is refused before the target store is touched.
  Store fresh(tmp_.Join("fresh"));
  platform::StringReader r(bundle);
  EXPECT_FALSE(OpenValidatedBundle(r, BundleTarget{&fresh, ""}, RestoreOptions{}).has_value());
  EXPECT_FALSE(std::filesystem::exists(fresh.Root()));
}

TEST_F(BundleOpenTest, LimitsAreOnlyTightened) {
  const std::string bundle = MakeBundle(good_);
  // MaxEntries is valid, but the other fields stay at zero. Only a set that is zero throughout
  // stands for the defaults, so the remaining zeros are out of range and refused.
  BundleLimits one_set;
  one_set.MaxEntries = 10;
  BundleLimits above = DefaultBundleLimits();
  above.MaxMetaBytes += 1;
  BundleLimits bad_count = DefaultBundleLimits();
  bad_count.MaxPathBytes = 0;
  BundleLimits spool = DefaultBundleLimits();
  // The bound applies to the bundle as received, so the two cases sit on either side of it: a
  // limit of size - 1 is refused, and a limit of exactly the size opens.
  spool.MaxCompressedBytes = static_cast<std::int64_t>(bundle.size()) - 1;
  BundleLimits exact = spool;
  exact.MaxCompressedBytes += 1;

  struct Case {
    std::string What;
    BundleLimits Limits;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"one field set", one_set, "tcf: invalid bundle limit: security: resource limit exceeded"},
      {"above a default", above, "tcf: invalid bundle limit: "},
      {"count limit zero", bad_count, "tcf: invalid bundle count limit: "},
      {"file one byte over MaxCompressedBytes", spool,
       "tcf: spool bundle: security: resource limit exceeded"},
      {"file of exactly MaxCompressedBytes", exact, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    RestoreOptions opts = signer_.Sign(bundle);
    opts.Limits = c.Limits;
    auto b = Open(bundle, opts);
    if (c.Message.empty()) {
      EXPECT_TRUE(b.has_value()) << b.error().Message();
      continue;
    }
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().Message().starts_with(c.Message)) << b.error().Message();
    EXPECT_TRUE(base::Is(b.error(), securewire::ErrResourceLimitExceeded));
  }
  auto defaults = EffectiveBundleLimits(BundleLimits{});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, DefaultBundleLimits());
}

// The signature covers the encrypted bytes, as it is checked before decryption. The same signed
// options therefore serve for all three openings, with only the identities changing.
TEST_F(BundleOpenTest, EncryptedBundleNeedsTheRightIdentity) {
  const std::string plain = MakeBundle(good_);
  auto alice = age::X25519Identity::Generate();
  auto mallory = age::X25519Identity::Generate();
  ASSERT_TRUE(alice && mallory);
  platform::StringWriter sink;
  {
    // Only Alice can decrypt the result. Close must succeed before the sink is read, because it
    // completes the encrypted stream.
    auto w = age::Encrypt(sink, {std::make_shared<age::X25519Recipient>(alice->Recipient())});
    ASSERT_TRUE(w.has_value());
    ASSERT_FALSE((*w)->Write(plain));
    ASSERT_FALSE((*w)->Close());
  }
  const std::string encrypted = sink.Str();

  RestoreOptions opts = signer_.Sign(encrypted);
  opts.DecryptIdentities = {std::make_shared<age::X25519Identity>(*mallory)};
  auto refused = Open(encrypted, opts);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("tcf: decrypt authenticated bundle: "));
  EXPECT_TRUE(base::Is(refused.error(), age::ErrNoIdentityMatch));
  ExpectNothingLeft();

  // An encrypted bundle read without identities is not gzip.
  opts.DecryptIdentities.clear();
  auto undecrypted = Open(encrypted, opts);
  ASSERT_FALSE(undecrypted.has_value());
  EXPECT_TRUE(undecrypted.error().Message().starts_with("tcf: bundle gzip header: "));

  // The identity that does not fit comes first, so this also shows that a failed match does not
  // end the search through the list.
  opts.DecryptIdentities = {std::make_shared<age::X25519Identity>(*mallory),
                            std::make_shared<age::X25519Identity>(*alice)};
  auto opened = Open(encrypted, opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_FALSE((*opened)->VerifySemantic(true));
}

// ---- Semantic verification
// ------------------------------------------------------------------------

TEST_F(BundleOpenTest, SemanticChecks) {
  const std::string rec_name = ArtifactRel(kKindMemory, id_);
  const std::string log_name = EventsRel(kKindMemory, id_);
  auto replace = [&](const std::string& name, std::string body) {
    std::vector<Member> m = good_;
    for (Member& x : m) {
      // The body is moved on a match, which works because member names in good_ are unique; a
      // second match would receive an emptied string.
      if (x.Name == name) x.Body = std::move(body);
    }
    return m;
  };
  auto without = [&](const std::string& name) {
    std::vector<Member> m;
    for (const Member& x : good_) {
      if (x.Name != name) m.push_back(x);
    }
    return m;
  };
  Artifact rec = Record(kKindMemory, id_);
  auto record_json = [](const Artifact& a) {
    return *base::EncodeJson(a, base::JsonWriteOptions{.Indent = true});
  };
  Artifact other_head = rec;
  // Has the length and alphabet of a real hash, so the record still decodes and the refusal comes
  // from comparing it with the log.
  other_head.HeadEventHash = std::string(64, 'a');
  Artifact empty_head = rec;
  empty_head.HeadEventHash.clear();
  const std::string log = ReadFileOrDie(LogPath(kKindMemory, id_));
  // Drops the first event. The one that remains names a parent the log no longer has, so the chain
  // has no valid start.
  const std::string second_line_only = log.substr(log.find('\n') + 1);
  const std::string other_id = NewID();
  // Only the file name gets the new id, while the record inside keeps id_. The mismatch between
  // the two is what the case is about.
  std::vector<Member> renamed = good_;
  for (Member& x : renamed) {
    if (x.Name == rec_name) x.Name = ArtifactRel(kKindMemory, other_id);
  }
  // The new id may sort to another place than the old one, so the list is put back into name
  // order.
  std::sort(renamed.begin(), renamed.end(),
            [](const Member& a, const Member& b) { return a.Name < b.Name; });
  // The folders repeat the first four digits of the 64-digit name, so the path is well formed.
  // Only the content "x", whose SHA-256 is a different value, gives the blob away.
  const std::string blob_name = "blobs/ab/cd/abcd" + std::string(60, '0');

  struct Case {
    std::string What;
    std::vector<Member> Members;
    std::function<void(BundleMeta&)> Tweak;
    std::string Message;  // empty: passes
  };
  // The log cases map out which white space is allowed. Empty lines before and between events
  // pass, and the last event may end in LF, CR LF or nothing. Anything after that line end is
  // refused, whether one more line feed or two million, and so is a line of blanks between events.
  // Extra keys are inserted straight after the opening brace to keep the JSON valid.
  const std::vector<Case> cases = {
      {"record named after another id",
       renamed,
       {},
       "tcf: invalid artifact entry " + ArtifactRel(kKindMemory, other_id) + ": "},
      {"record with an unknown key",
       replace(rec_name, record_json(rec).insert(1, "\"extra\": 1,")),
       {},
       "tcf: invalid artifact entry " + rec_name + ": "},
      {"head but no log", without(log_name), {}, "tcf: artifact event log missing: "},
      {"empty head and no log", replace(rec_name, record_json(empty_head)), {}, ""},
      {"head not the last event",
       replace(rec_name, record_json(other_head)),
       {},
       "tcf: artifact head mismatch: security: metadata mismatch"},
      {"broken chain", replace(log_name, second_line_only), {}, "tcf: invalid event chain: "},
      {"log with an unknown key",
       replace(log_name, log.substr(0, 1) + "\"extra\":1," + log.substr(1)),
       {},
       "tcf: invalid event chain: "},
      {"log without its last line feed", replace(log_name, log.substr(0, log.size() - 1)), {}, ""},
      {"log ending in cr lf", replace(log_name, log.substr(0, log.size() - 1) + "\r\n"), {}, ""},
      {"log ending in megabytes of line feeds",
       replace(log_name, log + std::string(2 << 20, '\n')),
       {},
       "tcf: invalid event chain: white space after the last event"},
      {"log ending in a blank line",
       replace(log_name, log + "\n"),
       {},
       "tcf: invalid event chain: white space after the last event"},
      {"log ending in a blank", replace(log_name, log + " "), {}, "tcf: invalid event chain: "},
      {"blank lines between events",
       replace(log_name, "\r\n" + log.substr(0, log.find('\n') + 1) + "\n\r\n" +
                             log.substr(log.find('\n') + 1)),
       {},
       ""},
      {"two events on one line",
       replace(log_name, log.substr(0, log.find('\n')) + " " + log.substr(log.find('\n') + 1)),
       {},
       "tcf: invalid event chain: invalid character '{' after top-level value"},
      {"a line of blanks between events",
       replace(log_name,
               log.substr(0, log.find('\n') + 1) + "  \n" + log.substr(log.find('\n') + 1)),
       {},
       "tcf: invalid event chain: "},
      {"count differs from the manifest", good_,
       [](BundleMeta& m) { m.ArtifactCounts["memory"] = 2; },
       "tcf: artifact count mismatch: security: metadata mismatch"},
      {"blob named after another digest",
       With({{blob_name, "x"}}),
       {},
       "tcf: blob digest mismatch: security: metadata mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto b = OpenSigned(MakeBundle(c.Members, c.Tweak));
    // The opening has to succeed for each case. A failure here means the variant broke a digest,
    // total or member rule and never reached the semantic check.
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    base::Error err = (*b)->VerifySemantic(false);
    if (c.Message.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.Message)) << err.Message();
    }
  }
}

// Adds a fork from the last event and an update on the "side" branch, so the log's last line is
// not on the main branch. The record head that FlushRecords writes must be the one the
// verification expects.
TEST_F(BundleOpenTest, RecordHeadIsMainsEvenWhenABranchEventIsLast) {
  Event fork = testutil::NewEvent(id_, kEventTypeFork, hashes_[1], "side", 3);
  const std::string f = Append(kKindMemory, fork);
  Append(kKindMemory, testutil::NewEvent(id_, kEventTypeUpdate, f, "side", 4));
  ASSERT_FALSE(GetStore().FlushRecords());  // the record files as the log says
  // good_ was read in SetUp, before the two branch events, so the members are collected again from
  // the source store.
  auto b = OpenSigned(MakeBundle(bundletest::StoreMembers(root_)));
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  base::Error err = (*b)->VerifySemantic(true);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ((*b)->SemanticStats().Events, 4);
}

TEST_F(BundleOpenTest, RefusesArtifactsTheTargetHolds) {
  const std::string bundle = MakeBundle(good_);
  // The target is filled before the bundle is opened. An open bundle holds the restore lock, and a
  // record write would wait for it until its timeout.
  ASSERT_FALSE(target_->Init());
  ASSERT_FALSE(target_->WriteArtifact(Record(kKindMemory, id_)));
  auto b = OpenSigned(bundle);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The opening itself does not object to an existing artifact, and neither does a verification
  // without the flag. The second call on the same bundle shows that verification can be repeated
  // and that the flag alone makes the difference.
  EXPECT_FALSE((*b)->VerifySemantic(false));
  EXPECT_EQ((*b)->VerifySemantic(true).Message(),
            "tcf: artifact memory/" + id_ + " already exists");
}

// ---- Trusted inputs
// ---------------------------------------------------------------------------------

TEST_F(BundleOpenTest, TrustedPublicKeyFile) {
  const std::string dir = tmp_.Join("keys");
  // Readable by others on purpose: a public key needs protection against being changed, not
  // against being read. The identity test below uses 0700 instead.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/backup.pub";
  const std::string record = MarshalPubKeyRecord(signer_.Pub());
  const base::Sha256Digest id = KeyID(signer_.Pub());

  struct Case {
    std::string What;
    std::string Content;
    base::Sha256Digest Pinned;
    std::string Message;
  };
  // The record is a 12-character prefix with two blanks, 64 hex digits and a line feed. The "one
  // blank" case rebuilds the prefix with a single blank, and the short key keeps 70 - 12 = 58
  // digits. The 300-byte file has no line feed either, but the size bound is applied first, so it
  // reports the limit and not the shape.
  const std::vector<Case> cases = {
      {"exact record", record, id, ""},
      {"leading blank line", "\n" + record, id, "tcf: public key must be one terminated record"},
      {"no line feed", record.substr(0, record.size() - 1), id,
       "tcf: public key must be one terminated record"},
      {"one blank after pub", "tcf-pub v1 " + record.substr(12), id,
       "tcf: invalid public key record"},
      {"short key", record.substr(0, 70) + "\n", id, "tcf: invalid public key length"},
      {"another pinned key", record, base::Sha256Sum("x"),
       "tcf: public key ID is not the pinned key: security: invalid signature"},
      {"no pinned key", record, {}, "tcf: public key ID is not the pinned key: "},
      {"over MaxTrustedKeyBytes", std::string(300, 'a'), id, "security: resource limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteFileOrDie(path, c.Content);
    auto key = LoadTrustedPublicKey(path, c.Pinned, {});
    if (c.Message.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      EXPECT_EQ(key->Key, signer_.Pub());
      EXPECT_EQ(key->KeyID, id);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(key.error().Message().starts_with(c.Message)) << key.error().Message();
    }
  }
  // Others may read the key's directory, not write it.
  WriteFileOrDie(path, record);
  // The file holds the valid record again, so only the directory's mode can cause the refusal:
  // whoever can write to the directory can replace the file.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(LoadTrustedPublicKey(path, id, {}).has_value());
}

TEST_F(BundleOpenTest, AgeIdentityFile) {
  const std::string dir = tmp_.Join("age");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/id.txt";
  auto a = age::X25519Identity::Generate();
  auto b = age::X25519Identity::Generate();
  ASSERT_TRUE(a && b);
  // Again the full defaults with one field lowered, so that the set of limits is accepted and two
  // identities are one too many.
  BundleLimits one = DefaultBundleLimits();
  one.MaxIdentities = 1;

  struct Case {
    std::string What;
    std::string Content;
    BundleLimits Limits;
    // The number of identities expected, so comments and blank lines must not be counted. Zero can
    // stand for a refusal because a file without an identity is refused as well, with the same
    // error as one with too many.
    size_t Count;  // 0: refused
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"two identities and a comment",
       "# backup\n" + a->String() + "\n\n" + b->String() + "\n",
       {},
       2,
       ""},
      {"more than MaxIdentities", a->String() + "\n" + b->String() + "\n", one, 0,
       "security: resource limit exceeded"},
      {"no identity", "# nothing\n", {}, 0, "security: resource limit exceeded"},
      {"line over 4096 bytes",
       std::string(5000, 'A') + "\n",
       {},
       0,
       "security: resource limit exceeded"},
      {"not an identity", "AGE-SECRET-KEY-1XYZ\n", {}, 0, "tcf: parse age identities: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteFileOrDie(path, c.Content);
    // Set after each write because a newly created file takes its mode from the umask, and a file
    // others can read would be refused before its content is looked at.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto ids = LoadAgeIdentitiesBounded(path, c.Limits);
    if (c.Count > 0) {
      ASSERT_TRUE(ids.has_value()) << ids.error().Message();
      EXPECT_EQ(ids->size(), c.Count);
    } else {
      ASSERT_FALSE(ids.has_value());
      EXPECT_TRUE(ids.error().Message().starts_with(c.Message)) << ids.error().Message();
    }
  }
  // The identity file must be owner-private, and so must its directory.
  WriteFileOrDie(path, a->String() + "\n");
  // One mode is loosened at a time. The file becomes readable by others while its directory is
  // still 0700; then the file goes back to 0600 before the directory is opened up. Each refusal
  // thus has a single cause, and the content is valid throughout.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(LoadAgeIdentitiesBounded(path, {}).has_value());
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(LoadAgeIdentitiesBounded(path, {}).has_value());
}

}  // namespace
}  // namespace torvelin::tcf
