/*
 * Runs Bundle on small stores built by each test and compares the archives with what independent
 * readers (libarchive, tar, gzip, sha256sum, openssl) see in them. The fixture writes records and
 * events through the store and puts side files and blobs straight on disk; Export sends the result
 * to a file, ReadMembers turns that file back into a list, and DecodeMeta reads its meta.json.
 * Failing exports write to an in-memory sink where a test must show that it stayed empty. Every
 * fixture test runs with TMPDIR pointing at its own folder, which has to be empty again at the
 * end. The last two tests need no store and cover path parsing and dry-run totals.
 */
#include "internal/tcf/bundle/bundle_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/blobstore/blob_store.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/bundle/bundle_keys.h"
#include "internal/tcf/bundle/bundle_members.h"
#include "internal/tcf/bundle/bundle_sign.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrDie;
using testing::RunCommand;
using testing::WriteFileOrDie;
using testutil::NewEvent;
using testutil::NewRecord;

// One member as a tar reader sees it.
struct Member {
  // A directory keeps its trailing "/" here, unlike PlannedBundleEntry::Path; the secrets test
  // compares names such as "secrets/.meta/".
  std::string Name;
  bool Dir = false;
  mode_t Perm = 0;
  std::int64_t Size = 0;
  std::string Body;
};

// Every member of a gzip-compressed tar file, in archive order (libarchive as the reader).
// Names are UTF-8; libarchive converts them through the thread's locale, which is made UTF-8 for
// the read.
void ReadMembersInto(const std::string& path, std::vector<Member>* out) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
  // uselocale changes the calling thread only and hands back the previous locale, which the guard
  // below needs to put things back on every way out, including the early returns inside the ASSERT
  // macros.
  locale_t old = uselocale(utf8);
  struct Restore {
    locale_t Old, Utf8;
    ~Restore() {
      // The old locale goes back first: freeing a locale that the thread still uses is undefined
      // behaviour.
      uselocale(Old);
      freelocale(Utf8);
    }
  } restore{old, utf8};
  // Declared after the locale guard, so it is destroyed before it and the archive is freed while
  // the UTF-8 locale is still in force.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                              archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  ASSERT_EQ(archive_read_open_filename(a.get(), path.c_str(), 65536), ARCHIVE_OK)
      << archive_error_string(a.get());
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    // The normal way out. Any other code except ARCHIVE_OK, warnings included, fails the test.
    if (rc == ARCHIVE_EOF) return;
    ASSERT_EQ(rc, ARCHIVE_OK) << archive_error_string(a.get());
    Member m;
    const char* name = archive_entry_pathname_utf8(e);
    ASSERT_NE(name, nullptr);
    m.Name = name;
    m.Dir = archive_entry_filetype(e) == AE_IFDIR;
    m.Perm = archive_entry_perm(e);
    m.Size = archive_entry_size(e);
    m.Body.resize(static_cast<size_t>(m.Size));
    if (m.Size > 0) {
      // The buffer has the size the header announced, so a body that ends early shows up as a
      // smaller count and fails here.
      ASSERT_EQ(archive_read_data(a.get(), m.Body.data(), m.Body.size()), m.Size);
    }
    out->push_back(std::move(m));
  }
}

// The ASSERT macros return without a value, so the reading sits in a void function with an output
// argument. After a failure this returns the members read so far, and the caller runs on with a
// shorter, possibly empty, list.
std::vector<Member> ReadMembers(const std::string& path) {
  std::vector<Member> out;
  ReadMembersInto(path, &out);
  return out;
}

// Directories are dropped, and a set hides order and repeated names; tests that care about those
// look at the member list itself.
std::set<std::string> FileNames(const std::vector<Member>& members) {
  std::set<std::string> names;
  for (const Member& m : members) {
    if (!m.Dir) names.insert(m.Name);
  }
  return names;
}

// Unknown fields are errors, so a field that the exporter writes but BundleMeta does not know
// fails the test. The check is an EXPECT: after a failure the caller still gets a BundleMeta, with
// whatever was decoded.
BundleMeta DecodeMeta(const Member& m) {
  BundleMeta meta;
  base::JsonReadOptions strict;
  strict.RejectUnknownFields = true;
  base::Error err = base::DecodeJson(m.Body, &meta, strict);
  EXPECT_FALSE(err) << err.Message();
  return meta;
}

// A sink that fails every write.
class FailingWriter : public platform::Writer {
 public:
  // Returns the member Err itself, so that a test can ask with base::Is whether this very error
  // came back through Bundle.
  base::Error Write(std::string_view) override { return Err; }
  base::Error Err = base::NewError("disk full");
};

// Adds to the store fixture a private spool folder, numbered export files and builders for
// artifacts, conversations and blobs.
class BundleExportTest : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The scratch spool goes to a folder of this test, so that its removal can be checked.
    spool_dir_ = tmp_.Join("tmp");
    fs::create_directory(spool_dir_);
    const char* old = std::getenv("TMPDIR");
    // Left as nullopt when the variable was not set, so that TearDown can tell "unset" from "set
    // to an empty string".
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", spool_dir_.c_str(), 1);
  }
  void TearDown() override {
    // Checked after every test of the fixture, so the tests with failing exports also prove that
    // the spool is removed on the error paths.
    EXPECT_TRUE(fs::is_empty(spool_dir_)) << "scratch spool left behind";
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Replaces the fixture's store by a new, empty one at <tmp>/name.
  void FreshStore(const std::string& name) {
    // The helpers work on the current store, so whatever a test needs in the new one has to be
    // written after this call; files of the earlier store stay in their own folder.
    root_ = tmp_.Join(name);
    store_ = std::make_unique<Store>(root_);
    base::Error err = store_->Init();
    ASSERT_FALSE(err) << err.Message();
  }

  // Exports into a file through platform::File as the sink; returns the file's path.
  std::string Export(const BundleOpts& opts, base::Error* err_out = nullptr) {
    // The counter gives each export of a test its own file: the first is bundle-1.tar.gz, the
    // second bundle-2.tar.gz.
    std::string path = tmp_.Join("bundle-" + std::to_string(++exports_) + ".tar.gz");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    platform::File file(platform::UniqueFd(fd), path);
    base::Error err = Bundle(GetStore(), file, opts);
    // Closed before the path is returned, because callers read the file back at once; an error on
    // close fails the test even when the export itself succeeded.
    EXPECT_FALSE(file.Close());
    // With err_out the caller judges the outcome and a failed export is no test failure by itself;
    // without it any error fails the test.
    if (err_out != nullptr) {
      *err_out = err;
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    return path;
  }

  // Writes a store file directly (parents created private).
  void PutFile(const std::string& rel, const std::string& data) {
    fs::path p = Path(rel);
    fs::create_directories(p.parent_path());
    WriteFileOrDie(p.string(), data);
  }

  std::string PutBlob(const std::string& data) {
    // The file is named by the SHA-256 of its content, under two folder levels taken from the
    // first four hex digits, so equal data gives the same hash and the same file.
    std::string hash = base::Sha256Hex(data);
    PutFile("blobs/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash, data);
    return hash;
  }

  // A memory artifact with one event and all four side files.
  std::string MakeMemoryWithSideFiles(const std::string& scope = kScopeGlobal,
                                      const std::string& project_id = "") {
    Artifact a = NewRecord(kKindMemory);
    a.Scope = scope;
    // An artifact without a project ID keeps Project untouched; the project and pending filter
    // cases rely on having such an artifact.
    if (!project_id.empty())
      a.Project = project::ProjectInfo{project_id, "/src/" + project_id, "git"};
    EXPECT_FALSE(GetStore().WriteArtifact(a));
    Append(kKindMemory, NewEvent(a.ArtifactID, kEventTypeCreate, ""));
    const std::string& id = a.ArtifactID;
    // The content is plain text despite the .gz name. An export that is not anonymised copies
    // bodies byte for byte, so nothing has to unpack it.
    PutFile("events/.compacted/memories/" + id + ".jsonl.gz", "compacted " + id);
    PutFile("eventTags/memories/" + id + ".json", "{}");
    PutFile("branches/memories/" + id + ".json", "{}");
    return id;
  }

  // A conversation whose events carry the given attachment lists, one event per list.
  std::string MakeConversation(const std::vector<std::vector<Attachment>>& per_event) {
    Artifact a = NewRecord(kKindConversation);
    EXPECT_FALSE(GetStore().WriteArtifact(a));
    // Append returns the value that the next event names as its parent, so the events form one
    // chain: the first has no parent and is a create, each later one is an update. Later lists
    // therefore count as later mentions of an attachment.
    std::string parent;
    int seq = 0;
    for (const auto& atts : per_event) {
      Event ev = NewEvent(a.ArtifactID, parent.empty() ? kEventTypeCreate : kEventTypeUpdate,
                          parent, "", ++seq);
      ConversationPayload p;
      p.Format = kFormatConversationV1;
      p.Attachments = atts;
      ev.Payload = EncodePayload(p).value();
      parent = Append(kKindConversation, ev);
    }
    return a.ArtifactID;
  }

  static Attachment Att(const std::string& hash, bool evicted = false) {
    Attachment a;
    a.Kind = "image";
    a.MimeType = "image/png";
    a.ContentHash = hash;
    a.Bytes = 4;
    // An evicted attachment keeps its ContentHash. Only the Evicted mark tells it from a live one,
    // so the exporter cannot go by the hash alone.
    if (evicted) a.Evicted = EvictedInfo{testutil::TestTime(9), "retention", 4, hash};
    return a;
  }

  std::string spool_dir_;
  std::optional<std::string> old_tmpdir_;
  int exports_ = 0;
};

// The version is fixed because the empty-store test compares meta.json with literal text that
// contains it.
BundleOpts Opts() {
  BundleOpts o;
  o.TorvelinVersion = "1.4.2";
  return o;
}

TEST_F(BundleExportTest, EmptyStoreGivesOnlyMetaJson) {
  std::string path = Export(Opts());
  std::vector<Member> members = ReadMembers(path);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Name, "meta.json");
  EXPECT_EQ(members[0].Perm, 0600u);

  BundleMeta meta = DecodeMeta(members[0]);
  // The whole text is compared, which pins key order, indentation and the absence of a final
  // newline. The time is taken from the decoded value, since it differs on each run. All four
  // kinds appear with 0, while hashes, total size and the anonymized flag do not appear in an
  // empty, plain export.
  std::string expected = "{\n  \"bundleVersion\": \"1.1\",\n  \"createdAt\": \"" +
                         base::FormatRFC3339Nano(meta.CreatedAt) +
                         "\",\n  \"torvelinVersion\": \"1.4.2\",\n  \"artifactCounts\": {\n"
                         "    \"conversation\": 0,\n    \"memory\": 0,\n    \"skill\": 0,\n"
                         "    \"tool\": 0\n  },\n  \"includesSecrets\": false";
  // The host name depends on the machine and is left out of meta.json when it is empty, so the
  // expected text follows what was decoded.
  if (!meta.Hostname.empty()) expected += ",\n  \"hostname\": \"" + meta.Hostname + "\"";
  expected += "\n}";
  EXPECT_EQ(members[0].Body, expected);
  EXPECT_TRUE(meta.CreatedAt.Offset() == 0);

  // One gzip member around exactly one header block, the padded body and the end marker.
  ASSERT_EQ(RunCommand("gzip -t " + path), 0);
  std::string length;
  ASSERT_EQ(RunCommand("gzip -dc " + path + " | wc -c", &length), 0);
  // Rounds up to whole 512-byte tar blocks. A body of 300 bytes gives (300 + 511) / 512 * 512 =
  // 512, and the stream is then 512 + 512 + 1024 = 2048 bytes. The exact match also rules out
  // padding to a larger record size after the end marker.
  const size_t padded = (expected.size() + 511) / 512 * 512;
  EXPECT_EQ(std::stoul(length), 512 + padded + 1024);
}

TEST_F(BundleExportTest, BundleChecksOutWithOutsideTools) {
  const std::string mem = MakeMemoryWithSideFiles();
  const std::string blob = PutBlob("png!");
  const std::string conv = MakeConversation({{Att(blob)}});
  // Stray files: a crash-left temporary file, a torn-tail copy, a foreign name. None of them has
  // a name the restore accepts, so they must not end up in the bundle.
  PutFile("tcf/memories/.torvelin-write-0123456789abcdef01234567", "partial");
  PutFile("events/memories/" + mem + ".jsonl.torn-1700000000", "torn");
  PutFile("tcf/memories/notes.txt", "hello");

  const std::string path = Export(Opts());
  ASSERT_EQ(RunCommand("gzip -t " + path), 0);
  std::string listing;
  ASSERT_EQ(RunCommand("tar -tzvf " + path, &listing), 0);
  // meta.json has to be the first member, so that a reader meets the digests before the bodies,
  // and its mode is 0600.
  ASSERT_TRUE(listing.starts_with("-rw------- "));
  EXPECT_NE(listing.substr(0, listing.find('\n')).find(" meta.json"), std::string::npos);

  const std::string out = tmp_.Join("out");
  fs::create_directory(out);
  ASSERT_EQ(RunCommand("tar -xzf " + path + " -C " + out), 0);
  BundleMeta meta = DecodeMeta(Member{"meta.json", false, 0, 0, ReadFileOrDie(out + "/meta.json")});

  std::set<std::string> extracted;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) extracted.insert(fs::relative(e.path(), out).string());
  }
  std::set<std::string> expected = {
      "meta.json",
      "tcf/memories/" + mem + ".json",
      "events/memories/" + mem + ".jsonl",
      "events/.compacted/memories/" + mem + ".jsonl.gz",
      "eventTags/memories/" + mem + ".json",
      "branches/memories/" + mem + ".json",
      "tcf/conversations/" + conv + ".json",
      "events/conversations/" + conv + ".jsonl",
      "blobs/" + blob.substr(0, 2) + "/" + blob.substr(2, 2) + "/" + blob,
  };
  EXPECT_EQ(extracted, expected);

  std::int64_t total = 0;
  // Compares three views of each body: the digest in meta.json, the one computed by sha256sum on
  // the extracted file, and the bytes in the store.
  for (const std::string& name : extracted) {
    if (name == "meta.json") continue;
    SCOPED_TRACE(name);
    std::string sum;
    ASSERT_EQ(RunCommand("sha256sum " + out + "/" + name, &sum), 0);
    EXPECT_EQ(meta.Hashes[name], sum.substr(0, 64));
    EXPECT_EQ(ReadFileOrDie(out + "/" + name), ReadFileOrDie(Path(name)));
    total += static_cast<std::int64_t>(fs::file_size(out + "/" + name));
  }
  // meta.json cannot list its own digest, hence the minus one. Together with the loop above this
  // shows that Hashes names no member that is not in the archive.
  EXPECT_EQ(meta.Hashes.size(), extracted.size() - 1);
  EXPECT_EQ(meta.TotalBytes, total);
  EXPECT_EQ(meta.ArtifactCounts,
            (std::map<std::string, std::int64_t>{
                {"conversation", 1}, {"memory", 1}, {"skill", 0}, {"tool", 0}}));

  // Member order: the trees in the order tcf, events, eventTags, branches, then blobs; names in
  // ascending order inside each. And the restore's member rules accept every header.
  std::vector<Member> members = ReadMembers(path);
  const std::vector<std::string> trees = {"meta.json", "tcf",      "events",
                                          "eventTags", "branches", "blobs"};
  // Gives the position of a name's first path part in trees, so "events/.compacted/..." counts as
  // events. An unknown tree would give 6, the end of the list.
  auto tree_of = [&](const std::string& name) {
    return std::find(trees.begin(), trees.end(), name.substr(0, name.find('/'))) - trees.begin();
  };
  // One validator sees the headers in archive order, as a restore would meet them.
  BundlePathValidator checker(DefaultBundleLimits());
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].Name);
    BundleTarHeader h{members[i].Name, '0', members[i].Size};
    EXPECT_FALSE(checker.ValidateHeader(&h));
    if (i == 0) continue;
    const auto prev = tree_of(members[i - 1].Name), cur = tree_of(members[i].Name);
    // The comparison is strict, so a repeated name fails as well. Inside events the compacted logs
    // come before the live ones, because "." sorts before the letters of the kind folders.
    EXPECT_TRUE(prev < cur || (prev == cur && members[i - 1].Name < members[i].Name));
  }

  // The detached signature over the file's SHA-256 verifies with openssl against the
  // DER-wrapped public key.
  std::string sum;
  ASSERT_EQ(RunCommand("sha256sum " + path, &sum), 0);
  auto digest_bytes = base::HexDecode(sum.substr(0, 64));
  ASSERT_TRUE(digest_bytes.has_value());
  base::Sha256Digest digest{};
  std::copy(digest_bytes->begin(), digest_bytes->end(), digest.begin());
  std::array<uint8_t, 32> seed{};
  // A fixed seed gives the same key on each run. The values go from 1 to 31 * 7 + 1 = 218, so the
  // cast loses nothing.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  auto key = crypto::Ed25519KeyFromSeed(seed);
  ASSERT_TRUE(key.has_value());
  auto record = SignDigest(*key, digest);
  ASSERT_TRUE(record.has_value());
  std::vector<std::string> fields;
  // Splits what follows the prefix at spaces and newlines. Each field, the last one included, has
  // to be closed by one of the two, because the next search starts one past the delimiter. Field 1
  // is the signature and field 2 the digest, both in hex.
  for (size_t pos = std::string(kSigPrefix).size(); pos < record->size();) {
    size_t end = record->find_first_of(" \n", pos);
    fields.push_back(record->substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[2], sum.substr(0, 64));
  auto sig = base::HexDecode(fields[1]);
  ASSERT_TRUE(sig.has_value());
  const Ed25519PublicKey pub = crypto::Ed25519PublicHalf(*key);
  WriteFileOrDie(tmp_.Join("sig.bin"), std::string(sig->begin(), sig->end()));
  // The signed message is the 32 raw digest bytes, not their 64 hex digits, so the file given to
  // openssl must hold the raw form.
  WriteFileOrDie(tmp_.Join("digest.bin"), std::string(digest.begin(), digest.end()));
  auto der = base::HexDecode("302a300506032b6570032100" + base::HexEncode(pub));
  ASSERT_TRUE(der.has_value());
  WriteFileOrDie(tmp_.Join("pub.der"), std::string(der->begin(), der->end()));
  std::string verified;
  EXPECT_EQ(
      RunCommand("openssl pkeyutl -verify -pubin -keyform DER -inkey " + tmp_.Join("pub.der") +
                     " -rawin -in " + tmp_.Join("digest.bin") + " -sigfile " + tmp_.Join("sig.bin"),
                 &verified),
      0)
      << verified;
}

TEST_F(BundleExportTest, FiltersLeaveOutEveryFileOfAnExcludedArtifact) {
  const std::string a = MakeMemoryWithSideFiles(kScopeProject, "p1");
  const std::string b = MakeMemoryWithSideFiles(kScopeProject, "p2");
  // Has no project, so the project filter drops it while the pending filter keeps it.
  const std::string c = MakeMemoryWithSideFiles(kScopeGlobal);

  struct Case {
    std::string Label;
    BundleOpts Opts;
    std::set<std::string> Ids;
  };
  std::vector<Case> cases(4);
  cases[0] = {"no filter", Opts(), {a, b, c}};
  cases[1] = {"scope", Opts(), {c}};
  cases[1].Opts.ScopeFilter = kScopeGlobal;
  cases[2] = {"project", Opts(), {a}};
  // "p9" belongs to no artifact: a listed ID without a match is no error and adds nothing.
  cases[2].Opts.ProjectFilter = {"p1", "p9"};
  cases[3] = {"pending", Opts(), {a, c}};
  cases[3].Opts.PendingIDs = {"p2"};

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Label);
    std::vector<Member> members = ReadMembers(Export(tc.Opts));
    std::set<std::string> want;
    for (const std::string& id : tc.Ids) {
      for (std::string rel :
           {"tcf/memories/" + id + ".json", "events/memories/" + id + ".jsonl",
            "events/.compacted/memories/" + id + ".jsonl.gz", "eventTags/memories/" + id + ".json",
            "branches/memories/" + id + ".json"}) {
        want.insert(rel);
      }
    }
    want.insert("meta.json");
    // Equality of the sets checks both directions: no file of an excluded artifact remains, and an
    // included one keeps all five of its files.
    EXPECT_EQ(FileNames(members), want);
    // The counts cover the exported artifacts only: in the scope case memory is 1, although the
    // store holds three.
    EXPECT_EQ(DecodeMeta(members[0]).ArtifactCounts["memory"],
              static_cast<std::int64_t>(tc.Ids.size()));
  }
}

TEST_F(BundleExportTest, ExportsTheBlobsThatConversationsStillReference) {
  const std::string live = PutBlob("live");
  const std::string gone = PutBlob("gone");
  const std::string shared = PutBlob("shared");
  // gone: evicted at its latest mention. shared: evicted in one conversation, live in another.
  MakeConversation({{Att(live), Att(gone)}, {Att(gone, true), Att(shared, true)}});
  MakeConversation({{Att(shared)}});

  std::set<std::string> blobs;
  for (const std::string& name : FileNames(ReadMembers(Export(Opts())))) {
    if (name.starts_with("blobs/")) blobs.insert(name.substr(name.rfind('/') + 1));
  }
  // gone is left out although its file still exists, and shared is kept because a single live
  // mention in any conversation is enough.
  EXPECT_EQ(blobs, (std::set<std::string>{live, shared}));

  // A referenced blob that is missing fails the export.
  const std::string missing = base::Sha256Hex(std::string("missing"));
  // The earlier conversations stay in the store and exported well above, so the failure can only
  // come from this hash, for which no blob was written.
  MakeConversation({{Att(missing)}});
  base::Error err;
  Export(Opts(), &err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("tcf: bundle attachment blob " + missing + ": "))
      << err.Message();
}

TEST_F(BundleExportTest, AnonymisedExportScrubsStoreFilesAndLeavesOutBlobs) {
  platform::StringWriter untouched;
  BundleOpts both = Opts();
  both.Anonymize = true;
  both.SecretsRoot = tmp_.Join("secrets");
  // The refusal comes from the combination of options alone: the secrets folder does not exist and
  // the sink receives nothing.
  base::Error refused = Bundle(GetStore(), untouched, both);
  EXPECT_EQ(refused.Message(), "tcf: BundleOpts.Anonymize and SecretsRoot are mutually exclusive");
  EXPECT_TRUE(untouched.Str().empty());

  Artifact a = NewRecord(kKindMemory, NewID(), "notes.md");
  a.SourcePath = "/home/alice/notes.md";
  ASSERT_FALSE(GetStore().WriteArtifact(a));
  Event ev = NewEvent(a.ArtifactID, kEventTypeCreate, "");
  ev.Payload = testutil::MemoryPayloadJSON("write to alice@example.com about /home/alice/x");
  Append(kKindMemory, ev);
  // Gives the store a blob that a plain export would include, so that its absence below is due to
  // anonymising.
  MakeConversation({{Att(PutBlob("png!"))}});

  BundleOpts opts = Opts();
  opts.Anonymize = true;
  opts.AnonymizeHomeDir = "/home/alice";
  std::vector<Member> members = ReadMembers(Export(opts));
  BundleMeta meta = DecodeMeta(members[0]);
  EXPECT_TRUE(meta.Anonymized);
  EXPECT_NE(members[0].Body.find("\"anonymized\": true"), std::string::npos);
  // meta.json is searched too, so neither the home directory nor the mail address may get out
  // through it.
  for (const Member& m : members) {
    SCOPED_TRACE(m.Name);
    EXPECT_FALSE(m.Name.starts_with("blobs/"));
    EXPECT_EQ(m.Body.find("/home/alice"), std::string::npos);
    EXPECT_EQ(m.Body.find("alice@example.com"), std::string::npos);
    if (m.Name != "meta.json") {
      // The digest has to be taken after scrubbing; one of the original file would not match the
      // body that a restore receives.
      EXPECT_EQ(meta.Hashes[m.Name], base::Sha256Hex(m.Body));
    }
  }
  const std::string record = "tcf/memories/" + a.ArtifactID + ".json";
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const Member& m) { return m.Name == record; });
  ASSERT_NE(it, members.end());
  EXPECT_NE(it->Body.find("\"sourcePath\": \"~/notes.md\""), std::string::npos);
}

TEST_F(BundleExportTest, SecretsFollowTheSyncFlags) {
  const std::string root = tmp_.Join("secrets");
  const std::string aid = NewID();
  // At 200 bytes the last path part does not fit the 100-byte name field of a tar header, and the
  // ustar prefix can only take whole leading folders, so this name needs a PAX record.
  const std::string long_key(200, 'k');
  auto put = [&](const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    WriteFileOrDie(root + "/" + rel, data);
  };
  put("x", "secret x");
  put(".meta/x.json", R"({"name": "x", "syncEnabled": false})");
  put("y", "secret y");
  put(".meta/y.json", R"({"name": "y", "createdAt": "2024-01-01T00:00:00Z", "syncEnabled": true})");
  put("caf\xc3\xa9", "non-ascii name");
  put(".meta/caf\xc3\xa9.json", R"({"syncEnabled": true})");  // empty name: the file name counts
  // No secret goes with this file, and its sync flag cannot be read. Exporting by flags leaves it
  // out without failing; a full export takes it as it is.
  put(".meta/broken.json", "not json");
  // Secrets in an artifact's folder have no flag file here and are exported even when only flagged
  // secrets are wanted.
  put(aid + "/token", "per-artifact");
  put(aid + "/" + long_key, "long name");
  ::chmod((root + "/.meta").c_str(), 0700);
  ::chmod((root + "/" + aid).c_str(), 0750);

  BundleOpts flags = Opts();
  flags.SecretsRoot = root;
  flags.RespectSyncFlags = true;
  const std::string path = Export(flags);
  std::vector<Member> members = ReadMembers(path);
  EXPECT_TRUE(DecodeMeta(members[0]).IncludesSecrets);
  std::map<std::string, mode_t> dirs;
  for (const Member& m : members) {
    if (m.Dir) dirs[m.Name] = m.Perm;
  }
  // Exporting by flags writes entries for the secret folders with their own modes, 0700 and 0750
  // here; the full export further down has none.
  EXPECT_EQ(dirs, (std::map<std::string, mode_t>{{"secrets/.meta/", 0700},
                                                 {"secrets/" + aid + "/", 0750}}));
  const std::set<std::string> synced = {
      "meta.json",
      "secrets/.meta/caf\xc3\xa9.json",
      "secrets/.meta/y.json",
      "secrets/" + aid + "/" + long_key,
      "secrets/" + aid + "/token",
      "secrets/caf\xc3\xa9",
      "secrets/y",
  };
  EXPECT_EQ(FileNames(members), synced);
  BundlePathValidator checker(DefaultBundleLimits());
  for (const Member& m : members) {
    // In a tar header "5" marks a directory and "0" a regular file.
    BundleTarHeader h{m.Name, m.Dir ? '5' : '0', m.Size};
    EXPECT_FALSE(checker.ValidateHeader(&h)) << m.Name;
  }

  // GNU tar reads the PAX names back.
  std::string listing;
  ASSERT_EQ(RunCommand("LC_ALL=C.UTF-8 tar -tzf " + path, &listing), 0);
  // The newlines on both sides force a match of the whole line. The leading one is there to find
  // because meta.json is listed first.
  EXPECT_NE(listing.find("\nsecrets/caf\xc3\xa9\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\nsecrets/" + aid + "/" + long_key + "\n"), std::string::npos);

  BundleOpts all = Opts();
  all.SecretsRoot = root;
  members = ReadMembers(Export(all));
  std::set<std::string> every = synced;
  // Without the flags the unsynced secret, its flag file and the unreadable one come on top of the
  // synced set.
  every.insert({"secrets/x", "secrets/.meta/x.json", "secrets/.meta/broken.json"});
  EXPECT_EQ(FileNames(members), every);
  EXPECT_TRUE(std::none_of(members.begin(), members.end(), [](const Member& m) { return m.Dir; }));

  BundleOpts absent = Opts();
  absent.SecretsRoot = tmp_.Join("no-such-secrets");
  members = ReadMembers(Export(absent));
  ASSERT_EQ(members.size(), 1u);
  // A secrets root that does not exist is no error. The flag says that secrets were asked for, not
  // that any were found.
  EXPECT_TRUE(DecodeMeta(members[0]).IncludesSecrets);
}

// Each of these fails the export before anything reaches the sink.
TEST_F(BundleExportTest, RefusesWhatTheRestoreCouldNotTakeBack) {
  // Setup changes the current store or the options, MessagePart must occur somewhere in the error
  // text, and an empty Cause means that only the text is checked.
  struct Case {
    std::string Label;
    std::function<void(BundleOpts&)> Setup;
    std::string MessagePart;
    base::Error Cause;
  };
  const std::vector<Case> cases = {
      {"link in a tree",
       [this](BundleOpts&) {
         const std::string id = MakeArtifact();
         PutFile("branches/memories/" + id + ".json", "{}");
         // Writing the file first creates its folder; the link then takes its name, so the name
         // itself is one the restore accepts and only the node type is wrong.
         fs::remove(Path("branches/memories/" + id + ".json"));
         fs::create_symlink("/etc/hostname", Path("branches/memories/" + id + ".json"));
       },
       "tcf: unsafe bundle producer node: ", securewire::ErrUnsafeFilesystemNode},
      {"pipe in a tree",
       [this](BundleOpts&) {
         // Opening a pipe for reading normally blocks until a writer appears, so the exporter has
         // to recognise the node type rather than just open and read it.
         ASSERT_EQ(::mkfifo(Path("events/memories/" + NewID() + ".jsonl").c_str(), 0600), 0);
       },
       "tcf: unsafe bundle producer node: ", securewire::ErrUnsafeFilesystemNode},
      {"record that does not read",
       [this](BundleOpts&) { PutFile("tcf/skills/" + NewID() + ".json", "{\"kind\":"); },
       "tcf: bundle list skill: ", base::Error()},
      {"tree is a file", [this](BundleOpts&) { PutFile("branches", "x"); },
       "/branches is not a directory", base::Error()},
      {"log over the restore's member limit",
       [this](BundleOpts&) {
         const std::string id = MakeArtifact();
         PutFile(EventsRel(kKindMemory, id), "");
         // The length becomes 300 * 1,048,576 = 314,572,800 bytes without any data being written,
         // so the case stays cheap as long as the size is checked before the body is read.
         fs::resize_file(LogPath(kKindMemory, id), 300ull << 20);  // sparse: nothing is read
       },
       "would not restore: tcf: bundle entry body size: ", securewire::ErrResourceLimitExceeded},
      {"secret with a refused name",
       [this](BundleOpts& o) {
         o.SecretsRoot = tmp_.Join("secrets");
         fs::create_directory(o.SecretsRoot);
         WriteFileOrDie(o.SecretsRoot + "/a:b", "s");
       },
       "tcf: bundle member \"secrets/a:b\" would not restore: ", base::Error()},
      {"blob link",
       [this](BundleOpts&) {
         const std::string hash = PutBlob("png!");
         const std::string path = blobstore::Store{GetStore().BlobsDir()}.Path(hash);
         // The content stays intact under the new name and the link resolves to it, so the export
         // fails because of the link, not because of a missing blob.
         fs::rename(path, path + ".real");
         fs::create_symlink(path + ".real", path);
         MakeConversation({{Att(hash)}});
       },
       "tcf: bundle attachment blob ", base::Error()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.Label);
    // A new store for each case, made before Setup runs, keeps the broken files of one case from
    // failing the next.
    FreshStore("store-" + std::to_string(i));
    BundleOpts opts = Opts();
    tc.Setup(opts);
    platform::StringWriter sink;
    base::Error err = Bundle(GetStore(), sink, opts);
    // If the export succeeds, the remaining cases are skipped, because this ASSERT leaves the
    // whole test.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.MessagePart), std::string::npos) << err.Message();
    if (tc.Cause) {
      EXPECT_TRUE(base::Is(err, tc.Cause)) << err.Message();
    }
    // Holds for every case, which shows that a refused store never produces a partial archive.
    EXPECT_TRUE(sink.Str().empty());
  }
}

TEST_F(BundleExportTest, SinkFailureIsReturned) {
  MakeMemoryWithSideFiles();
  FailingWriter sink;
  base::Error err = Bundle(GetStore(), sink, Opts());
  // The cause has to survive whatever context Bundle adds to the message. TearDown then checks
  // that the filled spool was removed as well.
  EXPECT_TRUE(base::Is(err, sink.Err)) << err.Message();
}

TEST(BundlePathsTest, ParseArchivePath) {
  struct Case {
    std::string Path;
    std::optional<std::pair<std::string, std::string>> Want;
  };
  // The folder is the plural and the result the singular kind. The rejected paths have an empty
  // ID, an unknown kind folder, the suffix of another tree, an extra folder level or a tree
  // without per-artifact files.
  const std::vector<Case> cases = {
      {"tcf/memories/a1.json", {{"memory", "a1"}}},
      {"events/skills/a1.jsonl", {{"skill", "a1"}}},
      {"events/.compacted/tools/a1.jsonl.gz", {{"tool", "a1"}}},
      {"eventTags/conversations/a1.json", {{"conversation", "a1"}}},
      {"branches/memories/a1.json", {{"memory", "a1"}}},
      {"tcf/memories/.json", std::nullopt},
      {"tcf/notes/a1.json", std::nullopt},
      {"tcf/memories/a1.jsonl", std::nullopt},
      {"events/memories/a1.json", std::nullopt},
      {"events/.compacted/memories/a1.jsonl", std::nullopt},
      {"tcf/memories/x/a1.json", std::nullopt},
      {"blobs/ab/cd/abcd", std::nullopt},
      {"secrets/memories/a1.json", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Path);
    auto got = ParseArchivePath(tc.Path);
    ASSERT_EQ(got.has_value(), tc.Want.has_value());
    if (got) {
      EXPECT_EQ(std::make_pair(got->Kind, got->ID), *tc.Want);
    }
  }
  const std::string h = base::Sha256Hex(std::string("x"));
  // The folder above "blobs" does not enter the member name, and the path need not exist.
  EXPECT_EQ(BlobArchivePath("/s/blobs", h),
            "blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h);
}

TEST(BundlePathsTest, DryRunTotals) {
  DryRunResult r;
  // The IDs are out of order on purpose: CollisionIDs sorts across kinds, while the JSON below
  // keeps the stored order "m2", "m1".
  r.ByKind["memory"] = KindDryRun{2, {"m2", "m1"}};
  r.ByKind["tool"] = KindDryRun{3, {"a9"}};
  r.ByKind["skill"] = KindDryRun{0, {}};
  // The sums are 2 + 3 + 0 = 5 additions and 2 + 1 + 0 = 3 collisions.
  EXPECT_EQ(r.TotalAdds(), 5);
  EXPECT_EQ(r.TotalCollisions(), 3);
  EXPECT_EQ(r.CollisionIDs(), (std::vector<std::string>{"a9", "m1", "m2"}));
  // The kinds come out in the map's ascending order, and skill has no collisionIds because an
  // empty list is omitted, while adds is written even when it is 0.
  EXPECT_EQ(base::EncodeJson(r).value(),
            R"({"byKind":{"memory":{"adds":2,"collisionIds":["m2","m1"]},"skill":{"adds":0},)"
            R"("tool":{"adds":3,"collisionIds":["a9"]}}})");
}

}  // namespace
}  // namespace torvelin::tcf
