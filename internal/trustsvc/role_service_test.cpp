/*
 * Drives RoleService on a fake clock with a fake relay, and counts relay calls to tell a cached
 * answer from a fresh one. Each test or table case builds its own Fixture, sets the answers per
 * namespace, then calls the service. Together the tests pin down the 30 s lifetime, which outcomes
 * are cached, what is logged, how entries are dropped and what the roles may do.
 */
#include "internal/trustsvc/role_service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace torvelin::trustsvc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNsA = "0190a0b1-2c3d-7e4f-8a5b-6c7d8e9f0a1b";
// Differs from kNsA in the last digit alone, so entries mixed up by a shortened key would show.
constexpr const char* kNsB = "0190a0b1-2c3d-7e4f-8a5b-6c7d8e9f0a1c";
const base::Error kReconnecting = base::NewError("daemon: remote plugin reconnecting");

// The relay's answers per namespace, standing in for the remote runner; an absent namespace
// fails the call as a runner without a plug-in session does.
struct FakeCaller : RoleCaller {
  std::map<std::string, plugin::proto::RemoteGetNamespaceRoleResult> answers;
  std::map<std::string, int> calls;
  base::Result<plugin::proto::RemoteGetNamespaceRoleResult> GetNamespaceRole(
      const base::Context&, const plugin::proto::RemoteGetNamespaceRoleParams& params) override {
    // Counted before the lookup, so failed calls show up in the count too.
    ++calls[params.NamespaceID];
    auto it = answers.find(params.NamespaceID);
    if (it == answers.end()) return std::unexpected(kReconnecting);
    return it->second;
  }
};

struct Fixture {
  base::FakeClock clock;
  base::CapturingLogger log;
  FakeCaller caller;
  std::string device_id = "dev-1";
  // The service takes pointers to the members above it and a lambda over this, so those members
  // must be declared first and a Fixture must not be copied or moved. The lambda reads device_id
  // whenever it is called, which lets a test change the identity after construction.
  RoleService service{std::make_shared<RoleTransport>(&caller),
                      [this] { return rbac::Identity{.DeviceID = device_id, .UserID = ""}; }, &log,
                      30s, &clock};
  const base::Context ctx = base::Background();
};

TEST(RoleServiceTest, RolesAreCachedForTheirTimeToLive) {
  Fixture f;
  f.caller.answers[kNsA] = {.Role = "editor", .Found = true};
  EXPECT_EQ(f.service.ResolveRole(f.ctx, kNsA), rbac::Role("editor"));
  // One millisecond short of the 30 s lifetime: still the first answer, with no second call.
  f.clock.Advance(29s + 999ms);
  EXPECT_EQ(f.service.ResolveRole(f.ctx, kNsA), rbac::Role("editor"));
  EXPECT_EQ(f.caller.calls[kNsA], 1);
  f.caller.answers[kNsA].Role = "admin";
  f.clock.Advance(1ms);  // the entry counts only strictly before its expiry
  EXPECT_EQ(f.service.ResolveRole(f.ctx, kNsA), rbac::Role("admin"));
  EXPECT_EQ(f.caller.calls[kNsA], 2);
}

TEST(RoleServiceTest, NoMembershipIsCachedLikeARole) {
  Fixture f;
  f.caller.answers[kNsA] = {.Role = "", .Found = false};
  // Having no membership is an answer, not a failure: Capabilities gives an empty set, while the
  // authorizing calls give ErrNoMembership.
  auto caps = f.service.Capabilities(f.ctx, kNsA);
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_TRUE(caps->empty());
  f.clock.Advance(20s);
  EXPECT_EQ(f.service.Authorize(f.ctx, kNsA, "read"), rbac::ErrNoMembership);
  EXPECT_EQ(f.service.AuthorizeArtifact(f.ctx, kNsA, "edit_artifact", true), rbac::ErrNoMembership);
  // Capabilities, Authorize and AuthorizeArtifact share the one cached entry.
  EXPECT_EQ(f.caller.calls[kNsA], 1);
  // 20 s + 10 s reaches the 30 s lifetime counted from the first fetch; the reads at 20 s did not
  // extend it.
  f.clock.Advance(10s);
  EXPECT_EQ(f.service.Authorize(f.ctx, kNsA, "read"), rbac::ErrNoMembership);
  EXPECT_EQ(f.caller.calls[kNsA], 2);
}

// Role names match exactly, case included, and an unknown name is an error rather than no
// membership.
TEST(RoleServiceTest, FailuresAreLoggedAndNeverCached) {
  struct Case {
    const char* name;
    std::optional<plugin::proto::RemoteGetNamespaceRoleResult> answer;  // none: the call fails
    std::string want;
  } cases[] = {
      {"no plug-in session", std::nullopt, "daemon: remote plugin reconnecting"},
      {"role in another case", plugin::proto::RemoteGetNamespaceRoleResult{"Editor", true},
       "rbac: unknown role: \"Editor\""},
      {"unknown role", plugin::proto::RemoteGetNamespaceRoleResult{"superuser", true},
       "rbac: unknown role: \"superuser\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.answer) f.caller.answers[kNsA] = *c.answer;
    // The second pass proves that the failure was not cached: calls and warnings both rise by one
    // each time.
    for (int call = 1; call <= 2; ++call) {
      auto role = f.service.ResolveRole(f.ctx, kNsA);
      ASSERT_FALSE(role);
      EXPECT_EQ(role.error().Message(), c.want);
      EXPECT_EQ(f.caller.calls[kNsA], call);
      const auto warnings = f.log.Find("rbac: resolve role failed");
      ASSERT_EQ(warnings.size(), static_cast<size_t>(call));
      const base::LogValue* ns = warnings.back().Attr("namespace");
      ASSERT_TRUE(ns != nullptr && ns->Get<std::string>() != nullptr);
      EXPECT_EQ(*ns->Get<std::string>(), kNsA);
      const base::LogValue* err = warnings.back().Attr("err");
      ASSERT_TRUE(err != nullptr && err->Get<base::Error>() != nullptr);
      EXPECT_EQ(err->Get<base::Error>()->Message(), c.want);
    }
    // The other entry points hand on the same error, so a failed lookup is neither a refusal nor
    // an empty set of capabilities.
    EXPECT_EQ(f.service.Authorize(f.ctx, kNsA, "read").Message(), c.want);
    auto caps = f.service.Capabilities(f.ctx, kNsA);
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().Message(), c.want);
  }
}

TEST(RoleServiceTest, UnpairedDeviceNeverAsks) {
  Fixture f;
  f.device_id.clear();
  // The relay would say owner, so a denial here can only come from the empty device id.
  f.caller.answers[kNsA] = {.Role = "owner", .Found = true};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.service.ResolveRole(f.ctx, kNsA).error(), rbac::ErrNoMembership);
  }
  auto caps = f.service.Capabilities(f.ctx, kNsA);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->empty());
  EXPECT_EQ(f.caller.calls[kNsA], 0);
  EXPECT_TRUE(f.log.Entries().empty());
}

TEST(RoleServiceTest, InvalidationDropsEntries) {
  Fixture f;
  f.caller.answers[kNsA] = {.Role = "reader", .Found = true};
  f.caller.answers[kNsB] = {.Role = "owner", .Found = true};
  ASSERT_TRUE(f.service.ResolveRole(f.ctx, kNsA));
  ASSERT_TRUE(f.service.ResolveRole(f.ctx, kNsB));
  // Only kNsA is asked about again; kNsB keeps its entry and its count of 1.
  f.service.Invalidate(kNsA);
  ASSERT_TRUE(f.service.ResolveRole(f.ctx, kNsA));
  ASSERT_TRUE(f.service.ResolveRole(f.ctx, kNsB));
  EXPECT_EQ(f.caller.calls[kNsA], 2);
  EXPECT_EQ(f.caller.calls[kNsB], 1);
  f.service.InvalidateAll();
  ASSERT_TRUE(f.service.ResolveRole(f.ctx, kNsA));
  ASSERT_TRUE(f.service.ResolveRole(f.ctx, kNsB));
  EXPECT_EQ(f.caller.calls[kNsA], 3);
  EXPECT_EQ(f.caller.calls[kNsB], 2);
}

// The policy through the service: what each role the relay reports may do.
TEST(RoleServiceTest, DecisionsFollowThePolicy) {
  // The field capabilities is the size of the role's whole set, whatever the operation. The field
  // own decides between the two contributor cases, which have the same role and operation.
  struct Case {
    const char* role;
    const char* operation;
    bool own;
    std::string want;  // empty: allowed
    size_t capabilities;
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
    SCOPED_TRACE(std::string(c.role) + " " + c.operation);
    Fixture f;
    f.caller.answers[kNsA] = {.Role = c.role, .Found = true};
    const base::Error err = f.service.AuthorizeArtifact(f.ctx, kNsA, c.operation, c.own);
    EXPECT_EQ(err.Message(), c.want);
    // A refusal must be recognisable as ErrForbidden, not only by its text.
    if (err) {
      EXPECT_TRUE(base::Is(err, rbac::ErrForbidden));
    }
    // Authorize takes no ownership flag, so edit_artifact is compared through AuthorizeArtifact
    // alone.
    if (std::string_view(c.operation) != "edit_artifact") {
      EXPECT_EQ(f.service.Authorize(f.ctx, kNsA, c.operation).Message(), c.want);
    }
    auto caps = f.service.Capabilities(f.ctx, kNsA);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->size(), c.capabilities);
    EXPECT_EQ(f.caller.calls[kNsA], 1);
  }
}

}  // namespace
}  // namespace torvelin::trustsvc
