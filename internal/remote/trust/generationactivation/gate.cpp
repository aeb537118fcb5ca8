/*
 * Settles whether a scope may pass by narrowing down in order: the root, the scope's directory,
 * the type of the state file, its contents, and last whom the pending attestation is for. The
 * order matters, since each step relies on what the one before it established.
 */
#include "internal/remote/trust/generationactivation/gate.h"

#include "internal/base/paths.h"
#include "internal/base/uuid.h"
#include "internal/platform/node.h"
#include "internal/remote/trust/generationactivation/state.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::trust::generationactivation {

namespace {

base::Error Refused(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(ErrInvalidLocalState), reason);
}

}  // namespace

base::Error PendingGate::Check(std::string_view scope) const {
  auto abs = base::filepath::Abs(IdentityRoot);
  // A relative root stays relative under Clean and so differs from its absolute form; accepting it
  // would tie the answer to the working directory.
  if (IdentityRoot.empty() || !abs || *abs != base::filepath::Clean(IdentityRoot)) {
    return Refused("invalid identity root");
  }
  std::string dir;
  if (scope == securityepoch::kAccountScopeDir) {
    dir = base::filepath::Join({*abs, securityepoch::kAccountScopeDir});
  } else if (base::IsCanonicalUUIDv7(scope)) {
    dir = base::filepath::Join({*abs, securityepoch::kNamespacesDir, scope});
  } else {
    // The scope becomes a path element, so text such as "../x" must not get past this point.
    return Refused("invalid activation scope");
  }
  const std::string path = base::filepath::Join({dir, kStateFileName});
  // Lstat does not follow a symbolic link, so a link in place of the file is refused below.
  auto info = platform::Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return {};
    return Refused("activation state is not a regular file");
  }
  if (!info->IsRegular()) return Refused("activation state is not a regular file");

  auto state = FileStateStore{path}.Load();
  if (!state) {
    return base::Errorf("{}: load activation state",
                        base::W(base::Join({ErrInvalidLocalState, state.error()})));
  }
  if (!state->Pending) return {};
  auto attestation = DecodeCanonical(state->Pending->AttestationBlob);
  const std::string_view want_namespace =
      scope == securityepoch::kAccountScopeDir ? std::string_view() : scope;
  if (attestation && attestation->Attestation.NamespaceID == want_namespace &&
      state->Pending->BindingDigest != state->ActivatedBindingDigest) {
    return ErrUnresolvedPendingActivation;
  }
  return Refused("pending activation is not uniquely scope-bound");
}

}  // namespace torvelin::remote::trust::generationactivation
