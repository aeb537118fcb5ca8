/*
 * Runs the role service over the real RoleTransport, with only the relay call, the clock and the
 * log replaced. The fake relay counts its calls per namespace, and those counts are how the tests
 * tell a cached answer from a fresh one. Time moves only when a test advances the clock, so expiry
 * is checked to the millisecond. Each test, or each table case, builds its own fixture and so
 * starts with an empty cache.
 */
#include "internal/remote/trust/services/role_service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace torvelin::remote::trust::services {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNsA = "0190a0b1-2c3d-7e4f-8a5b-6c7d8e9f0a1b";
constexpr const char* kNsB = "0190a0b1-2c3d-7e4f-8a5b-6c7d8e9f0a1c";
const base::Error kReconnecting = base::NewError("daemon: remote plugin reconnecting");

// The relay's answers per namespace, standing in for the remote runner; an absent namespace
// fails the call as a runner without a plug-in session does.
struct FakeCaller : RoleCaller {
  std::map<std::string, plugin::proto::RemoteGetNamespaceRoleResult> Answers;
  std::map<std::string, int> Calls;
  base::Result<plugin::proto::RemoteGetNamespaceRoleResult> GetNamespaceRole(
      const base::Context&, const plugin::proto::RemoteGetNamespaceRoleParams& params) override {
    // Counted before the lookup, so a call that fails counts as well; the test of uncached
    // failures depends on it.
    ++Calls[params.NamespaceID];
    auto it = Answers.find(params.NamespaceID);
    if (it == Answers.end()) return std::unexpected(kReconnecting);
    return it->second;
  }
};

// The order of the members matters: Service takes the addresses of Caller, Log and Clock, so it is
// declared after them and destroyed before them. Its identity function captures this and reads
// DeviceID at each call, so a test can unpair the device after construction, but the fixture must
// stay where it was built.
struct Fixture {
  base::FakeClock Clock;
  base::CapturingLogger Log;
  FakeCaller Caller;
  std::string DeviceID = "dev-1";
  RoleService Service{std::make_shared<RoleTransport>(&Caller),
                      [this] { return rbac::Identity{.DeviceID = DeviceID, .UserID = ""}; }, &Log,
                      30s, &Clock};
  const base::Context Ctx = base::Background();
};

TEST(RoleServiceTest, RolesAreCachedForTheirTimeToLive) {
  Fixture f;
  f.Caller.Answers[kNsA] = {.Role = "editor", .Found = true};
  EXPECT_EQ(f.Service.ResolveRole(f.Ctx, kNsA), rbac::Role("editor"));
  // 29.999 s into a ttl of 30 s the entry still counts, so the relay's count stays at 1.
  f.Clock.Advance(29s + 999ms);
  EXPECT_EQ(f.Service.ResolveRole(f.Ctx, kNsA), rbac::Role("editor"));
  EXPECT_EQ(f.Caller.Calls[kNsA], 1);
  // The relay's answer changes while the old one is cached; the role seen next therefore shows
  // where it came from.
  f.Caller.Answers[kNsA].Role = "admin";
  f.Clock.Advance(1ms);  // the entry counts only strictly before its expiry
  EXPECT_EQ(f.Service.ResolveRole(f.Ctx, kNsA), rbac::Role("admin"));
  EXPECT_EQ(f.Caller.Calls[kNsA], 2);
}

TEST(RoleServiceTest, NoMembershipIsCachedLikeARole) {
  Fixture f;
  f.Caller.Answers[kNsA] = {.Role = "", .Found = false};
  // This first call stores the no-membership answer, though its own result is an empty list and
  // not an error. Both authorisations at 20 s are refused from that entry.
  auto caps = f.Service.Capabilities(f.Ctx, kNsA);
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_TRUE(caps->empty());
  f.Clock.Advance(20s);
  EXPECT_EQ(f.Service.Authorize(f.Ctx, kNsA, "read"), rbac::ErrNoMembership);
  EXPECT_EQ(f.Service.AuthorizeArtifact(f.Ctx, kNsA, "edit_artifact", true), rbac::ErrNoMembership);
  EXPECT_EQ(f.Caller.Calls[kNsA], 1);
  // 20 s + 10 s is exactly the ttl. The hits at 20 s did not extend the entry, so the relay is
  // asked a second time.
  f.Clock.Advance(10s);
  EXPECT_EQ(f.Service.Authorize(f.Ctx, kNsA, "read"), rbac::ErrNoMembership);
  EXPECT_EQ(f.Caller.Calls[kNsA], 2);
}

TEST(RoleServiceTest, FailuresAreLoggedAndNeverCached) {
  struct Case {
    const char* Name;
    std::optional<plugin::proto::RemoteGetNamespaceRoleResult> Answer;  // none: the call fails
    std::string Want;
  } cases[] = {
      {"no plug-in session", std::nullopt, "daemon: remote plugin reconnecting"},
      {"role in another case", plugin::proto::RemoteGetNamespaceRoleResult{"Editor", true},
       "rbac: unknown role: \"Editor\""},
      {"unknown role", plugin::proto::RemoteGetNamespaceRoleResult{"superuser", true},
       "rbac: unknown role: \"superuser\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    if (c.Answer) f.Caller.Answers[kNsA] = *c.Answer;
    // Two rounds on one fixture: the relay's count and the number of warnings must both equal
    // call, 1 and then 2. A cached failure would leave the count at 1 in the second round.
    for (int call = 1; call <= 2; ++call) {
      auto role = f.Service.ResolveRole(f.Ctx, kNsA);
      ASSERT_FALSE(role);
      EXPECT_EQ(role.error().Message(), c.Want);
      EXPECT_EQ(f.Caller.Calls[kNsA], call);
      const auto warnings = f.Log.Find("rbac: resolve role failed");
      ASSERT_EQ(warnings.size(), static_cast<size_t>(call));
      const base::LogValue* ns = warnings.back().Attr("namespace");
      ASSERT_TRUE(ns != nullptr && ns->Get<std::string>() != nullptr);
      EXPECT_EQ(*ns->Get<std::string>(), kNsA);
      const base::LogValue* err = warnings.back().Attr("err");
      ASSERT_TRUE(err != nullptr && err->Get<base::Error>() != nullptr);
      EXPECT_EQ(err->Get<base::Error>()->Message(), c.Want);
    }
    // Both callers of ResolveRole pass the failure on; in particular Capabilities must not turn it
    // into an empty list, as it does for no membership.
    EXPECT_EQ(f.Service.Authorize(f.Ctx, kNsA, "read").Message(), c.Want);
    auto caps = f.Service.Capabilities(f.Ctx, kNsA);
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().Message(), c.Want);
  }
}

TEST(RoleServiceTest, UnpairedDeviceNeverAsks) {
  Fixture f;
  f.DeviceID.clear();
  // The relay would answer owner, so the refusals below can come only from the pairing check.
  f.Caller.Answers[kNsA] = {.Role = "owner", .Found = true};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.Service.ResolveRole(f.Ctx, kNsA).error(), rbac::ErrNoMembership);
  }
  auto caps = f.Service.Capabilities(f.Ctx, kNsA);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->empty());
  // The check returns before the cache, the transport and the logger, hence no call and no log
  // entry, not even a warning.
  EXPECT_EQ(f.Caller.Calls[kNsA], 0);
  EXPECT_TRUE(f.Log.Entries().empty());
}

TEST(RoleServiceTest, InvalidationDropsEntries) {
  Fixture f;
  f.Caller.Answers[kNsA] = {.Role = "reader", .Found = true};
  f.Caller.Answers[kNsB] = {.Role = "owner", .Found = true};
  ASSERT_TRUE(f.Service.ResolveRole(f.Ctx, kNsA));
  ASSERT_TRUE(f.Service.ResolveRole(f.Ctx, kNsB));
  // Only the first namespace is dropped: its count rises to 2 in the next round, while the other
  // is still served from the cache and stays at 1.
  f.Service.Invalidate(kNsA);
  ASSERT_TRUE(f.Service.ResolveRole(f.Ctx, kNsA));
  ASSERT_TRUE(f.Service.ResolveRole(f.Ctx, kNsB));
  EXPECT_EQ(f.Caller.Calls[kNsA], 2);
  EXPECT_EQ(f.Caller.Calls[kNsB], 1);
  // Now both entries go, so each namespace is asked once more: 3 and 2.
  f.Service.InvalidateAll();
  ASSERT_TRUE(f.Service.ResolveRole(f.Ctx, kNsA));
  ASSERT_TRUE(f.Service.ResolveRole(f.Ctx, kNsB));
  EXPECT_EQ(f.Caller.Calls[kNsA], 3);
  EXPECT_EQ(f.Caller.Calls[kNsB], 2);
}

// The policy through the service: what each role the relay reports may do.
TEST(RoleServiceTest, DecisionsFollowThePolicy) {
  struct Case {
    const char* Role;
    const char* Operation;
    bool Own;
    std::string Want;  // empty: allowed
    // The expected length of the role's operation list, which does not depend on the operation
    // tried in the case: 3 for reader, 5 for contributor, 6 for editor, 10 for admin and 11 for
    // owner.
    size_t Capabilities;
  } cases[] = {
      {"reader", "read", false, "", 3},
      {"reader", "create_artifact", false,
       "rbac: operation forbidden for role: role \"reader\" may not perform \"create_artifact\"",
       3},
      {"contributor", "edit_artifact", true, "", 5},
      {"contributor", "edit_artifact", false,
       "rbac: operation forbidden for role: contributor may only edit its own artifacts", 5},
      {"editor", "edit_artifact", false, "", 6},
      {"admin", "delete_namespace", false,
       "rbac: operation forbidden for role: role \"admin\" may not perform \"delete_namespace\"",
       10},
      {"owner", "delete_namespace", false, "", 11},
      {"owner", "rename_namespace", false,
       "rbac: operation forbidden for role: role \"owner\" may not perform \"rename_namespace\"",
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Role) + " " + c.Operation);
    // The clock stands still here and every case uses the same namespace, so a shared fixture
    // would serve the first case's role to all the later ones.
    Fixture f;
    f.Caller.Answers[kNsA] = {.Role = c.Role, .Found = true};
    const base::Error err = f.Service.AuthorizeArtifact(f.Ctx, kNsA, c.Operation, c.Own);
    EXPECT_EQ(err.Message(), c.Want);
    // An allowed operation gives an empty error, which is false here and has an empty message;
    // only refusals have an identity to check.
    if (err) {
      EXPECT_TRUE(base::Is(err, rbac::ErrForbidden));
    }
    // Authorize is not told whose artifact it is, so for edit_artifact its verdict may differ from
    // the one above, as with a contributor and another's artifact. For the other operations in the
    // table both must agree word for word.
    if (std::string_view(c.Operation) != "edit_artifact") {
      EXPECT_EQ(f.Service.Authorize(f.Ctx, kNsA, c.Operation).Message(), c.Want);
    }
    auto caps = f.Service.Capabilities(f.Ctx, kNsA);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->size(), c.Capabilities);
    // AuthorizeArtifact filled the cache and the later calls used its entry, so one relay call
    // served them all.
    EXPECT_EQ(f.Caller.Calls[kNsA], 1);
  }
}

}  // namespace
}  // namespace torvelin::remote::trust::services
