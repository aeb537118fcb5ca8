/*
 * Decides permissions by scanning two small tables: the operation gives its lowest role, and both
 * roles become ranks that are compared. Authorize holds that rule, and CanArtifact and
 * Capabilities go through it, so a table change reaches both.
 */
#include "internal/rbac/policy.h"

#include <array>
#include <utility>

#include "internal/base/text.h"

namespace torvelin::rbac {

namespace {

// Ranks start at 1, leaving 0 free for a name outside the ladder.
constexpr std::array<std::pair<std::string_view, int>, 5> kLadder = {{
    {kRoleReader, 1},
    {kRoleContributor, 2},
    {kRoleEditor, 3},
    {kRoleAdmin, 4},
    {kRoleOwner, 5},
}};

// In canonical order, each with its lowest role.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kOperations = {{
    {kOpRead, kRoleReader},
    {kOpMaterialize, kRoleReader},
    {kOpForkConversation, kRoleReader},
    {kOpCreateArtifact, kRoleContributor},
    {kOpEditArtifact, kRoleContributor},
    {kOpDeleteArtifact, kRoleEditor},
    {kOpAddMember, kRoleAdmin},
    {kOpRemoveMember, kRoleAdmin},
    {kOpChangeMemberRole, kRoleAdmin},
    {kOpSetNamespacePolicy, kRoleAdmin},
    {kOpDeleteNamespace, kRoleOwner},
}};

// The rank of role, 0 outside the ladder.
int Rank(std::string_view role) {
  for (const auto& [name, rank] : kLadder) {
    if (name == role) return rank;
  }
  return 0;
}

}  // namespace

base::Error Authorize(std::string_view role, std::string_view operation) {
  for (const auto& [op, lowest] : kOperations) {
    if (op != operation) continue;
    const int rank = Rank(role);
    // An editor deleting an artifact passes with 3 >= 3, a contributor fails with 2. The zero test
    // keeps an unknown role out even if a row's lowest role had no rank, when 0 >= 0 would pass.
    if (rank != 0 && rank >= Rank(lowest)) return {};
    break;
  }
  return base::Errorf("{}: role {} may not perform {}", base::W(ErrForbidden), base::Quote(role),
                      base::Quote(operation));
}

base::Error CanArtifact(std::string_view role, std::string_view operation, bool own) {
  // Must come before Authorize, which would let the contributor through with 2 >= 2.
  if (operation == kOpEditArtifact && role == kRoleContributor && !own) {
    return base::Errorf("{}: contributor may only edit its own artifacts", base::W(ErrForbidden));
  }
  return Authorize(role, operation);
}

std::vector<Operation> Capabilities(std::string_view role) {
  std::vector<Operation> out;
  for (const auto& [op, lowest] : kOperations) {
    // Ownership is not considered, so a contributor's list includes edit_artifact although
    // CanArtifact can still refuse it.
    if (!Authorize(role, op)) out.emplace_back(op);
  }
  return out;
}

base::Result<Role> ParseRole(std::string_view text) {
  if (Rank(text) == 0) {
    return std::unexpected(base::Errorf("{}: {}", base::W(ErrUnknownRole), base::Quote(text)));
  }
  return Role(text);
}

}  // namespace torvelin::rbac
