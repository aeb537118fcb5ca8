/*
 * Checks the policy against roles, operations and messages written out as literals instead of the
 * header's constants, so a renamed string or a moved permission fails here. Authorize is run over
 * the full grid of roles and operations, and Capabilities is held to the same expectation. The
 * remaining tests fix the refusal texts, the ownership rule, role parsing and pairing.
 */
#include "internal/rbac/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvelin::rbac {
namespace {

// The order is part of the check: the table test treats an index below a role's count as allowed.
const std::vector<std::string> kAll = {"read",
                                       "materialize",
                                       "fork_conversation",
                                       "create_artifact",
                                       "edit_artifact",
                                       "delete_artifact",
                                       "add_member",
                                       "remove_member",
                                       "change_member_role",
                                       "set_namespace_policy",
                                       "delete_namespace"};

// The whole table: each role may perform exactly the first n operations of the canonical order.
TEST(PolicyTest, LadderAndOperationTable) {
  // The count is both the first refused index and the length of the capability list. For editor, 6
  // allows up to delete_artifact at index 5 and refuses add_member at index 6.
  struct Case {
    const char* Role;
    size_t Allowed;
  } cases[] = {{"reader", 3}, {"contributor", 5}, {"editor", 6}, {"admin", 10}, {"owner", 11},
               {"Editor", 0}, {"OWNER", 0},       {"", 0},       {"guest", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Role);
    for (size_t i = 0; i < kAll.size(); ++i) {
      SCOPED_TRACE(kAll[i]);
      const base::Error err = Authorize(c.Role, kAll[i]);
      if (i < c.Allowed) {
        EXPECT_FALSE(err) << err.Message();
      } else {
        ASSERT_TRUE(err);
        EXPECT_TRUE(base::Is(err, ErrForbidden));
      }
    }
    // Compares order as well as content; a count of 0 gives an empty range and so expects an empty
    // list.
    EXPECT_EQ(Capabilities(c.Role),
              std::vector<Operation>(kAll.begin(), kAll.begin() + static_cast<long>(c.Allowed)));
  }
}

TEST(PolicyTest, RefusalTexts) {
  struct Case {
    const char* Role;
    const char* Operation;
    const char* Want;
  } cases[] = {
      {"admin", "delete_namespace",
       "rbac: operation forbidden for role: role \"admin\" may not perform \"delete_namespace\""},
      {"reader", "delete_artifact",
       "rbac: operation forbidden for role: role \"reader\" may not perform \"delete_artifact\""},
      // An operation outside the table is forbidden to every role.
      {"owner", "rename_namespace",
       "rbac: operation forbidden for role: role \"owner\" may not perform \"rename_namespace\""},
      {"Editor", "read",
       "rbac: operation forbidden for role: role \"Editor\" may not perform \"read\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    const base::Error err = Authorize(c.Role, c.Operation);
    EXPECT_EQ(err.Message(), c.Want);
    EXPECT_TRUE(base::Is(err, ErrForbidden));
  }
}

// Ownership can take edit_artifact away from a contributor but grants nothing: own true leaves a
// reader's edit and a contributor's delete refused, with the text of the general check.
TEST(PolicyTest, ContributorEditsOnlyItsOwnArtifacts) {
  struct Case {
    const char* Role;
    const char* Operation;
    bool Own;
    const char* Want;  // "" for allowed
  } cases[] = {
      {"contributor", "edit_artifact", false,
       "rbac: operation forbidden for role: contributor may only edit its own artifacts"},
      {"contributor", "edit_artifact", true, ""},
      {"editor", "edit_artifact", false, ""},
      {"contributor", "create_artifact", false, ""},
      {"contributor", "delete_artifact", true,
       "rbac: operation forbidden for role: role \"contributor\" may not perform "
       "\"delete_artifact\""},
      {"reader", "edit_artifact", true,
       "rbac: operation forbidden for role: role \"reader\" may not perform \"edit_artifact\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Role) + " " + c.Operation);
    const base::Error err = CanArtifact(c.Role, c.Operation, c.Own);
    // A success has an empty message, so this line catches an unexpected refusal as well as an
    // unexpected permission.
    EXPECT_EQ(err.Message(), c.Want);
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrForbidden));
    }
  }
}

TEST(PolicyTest, ParseRoleAndPairing) {
  for (const char* role : {"reader", "contributor", "editor", "admin", "owner"}) {
    EXPECT_EQ(ParseRole(role), Role(role));
  }
  // Near misses: matching neither folds case nor trims a trailing space or newline.
  for (const char* bad : {"Owner", "owner ", "", "root\n"}) {
    SCOPED_TRACE(bad);
    auto got = ParseRole(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrUnknownRole));
  }
  // The line break must appear escaped, as a backslash and an n, which keeps the message on one
  // line.
  EXPECT_EQ(ParseRole("root\n").error().Message(), "rbac: unknown role: \"root\\n\"");
  EXPECT_FALSE((Identity{"", "user-1"}.Paired()));
  EXPECT_TRUE((Identity{"dev-1", ""}.Paired()));
}

}  // namespace
}  // namespace torvelin::rbac
