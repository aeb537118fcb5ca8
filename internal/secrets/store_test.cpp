/*
 * Runs the secret store against a real folder tree and checks both what its calls give back and
 * what they leave on disk: modes, folder contents, sidecars and audit lines. The fixture gives
 * each test a temporary folder of its own with the store root at data/secrets, so the audit log
 * lands beside the root in data/logs. Tests mix store calls with direct file access, which lets
 * them plant links, loose modes, oversized values and broken sidecars. Steps within a test build
 * on each other, so their order matters.
 */
#include "internal/secrets/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/json_value.h"
#include "internal/secrets/audit_log.h"
#include "testing/temp_dir.h"

namespace torvelin::secrets {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(tmp_.Join("data/secrets")) { EXPECT_FALSE(store_.Init()); }

  std::string P(const std::string& rel) const { return store_.Root + "/" + rel; }
  // lstat does not follow links, so a link counts as present even when its target is missing.
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(P(rel).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& rel) const {
    struct stat st;
    EXPECT_EQ(::lstat(P(rel).c_str(), &st), 0) << rel;
    // The mask drops the file type but keeps the set-ID and sticky bits, so a comparison with 0600
    // also fails on an unexpected special bit.
    return st.st_mode & 07777;
  }
  // The audit log's records, parsed.
  std::vector<base::JsonValue> AuditRecords() const {
    std::vector<base::JsonValue> out;
    std::string data = ReadFileOrDie(tmp_.Join("data/logs/secrets-audit.jsonl"));
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      auto v = base::ParseJson(data.substr(start, nl - start));
      EXPECT_TRUE(v.has_value());
      // A line that does not parse fails the test and is left out, so indexes into the result
      // count parsed records.
      if (v) out.push_back(*v);
      start = nl + 1;
    }
    return out;
  }
  static std::string Field(const base::JsonValue& rec, const char* key) {
    const auto* v = rec.Find(key);
    // The marker keeps a missing member apart from one that holds an empty string.
    return v != nullptr ? v->AsString() : "<absent>";
  }

  // Must stay declared before store_, whose initializer calls tmp_.Join; members are constructed
  // in declaration order.
  TempDir tmp_;
  Store store_;
};

TEST_F(StoreTest, PerArtifactValuesLiveInOwnerOnlyFiles) {
  // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded. The empty
  // value is deliberate: it is a legal value with a file of its own.
  ASSERT_FALSE(store_.Put("tool1", "srv.TOKEN", ""));
  EXPECT_EQ(ReadFileOrDie(P("tool1/srv.TOKEN")), "");
  EXPECT_EQ(Mode("tool1/srv.TOKEN"), 0600u);
  EXPECT_EQ(Mode("tool1"), 0700u);
  // The fallback "x" tells a failed read from a successful read of an empty value.
  ASSERT_EQ(store_.Get("tool1", "srv.TOKEN").value_or("x"), "");

  ASSERT_FALSE(store_.Put("tool1", "srv.TOKEN", "first"));
  ASSERT_FALSE(store_.Put("tool1", "srv.TOKEN", "second\n"));
  ASSERT_FALSE(store_.Put("tool1", "a.KEY", "v"));
  EXPECT_EQ(ReadFileOrDie(P("tool1/srv.TOKEN")), "second\n");
  EXPECT_THAT(store_.ListForArtifact("tool1").value(), ElementsAre("a.KEY", "srv.TOKEN"));
  EXPECT_TRUE(store_.ListForArtifact("unknown").value().empty());

  // Recording a tool's use makes a sidecar although no named value srv.TOKEN exists. ListAll
  // reports it under ".meta", which sorts before "tool1" because '.' is below 't' in byte order.
  ASSERT_FALSE(store_.AddUsedByTool("srv.TOKEN", "tool1"));
  EXPECT_THAT(store_.ListAll().value(),
              ElementsAre(Pair{".meta", "srv.TOKEN.json"}, Pair{"tool1", "a.KEY"},
                          Pair{"tool1", "srv.TOKEN"}));

  ASSERT_FALSE(store_.Delete("tool1", "a.KEY"));
  // Deleting the last value takes the artifact's folder with it, so the repeated Delete below
  // meets a missing folder and must still report ErrNotExist.
  ASSERT_FALSE(store_.Delete("tool1", "srv.TOKEN"));
  EXPECT_FALSE(Exists("tool1"));
  auto err = store_.Delete("tool1", "srv.TOKEN");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  auto missing = store_.Get("tool1", "srv.TOKEN");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  ASSERT_FALSE(store_.Put("tool2", "k", "v"));
  EXPECT_FALSE(store_.DeleteForArtifact("tool2"));
  // Unlike Delete, removing a folder that is already gone is success.
  EXPECT_FALSE(store_.DeleteForArtifact("tool2"));
  EXPECT_FALSE(Exists("tool2"));

  EXPECT_TRUE(Store(tmp_.Join("nowhere")).ListAll().value().empty());
}

TEST_F(StoreTest, NamingRulesRefuseBeforeAnyFileAndStillAudit) {
  struct Case {
    std::string Artifact, Key, Text;
  };
  // The strings built with an explicit length keep their null byte; from the bare literal, "a\0b"
  // would shrink to the valid ID "a". The expected text for x\y holds two backslashes because the
  // message quotes the name in escaped form.
  const Case cases[] = {
      {"", "k", "secrets: empty artifact ID"},
      {std::string("a\0b", 3), "k", "secrets: invalid artifact ID (contains null byte)"},
      {"..", "k", "secrets: invalid artifact ID \"..\" (no slashes or relative refs)"},
      {"a", "", "secrets: empty key name"},
      {"a", "x/y", "secrets: invalid key name \"x/y\" (no slashes or relative refs)"},
      {"a", "x\\y", "secrets: invalid key name \"x\\\\y\" (no slashes or relative refs)"},
      {"a", ".", "secrets: invalid key name \".\" (no slashes or relative refs)"},
      {"a", std::string("k\0", 2), "secrets: invalid key name (contains null byte)"},
      // The artifact ID is checked first.
      {"a/b", "", "secrets: invalid artifact ID \"a/b\" (no slashes or relative refs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto err = store_.Put(c.Artifact, c.Key, "v");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Text);
  }
  EXPECT_TRUE(store_.ListAll().value().empty());
  auto records = AuditRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  // Record 4 belongs to the case with artifact "a" and key "x/y". The ref joins both with a slash
  // and escapes nothing, so it cannot be split back reliably.
  EXPECT_EQ(Field(records[4], "ref"), "a/x/y");
  EXPECT_EQ(Field(records[4], "result"), "error");

  // Named values share the root with the sidecar folder, hence the reserved name. The match is
  // exact: ".Meta" is accepted as an ordinary name.
  EXPECT_EQ(store_.PutGlobal(".meta", "v").Message(), "secrets: name \".meta\" is reserved");
  EXPECT_FALSE(Exists(".meta"));
  EXPECT_FALSE(store_.PutGlobal(".Meta", "v"));
}

TEST_F(StoreTest, AuditLinesNameTheEntryButNeverTheValue) {
  ASSERT_FALSE(store_.Put("t", "k", "s3cr3t-value"));
  ASSERT_TRUE(store_.Get("t", "k"));
  // A Result is true on success, the reverse of an Error, so this line expects the read to fail;
  // the failed read still leaves a record.
  ASSERT_FALSE(store_.Get("t", "missing"));
  ASSERT_FALSE(store_.PutGlobal("G", "global-s3cr3t"));
  ASSERT_FALSE(store_.SetSyncEnabled("G", true));
  ASSERT_FALSE(store_.DeleteForArtifact("t"));
  ASSERT_FALSE(store_.ListGlobal().value().empty());  // listing is not audited
  std::string log = ReadFileOrDie(tmp_.Join("data/logs/secrets-audit.jsonl"));
  // Both stored values contain this fragment, so one search covers the per-artifact and the named
  // value.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("s3cr3t")));
  auto records = AuditRecords();
  ASSERT_EQ(records.size(), 6u);
  // Each row is op, scope, ref, result. The ref is ID/key for one value, the bare name for a named
  // value and the bare ID for a whole folder.
  const std::vector<std::array<std::string, 4>> want = {
      {"write", "per-artifact", "t/k", "ok"},         {"read", "per-artifact", "t/k", "ok"},
      {"read", "per-artifact", "t/missing", "error"}, {"write", "global", "G", "ok"},
      {"sync-toggle", "global", "G", "ok"},           {"delete", "per-artifact", "t", "ok"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& members = records[i].Members();
    // The exact count fails the test if a record gains a member, which might carry more than the
    // entry's name.
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].Key, "at");
    EXPECT_TRUE(base::ParseRFC3339(members[0].Value.AsString()));
    EXPECT_TRUE(members[0].Value.AsString().ends_with("Z"));
    EXPECT_EQ(Field(records[i], "op"), want[i][0]);
    EXPECT_EQ(Field(records[i], "scope"), want[i][1]);
    EXPECT_EQ(Field(records[i], "ref"), want[i][2]);
    EXPECT_EQ(Field(records[i], "result"), want[i][3]);
  }
}

TEST_F(StoreTest, AuditFailureIsSurfaced) {
  // A file where the log folder belongs makes every record unwritable.
  WriteFileOrDie(tmp_.Join("data/logs"), "not a folder");
  // The record is appended last, so this error speaks of the record and does not prove that the
  // value was not stored.
  auto err = store_.Put("t", "k", "v");
  EXPECT_TRUE(base::Is(err, ErrAuditNotRecorded)) << err.Message();
  auto got = store_.Get("t", "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrAuditNotRecorded));
  // The operation's own failure stays visible beside the audit failure.
  auto both = store_.Delete("t", "missing");
  EXPECT_TRUE(base::Is(both, base::ErrNotExist));
  EXPECT_TRUE(base::Is(both, ErrAuditNotRecorded));
  // Without a root nothing is audited and nothing fails for it.
  Store rootless;
  EXPECT_FALSE(rootless.MaintainAuditLog());
}

TEST_F(StoreTest, UnsafeValueFilesAreRefused) {
  ASSERT_FALSE(store_.Put("t", "k", "v"));
  ASSERT_FALSE(store_.PutGlobal("g", "v"));
  WriteFileOrDie(tmp_.Join("elsewhere"), "outside");
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    std::function<bool()> Read;
  };
  // The cases share one store and keep their changes: the second replaces the 0640 file with a
  // link, and that link is still in place for the checks after the loop.
  const Case cases[] = {
      {"group-readable value", [&] { ASSERT_EQ(::chmod(P("t/k").c_str(), 0640), 0); },
       [&] { return bool(store_.Get("t", "k")); }},
      {"link as value",
       [&] {
         ASSERT_EQ(::unlink(P("t/k").c_str()), 0);
         ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), P("t/k").c_str()), 0);
       },
       [&] { return bool(store_.Get("t", "k")); }},
      {"value with a second name",
       [&] { ASSERT_EQ(::link(P("g").c_str(), tmp_.Join("second").c_str()), 0); },
       [&] { return bool(store_.GetGlobal("g")); }},
      {"link as artifact folder",
       [&] {
         // Mode 0700 rules out the folder's own permissions as the reason for the refusal.
         ASSERT_EQ(::mkdir(tmp_.Join("other").c_str(), 0700), 0);
         WriteFileOrDie(tmp_.Join("other/k"), "outside");
         ASSERT_EQ(::symlink(tmp_.Join("other").c_str(), P("u").c_str()), 0);
       },
       [&] { return bool(store_.Get("u", "k")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A failing ASSERT inside the lambda leaves only the lambda, so Read still runs after a broken
    // setup.
    c.Arrange();
    EXPECT_FALSE(c.Read());
  }
  auto got = store_.Get("t", "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrUnsafeSecretFile)) << got.error().Message();
  // A Put through a linked artifact folder is refused too.
  EXPECT_TRUE(store_.Put("u", "k", "v"));
  // Unchanged content shows that the refused Put did not write through the link.
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("other/k")), "outside");
}

TEST_F(StoreTest, GetOrCreateMakesOneValue) {
  int generated = 0;
  auto generate = [&]() -> base::Result<std::string> {
    ++generated;
    return std::string("value-") + std::to_string(generated);
  };
  auto identity = [](std::string_view v) -> base::Result<std::string> { return std::string(v); };
  auto first = store_.GetOrCreate("_device", "x25519", generate, identity);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Created);
  auto second = store_.GetOrCreate("_device", "x25519", generate, identity);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->Value, first->Value);
  // The second call found the stored value and returned before reaching generate.
  EXPECT_EQ(generated, 1);
  EXPECT_EQ(Mode("_device/x25519"), 0600u);
  EXPECT_THAT(store_.ListForArtifact("_device").value(), ElementsAre("x25519"));

  auto upper = [](std::string_view v) -> base::Result<std::string> {
    std::string s(v);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The stored "value-1" validates to "VALUE-1", and the difference makes it non-canonical. The
  // call fails rather than replacing the value, so the count stays at 1.
  auto noncanon = store_.GetOrCreate("_device", "x25519", generate, upper);
  ASSERT_FALSE(noncanon);
  EXPECT_TRUE(base::Is(noncanon.error(), ErrStoredSecretNotCanonical));
  EXPECT_EQ(generated, 1);

  // The limit is inclusive: 8192 bytes pass, 8193 are refused before a staging file is made, so
  // the listing below holds k8192 alone.
  for (size_t size : {size_t{8192}, size_t{8193}}) {
    SCOPED_TRACE(size);
    std::string key = "k" + std::to_string(size);
    auto r = store_.GetOrCreate(
        "big", key, [&]() -> base::Result<std::string> { return std::string(size, 'a'); },
        identity);
    EXPECT_EQ(bool(r), size == 8192);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrGeneratedSecretExceedsLimit));
    }
  }
  EXPECT_THAT(store_.ListForArtifact("big").value(), ElementsAre("k8192"));
  // Written directly to get past the generation limit and reach the check on stored values. A
  // failure other than ErrNotExist ends the call without generating a replacement.
  WriteFileOrDie(P("big/k8193"), std::string(8193, 'a'));
  auto stored = store_.GetOrCreate("big", "k8193", generate, identity);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(base::Is(stored.error(), ErrStoredSecretExceedsLimit));

  EXPECT_TRUE(
      base::Is(store_.GetOrCreate("a", "b", nullptr, identity).error(), ErrCallbacksRequired));
}

TEST_F(StoreTest, GetOrCreateRacersAgreeOnOneValue) {
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  // Sized up front so that each thread writes its own element and needs no lock.
  std::vector<std::string> values(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = store_.GetOrCreate(
          "_device", "ed25519",
          [i]() -> base::Result<std::string> { return "v" + std::to_string(i); },
          [](std::string_view v) -> base::Result<std::string> { return std::string(v); });
      // On failure this returns from the thread's function only; that slot then stays empty.
      ASSERT_TRUE(r) << r.error().Message();
      values[i] = r->Value;
      if (r->Created) ++created;
    });
  }
  for (auto& t : threads) t.join();
  // Each thread would generate a different value, "v0" to "v7", so equal results mean the losers
  // took the winner's value, either on their first read or after their no-replace install met an
  // existing file.
  EXPECT_EQ(created.load(), 1);
  for (const auto& v : values) EXPECT_EQ(v, values[0]);
  // No staging file is left behind.
  EXPECT_THAT(store_.ListForArtifact("_device").value(), ElementsAre("ed25519"));
}

TEST_F(StoreTest, NamedValuesAndTheirSidecars) {
  ASSERT_FALSE(store_.PutGlobal("API", "one"));
  auto meta = store_.ReadMeta("API");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Name, "API");
  EXPECT_TRUE(meta->CreatedAt.Equal(meta->UpdatedAt));
  EXPECT_FALSE(meta->SyncEnabled);
  std::string sidecar = ReadFileOrDie(P(".meta/API.json"));
  // An empty tool list is omitted from the JSON, while syncEnabled is written even when false.
  EXPECT_THAT(sidecar, ::testing::Not(HasSubstr("usedByTools")));
  EXPECT_THAT(sidecar, HasSubstr("\n  \"syncEnabled\": false\n}"));
  EXPECT_FALSE(sidecar.ends_with("\n"));
  EXPECT_EQ(Mode(".meta/API.json"), 0600u);

  ASSERT_FALSE(store_.AddUsedByTool("API", "toolB"));
  ASSERT_FALSE(store_.AddUsedByTool("API", "toolA"));
  // A repeated add succeeds and changes nothing in the list; B, A, A ends as A, B.
  ASSERT_FALSE(store_.AddUsedByTool("API", "toolA"));
  ASSERT_FALSE(store_.SetSyncEnabled("API", true));
  ASSERT_FALSE(store_.RotateGlobal("API", "two"));
  auto after = store_.ReadMeta("API");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->CreatedAt.Equal(meta->CreatedAt));
  EXPECT_THAT(after->UsedByTools, ElementsAre("toolA", "toolB"));
  EXPECT_TRUE(after->SyncEnabled);
  EXPECT_EQ(store_.GetGlobal("API").value_or(""), "two");

  // Rotation needs an existing name, where PutGlobal would create one, and the failure leaves
  // neither value nor sidecar behind.
  auto rot = store_.RotateGlobal("NOPE", "x");
  EXPECT_TRUE(base::Is(rot, base::ErrNotExist)) << rot.Message();
  EXPECT_FALSE(Exists("NOPE"));
  EXPECT_FALSE(Exists(".meta/NOPE.json"));

  ASSERT_FALSE(store_.PutGlobal(".hidden", "h"));
  EXPECT_EQ(store_.GetGlobal(".hidden").value_or(""), "h");
  // A name with a leading dot can be read by name but is left out of the listing.
  EXPECT_THAT(store_.ListGlobal().value(), ElementsAre("API"));
  EXPECT_FALSE(store_.DeleteGlobal("never-there"));
  ASSERT_FALSE(store_.DeleteGlobal("API"));
  EXPECT_FALSE(Exists("API"));
  EXPECT_FALSE(Exists(".meta/API.json"));

  EXPECT_TRUE(base::Is(store_.SetSyncEnabled("ghost", true), base::ErrNotExist));
  // The sync flag lives in the sidecar: "ghost" has none and fails, while this call creates one,
  // which is enough without a named value.
  ASSERT_FALSE(store_.AddUsedByTool("toolonly", "t1"));
  EXPECT_FALSE(store_.SetSyncEnabled("toolonly", false));

  // A sidecar that is not JSON fails to read and is replaced by the next PutGlobal.
  WriteFileOrDie(P(".meta/broken.json"), "{not json");
  auto broken = store_.ReadMeta("broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("secrets: parse meta broken: "));
  ASSERT_FALSE(store_.PutGlobal("broken", "v"));
  EXPECT_TRUE(store_.ReadMeta("broken").has_value());
}

TEST_F(StoreTest, UnlinkToolSecretPrunesUnusedSidecars) {
  ASSERT_FALSE(store_.AddUsedByTool("srv.KEY", "tool1"));
  ASSERT_FALSE(store_.AddUsedByTool("srv.SYNCED", "tool1"));
  ASSERT_FALSE(store_.SetSyncEnabled("srv.SYNCED", true));
  ASSERT_FALSE(store_.AddUsedByTool("NAMED", "tool1"));
  ASSERT_FALSE(store_.PutGlobal("NAMED", "v"));

  // Each name keeps its sidecar for a different reason: one still has sync on, the other still has
  // a named value.
  for (const char* name : {"srv.SYNCED", "NAMED"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(store_.UnlinkToolSecret(name, "tool1"));
    auto meta = store_.ReadMeta(name);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->UsedByTools.empty());
  }
  ASSERT_FALSE(store_.DeleteGlobal("NAMED"));
  ASSERT_FALSE(store_.SetSyncEnabled("srv.SYNCED", false));
  // Sync off, no tool and no named value: the sidecar goes.
  ASSERT_FALSE(store_.UnlinkToolSecret("srv.SYNCED", "tool1"));
  EXPECT_FALSE(Exists(".meta/srv.SYNCED.json"));
  ASSERT_FALSE(store_.DeleteGlobal("srv.SYNCED"));
  // This is the last sidecar left, since NAMED lost its own with DeleteGlobal, so removing it
  // empties ".meta" and the folder goes too.
  ASSERT_FALSE(store_.UnlinkToolSecret("srv.KEY", "tool1"));
  EXPECT_FALSE(Exists(".meta/srv.KEY.json"));
  EXPECT_FALSE(Exists(".meta"));
}

}  // namespace
}  // namespace torvelin::secrets
