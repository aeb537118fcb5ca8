#pragma once
// Which role this device holds in a namespace, asked of the relay and kept for a short time, and
// what that role may do there (the rbac policy). The service is the sync engine's write authoriser
// and the web API's source of roles; the daemon empties its cache when the relay signals a
// membership change.
//
// Per namespace a cache entry holds either a role or a no-membership answer and counts while the
// clock is strictly before its expiry (answer time + ttl). Expired entries are ignored and
// replaced by the next answer, never swept. Failures of the transport are never cached: the next
// call asks again. The mutex covers only a single read, write or replacement of the cache, never
// the transport or the identity function; two concurrent misses both ask the relay and the later
// answer wins.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/rbac/policy.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::remote::trust::services {

// The relay call "remote.get_namespace_role"; the remote runner offers it.
class RoleCaller {
 public:
  virtual ~RoleCaller() = default;
  virtual base::Result<plugin::proto::RemoteGetNamespaceRoleResult> GetNamespaceRole(
      const base::Context& ctx, const plugin::proto::RemoteGetNamespaceRoleParams& params) = 0;
};

// The role source over the relay: an unfound membership is rbac::ErrNoMembership, a role text
// that is not exactly one of the five names rbac::ErrUnknownRole wrapped with the quoted text, and
// the call's own failure (the runner's "daemon: remote plugin reconnecting" included) unchanged.
class RoleTransport : public rbac::Transport {
 public:
  explicit RoleTransport(RoleCaller* caller) : caller_(caller) {}
  base::Result<rbac::Role> ResolveRole(const base::Context& ctx,
                                       const std::string& namespace_id) override;

 private:
  RoleCaller* caller_;
};

class RoleService : public syncd::WriteAuthorizer {
 public:
  // identity_fn tells who this device is (an empty DeviceID: not paired); logger may be null.
  RoleService(std::shared_ptr<rbac::Transport> transport,
              std::function<rbac::Identity()> identity_fn, base::Logger* logger, base::Duration ttl,
              base::Clock* clock = &base::RealClock());

  // The device's role in the namespace: rbac::ErrNoMembership when the device is not paired
  // (nothing asked, nothing cached) or not a member (cached like a role); a transport failure
  // is logged as "rbac: resolve role failed" and returned unchanged.
  base::Result<rbac::Role> ResolveRole(const base::Context& ctx, const std::string& namespace_id);
  // The operations the device may perform there, in canonical order; empty without membership.
  base::Result<std::vector<rbac::Operation>> Capabilities(const base::Context& ctx,
                                                          const std::string& namespace_id);
  // The resolution's failure, else the policy's verdict for operation.
  [[nodiscard]] base::Error Authorize(const base::Context& ctx, const std::string& namespace_id,
                                      const std::string& operation) override;
  // As Authorize, with the rule that a contributor edits only its own artifacts.
  [[nodiscard]] base::Error AuthorizeArtifact(const base::Context& ctx,
                                              const std::string& namespace_id,
                                              const std::string& operation, bool own);

  void Invalidate(const std::string& namespace_id);
  void InvalidateAll();

 private:
  struct Entry {
    rbac::Role Role;  // empty for a no-membership answer
    bool NoMember = false;
    base::Time ExpiresAt;
  };

  std::shared_ptr<rbac::Transport> transport_;
  std::function<rbac::Identity()> identity_fn_;
  base::Logger* logger_;
  base::Duration ttl_;
  base::Clock* clock_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, Entry> cache_;
};

}  // namespace torvelin::remote::trust::services
