/*
 * Turns the relay's role answers into permission decisions. RoleTransport asks the relay and
 * parses the role text; RoleService puts its cache in front of a transport. Capabilities,
 * Authorize and AuthorizeArtifact start from RoleService::ResolveRole and hand the role to the
 * rbac policy, so a decision can rest on a cached role until the entry expires or is erased.
 */
#include "internal/remote/trust/services/role_service.h"

#include <utility>

namespace torvelin::remote::trust::services {

base::Result<rbac::Role> RoleTransport::ResolveRole(const base::Context& ctx,
                                                    const std::string& namespace_id) {
  TV_ASSIGN_OR_RETURN(plugin::proto::RemoteGetNamespaceRoleResult got,
                      caller_->GetNamespaceRole(ctx, {.NamespaceID = namespace_id}));
  // Tested before the parse: an empty role text would otherwise be refused as an unknown role,
  // which RoleService does not cache, instead of as no membership, which it does.
  if (!got.Found) return std::unexpected(rbac::ErrNoMembership);
  return rbac::ParseRole(got.Role);
}

RoleService::RoleService(std::shared_ptr<rbac::Transport> transport,
                         std::function<rbac::Identity()> identity_fn, base::Logger* logger,
                         base::Duration ttl, base::Clock* clock)
    : transport_(std::move(transport)),
      identity_fn_(std::move(identity_fn)),
      logger_(logger),
      ttl_(ttl),
      clock_(clock) {}

base::Result<rbac::Role> RoleService::ResolveRole(const base::Context& ctx,
                                                  const std::string& namespace_id) {
  // Pairing is asked on every call and ahead of the cache, so a device that loses its pairing gets
  // no role from an entry still in date. A missing identity function counts as not paired.
  if (!identity_fn_ || !identity_fn_().Paired()) return std::unexpected(rbac::ErrNoMembership);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(namespace_id);
    if (it != cache_.end() && clock_->Now().Before(it->second.ExpiresAt)) {
      if (it->second.NoMember) return std::unexpected(rbac::ErrNoMembership);
      return it->second.Role;
    }
  }
  base::Result<rbac::Role> got = transport_->ResolveRole(ctx, namespace_id);
  if (got) {
    std::lock_guard lock(mu_);
    // The clock is read again after the answer, so the time spent waiting for the relay does not
    // shorten the entry's life.
    cache_[namespace_id] = Entry{*got, false, clock_->Now().Add(ttl_)};
    return got;
  }
  // A wrapped no-membership error matches too, but the bare one is returned, so a fresh answer and
  // a cached one look the same to callers.
  if (base::Is(got.error(), rbac::ErrNoMembership)) {
    std::lock_guard lock(mu_);
    cache_[namespace_id] = Entry{{}, true, clock_->Now().Add(ttl_)};
    return std::unexpected(rbac::ErrNoMembership);
  }
  if (logger_ != nullptr) {
    logger_->Warn("rbac: resolve role failed", {{"namespace", namespace_id}, {"err", got.error()}});
  }
  return got;
}

base::Result<std::vector<rbac::Operation>> RoleService::Capabilities(
    const base::Context& ctx, const std::string& namespace_id) {
  base::Result<rbac::Role> role = ResolveRole(ctx, namespace_id);
  if (!role) {
    // Other failures go on to the caller, who can so tell a device without rights from a role that
    // could not be resolved.
    if (base::Is(role.error(), rbac::ErrNoMembership)) return std::vector<rbac::Operation>{};
    return std::unexpected(role.error());
  }
  return rbac::Capabilities(*role);
}

base::Error RoleService::Authorize(const base::Context& ctx, const std::string& namespace_id,
                                   const std::string& operation) {
  TV_ASSIGN_OR_RETURN_ERR(const rbac::Role role, ResolveRole(ctx, namespace_id));
  return rbac::Authorize(role, operation);
}

base::Error RoleService::AuthorizeArtifact(const base::Context& ctx,
                                           const std::string& namespace_id,
                                           const std::string& operation, bool own) {
  TV_ASSIGN_OR_RETURN_ERR(const rbac::Role role, ResolveRole(ctx, namespace_id));
  return rbac::CanArtifact(role, operation, own);
}

void RoleService::Invalidate(const std::string& namespace_id) {
  std::lock_guard lock(mu_);
  cache_.erase(namespace_id);
}

void RoleService::InvalidateAll() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

}  // namespace torvelin::remote::trust::services
