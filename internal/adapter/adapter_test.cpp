/*
 * Checks the small shared rules that adapters and the engine rely on: which errors match which,
 * what a context carries to its children, how a decline code maps to a retry class, and the exact
 * JSON of the records. The last test looks up extensions on a fake adapter through a plain Adapter
 * reference, as the engine does. The tests share no mutable state, so they can run in any order.
 */
#include "internal/adapter/adapter.h"

#include <gtest/gtest.h>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/types.h"
#include "internal/base/json_record.h"

namespace torvelin::adapter {
namespace {

TEST(AdapterErrors, IdentityAndWrapping) {
  EXPECT_EQ(ErrFileNotHandled.Message(), "adapter: file not handled by this adapter");
  EXPECT_EQ(ErrArtifactTombstoned.Message(),
            "adapter: artifact is tombstoned (last event is a redaction)");
  EXPECT_EQ(ErrTurnsDiverged.Message(),
            "adapter: conversation import has no newer turns: native and canonical each hold "
            "turns the other lacks");
  // The match runs one way: the diverged error also counts as "no newer turns", but not the
  // reverse. Code that treats the two differently must test for ErrTurnsDiverged first.
  EXPECT_TRUE(base::Is(ErrTurnsDiverged, ErrNoNewerTurns));
  EXPECT_FALSE(base::Is(ErrNoNewerTurns, ErrTurnsDiverged));
  // base::W keeps the original error reachable behind the new text, so callers can add a prefix
  // and still be matched by identity.
  base::Error wrapped = base::Errorf("claudecode: import x: {}", base::W(ErrFileNotHandled));
  EXPECT_TRUE(base::Is(wrapped, ErrFileNotHandled));
  EXPECT_FALSE(base::Is(wrapped, ErrArtifactTombstoned));
  // Same text, different value: not a match.
  EXPECT_FALSE(base::Is(base::NewError(ErrFileNotHandled.Message()), ErrFileNotHandled));
}

TEST(AdapterContext, CauseAndMirrorMark) {
  base::Context bg;
  EXPECT_EQ(CausedByFromContext(bg), "");
  EXPECT_FALSE(IsNativeMirror(bg));
  base::Context c = WithCausedBy(bg, "abc123");
  EXPECT_EQ(CausedByFromContext(c), "abc123");
  EXPECT_FALSE(IsNativeMirror(c));
  base::Context m = WithNativeMirror(c);
  EXPECT_TRUE(IsNativeMirror(m));
  EXPECT_EQ(CausedByFromContext(m), "abc123");  // inherited from the parent
  // A value under a key of the same name but another identity is not the cause.
  static const base::ContextKey<std::string> kOther("adapter.causedBy");
  EXPECT_EQ(CausedByFromContext(base::WithValue(bg, kOther, std::string("x"))), "");
}

// Codes are compared exactly: "RACE" and the empty code fall to "unknown", as does a code the
// mapping has not met, so a new decline code needs its own row to get another class.
TEST(AdapterDecline, RetryClasses) {
  struct Case {
    const char* Code;
    const char* RetryClass;
  } cases[] = {
      {"opt_out", "opt_out"},
      {"race", "race"},
      {"native_ahead", "race"},
      {"diverged", "structural"},
      {"forked_mirror", "structural"},
      {"chain_unspanned", "structural"},
      {"graph_malformed", "structural"},
      {"mirror_diverged", "structural"},
      {"something_new", "unknown"},
      {"", "unknown"},
      {"RACE", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(SessionDeclineRetryClass(c.Code), c.RetryClass);
  }
}

TEST(AdapterRecords, JsonForm) {
  Capabilities caps;
  caps.Name = "claude-code";
  caps.Artifacts.Memory = true;
  caps.Artifacts.Skill = true;
  caps.NativeBasenames = {"CLAUDE.md", "SKILL.md"};
  // Inserted with SKILL.md first but expected with CLAUDE.md first: object keys come out sorted,
  // while the nativeBasenames array keeps its given order. False flags and the empty tools list
  // are still written.
  caps.BasenameToKind = {{"SKILL.md", "skill"}, {"CLAUDE.md", "memory"}};
  auto json = base::EncodeJson(caps);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"name":"claude-code","artifacts":{"memory":true,"skill":true,"tool":false,)"
                   R"("conversation":false},"tools":[],"nativeBasenames":["CLAUDE.md","SKILL.md"],)"
                   R"("basenameToKind":{"CLAUDE.md":"memory","SKILL.md":"skill"}})");

  Discovery d;
  d.Installed = true;
  d.GlobalRoots = {"/home/u/.claude"};
  // Set to a visible value so that the exact comparison below fails if the token ever reaches the
  // JSON.
  d.RuntimeToken = "never-written";
  json = base::EncodeJson(d);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"installed":true,"globalRoots":["/home/u/.claude"]})");

  // Both have the same path and the same 100 seconds and differ only in the second argument, 0
  // against 1, so comparing whole seconds would not tell them apart. Equal times are not newer
  // either way.
  ProjectPresence older{"/a", base::Time::Unix(100, 0)};
  ProjectPresence newer{"/a", base::Time::Unix(100, 1)};
  EXPECT_TRUE(NewerPresence(newer, older));
  EXPECT_FALSE(NewerPresence(older, newer));
  EXPECT_FALSE(NewerPresence(older, older));
}

// A minimal adapter with two extensions, as the engine sees it.
class FakeAdapter : public Adapter, public DeviceIDSetter, public ConversationSessionTarget {
 public:
  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c;
    c.Name = "fake";
    return c;
  }
  base::Result<Discovery> Discover() override { return Discovery{}; }
  base::Error Export(const base::Context&, tcf::Store&, const std::string&,
                     const std::string&) override {
    return ErrArtifactTombstoned;
  }
  bool HandlesFormat(const tcf::Kind&, const std::string&) override { return false; }
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store&,
                                                const std::string&) override {
    return std::unexpected(ErrFileNotHandled);
  }
  std::string Name() const override { return "fake"; }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact&,
                                                      const std::string&) override {
    // A successful result holding no path, which differs from an error: the artifact has no native
    // place here.
    return std::nullopt;
  }
  std::string Version() const override { return "0.0.1"; }
  void SetDeviceID(const std::string& id) override { DeviceID = id; }
  base::Result<SessionAnswer> MaterializeConversationSession(const tcf::Artifact&,
                                                             const tcf::Event&,
                                                             const std::string&) override {
    // A decline that still names a path; Reason stays empty because only the Reason variants fill
    // it.
    return SessionAnswer{"/s.jsonl", false, ""};
  }
  std::string DeviceID;
};

TEST(AdapterExtensions, FoundByCast) {
  FakeAdapter fake;
  Adapter& a = fake;
  // Adapter and DeviceIDSetter are unrelated bases, so the cast goes sideways through the complete
  // FakeAdapter object. It needs both to be polymorphic, which their virtual destructors ensure.
  DeviceIDSetter* setter = Extension<DeviceIDSetter>(a);
  ASSERT_NE(setter, nullptr);
  setter->SetDeviceID("dev-1");
  EXPECT_EQ(fake.DeviceID, "dev-1");
  EXPECT_NE(Extension<ConversationSessionTarget>(a), nullptr);
  EXPECT_EQ(Extension<ConversationDocTarget>(a), nullptr);
  // Implementing ConversationSessionTarget does not bring its reason-giving counterpart; each
  // extension must be derived from separately.
  EXPECT_EQ(Extension<ConversationSessionDeclineReporter>(a), nullptr);
  EXPECT_EQ(Extension<RuntimeDiscoverable>(static_cast<const Adapter&>(a)), nullptr);
  EXPECT_EQ(a.Capabilities().Name, a.Name());
}

}  // namespace
}  // namespace torvelin::adapter
