#pragma once
// The local policy of a namespace shared by a team: a fixed ladder of five roles, a fixed table
// from each operation to the lowest role that may perform it, and the checks built on them. The
// relay is the authority on who holds which role (Transport); this package only turns a role
// into permissions. A role or operation outside the tables is refused, never taken for a lower
// one. The tables are constants, so every function may run on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::rbac {

// "reader" < "contributor" < "editor" < "admin" < "owner"; a higher role includes every permission
// of the lower ones. Names are matched exactly (lower case).
using Role = std::string;
// One of the eleven operations below.
using Operation = std::string;

inline constexpr std::string_view kRoleReader = "reader";
inline constexpr std::string_view kRoleContributor = "contributor";
inline constexpr std::string_view kRoleEditor = "editor";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleOwner = "owner";

// The operations in their canonical order (the order Capabilities lists them in).
inline constexpr std::string_view kOpRead = "read";
inline constexpr std::string_view kOpMaterialize = "materialize";
inline constexpr std::string_view kOpForkConversation = "fork_conversation";
inline constexpr std::string_view kOpCreateArtifact = "create_artifact";
inline constexpr std::string_view kOpEditArtifact = "edit_artifact";
inline constexpr std::string_view kOpDeleteArtifact = "delete_artifact";
inline constexpr std::string_view kOpAddMember = "add_member";
inline constexpr std::string_view kOpRemoveMember = "remove_member";
inline constexpr std::string_view kOpChangeMemberRole = "change_member_role";
inline constexpr std::string_view kOpSetNamespacePolicy = "set_namespace_policy";
inline constexpr std::string_view kOpDeleteNamespace = "delete_namespace";

// The errors of the policy, tested by identity (also through wrapping).
inline const base::Error ErrForbidden = base::NewError("rbac: operation forbidden for role");
inline const base::Error ErrUnknownRole = base::NewError("rbac: unknown role");
inline const base::Error ErrNoMembership =
    base::NewError("rbac: caller holds no membership in namespace");

// This device as the relay knows it.
struct Identity {
  std::string DeviceID;
  std::string UserID;
  // Whether the device is paired: DeviceID is not empty (UserID is not consulted).
  bool Paired() const { return !DeviceID.empty(); }
};

// The source of roles. A device without membership in the namespace is reported with
// ErrNoMembership (bare or wrapped), any other failure with its own error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Role> ResolveRole(const base::Context& ctx,
                                         const std::string& namespace_id) = 0;
};

// Success when role's rank reaches the lowest role of operation; otherwise ErrForbidden wrapped
// as `rbac: operation forbidden for role: role "reader" may not perform "delete_artifact"` (an
// unknown role or operation included).
[[nodiscard]] base::Error Authorize(std::string_view role, std::string_view operation);

// Authorize, except that a contributor may edit only what it created: "edit_artifact" by a
// "contributor" with own false is ErrForbidden wrapped as "rbac: operation forbidden for role:
// contributor may only edit its own artifacts". own matters for no other operation.
[[nodiscard]] base::Error CanArtifact(std::string_view role, std::string_view operation, bool own);

// The operations role may perform, in canonical order; empty for a role outside the ladder.
std::vector<Operation> Capabilities(std::string_view role);

// text when it names a role exactly; otherwise ErrUnknownRole wrapped as `rbac: unknown role:
// "<text>"` (the text quoted with escapes).
base::Result<Role> ParseRole(std::string_view text);

}  // namespace torvelin::rbac
