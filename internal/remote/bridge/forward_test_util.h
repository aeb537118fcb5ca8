#pragma once
// Test support (tests and benchmarks; never the program): the engine's side of forwarding with
// replaceable providers, and providers answering from an in-memory account (envelope testutil):
// its verified roster and security barrier, the sender's keys, the account's devices.

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/remote/bridge/forward.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::bridge::testutil {

// The roster snapshot of each scope type ("account", "namespace"), or a failure.
class FakeRosters : public VerifiedRosterProvider {
 public:
  // A set failure wins over a stored snapshot, and a scope type never set is an error too. The
  // scope's ID is ignored, so two namespaces get the same snapshot.
  base::Result<RosterSnapshot> Current(const base::Context&, const std::string& scope_type,
                                       const std::string&) override {
    // Counted before the lock and before the outcome is known, so failed calls count as well.
    ++Calls;
    base::MutexLock lock(mu_);
    if (err_) return std::unexpected(err_);
    auto it = snapshots_.find(scope_type);
    if (it == snapshots_.end()) return std::unexpected(base::NewError("roster: unknown scope"));
    return it->second;
  }
  void Set(const std::string& scope_type, RosterSnapshot s) {
    base::MutexLock lock(mu_);
    snapshots_[scope_type] = std::move(s);
  }
  // The failure lasts until it is replaced: Set does not lift it, but passing an empty base::Error
  // does.
  void Fail(base::Error e) {
    base::MutexLock lock(mu_);
    err_ = std::move(e);
  }
  std::atomic<int> Calls{0};

 private:
  base::Mutex mu_;
  std::map<std::string, RosterSnapshot> snapshots_ TV_GUARDED_BY(mu_);
  base::Error err_ TV_GUARDED_BY(mu_);
};

// The sender's keys, or a failure of Identity.
class FakeKeys : public DeviceKeyProvider {
 public:
  explicit FakeKeys(keys::DeviceIdentity id) : id_(std::move(id)) {}
  base::Result<std::vector<uint8_t>> Public() override {
    return std::vector<uint8_t>(id_.WrapPublic.begin(), id_.WrapPublic.end());
  }
  base::Result<crypto::X25519Private> Private() override { return id_.WrapPrivate; }
  // Fail touches this method alone; Public and Private go on answering while it is set.
  base::Result<keys::DeviceIdentity> Identity() override {
    if (Fail) return std::unexpected(base::NewError("keys: identity unavailable"));
    return id_;
  }
  std::atomic<bool> Fail{false};

 private:
  // Const after construction, which is why this class reads it without a mutex.
  const keys::DeviceIdentity id_;
};

// A fixed list of devices, or a failure; counts its calls.
class FakeResolver : public RecipientResolver {
 public:
  base::Result<std::vector<Recipient>> Recipients(const std::string&) override {
    ++Calls;
    base::MutexLock lock(mu_);
    if (err_) return std::unexpected(err_);
    return list_;
  }
  // Does nothing: the list changes through Set only, so there is no cached copy to drop.
  void InvalidateAll() override {}
  void Set(std::vector<Recipient> l) {
    base::MutexLock lock(mu_);
    list_ = std::move(l);
  }
  void Fail(base::Error e) {
    base::MutexLock lock(mu_);
    err_ = std::move(e);
  }
  std::atomic<int> Calls{0};

 private:
  base::Mutex mu_;
  std::vector<Recipient> list_ TV_GUARDED_BY(mu_);
  base::Error err_ TV_GUARDED_BY(mu_);
};

// The engine's side: providers replaceable at any time from any thread, records from the store.
class FakeForwardEngine : public ForwardEngine {
 public:
  explicit FakeForwardEngine(const tcf::Store* store) : store_(store) {}

  // The lock covers the pointer, not the object behind it. A caller may go on using the old
  // publisher after SetPublisher has replaced it, so a test must keep a replaced provider alive
  // until running calls are done. The same holds for the other provider getters, and each returns
  // null until its setter has run.
  RemoteEventPublisher* RemotePublisher() override {
    base::MutexLock lock(mu_);
    return publisher_;
  }
  RecipientResolver* Recipients() override {
    base::MutexLock lock(mu_);
    return resolver_;
  }
  VerifiedRosterProvider* VerifiedRosters() override {
    base::MutexLock lock(mu_);
    return rosters_;
  }
  DeviceKeyProvider* V2Identity() override {
    base::MutexLock lock(mu_);
    return identity_;
  }
  keyrotation::NamespaceKeyProvider* NamespaceKeys() override {
    base::MutexLock lock(mu_);
    return namespace_keys_;
  }
  std::string LocalDeviceID() override {
    base::MutexLock lock(mu_);
    return local_;
  }
  // Tries the kinds in the order of kAllKinds and returns the first record that reads. A read
  // error under one kind counts as absent there, so an unreadable record looks like a missing one.
  // No lock is taken, as store_ is set only in the constructor.
  std::optional<tcf::Artifact> FindArtifact(const std::string& artifact_id) override {
    for (std::string_view kind : tcf::kAllKinds) {
      if (auto a = store_->ReadArtifact(kind, artifact_id)) return *a;
    }
    return std::nullopt;
  }
  bool InUnresolvedConflict(const std::string& artifact_id) override {
    base::MutexLock lock(mu_);
    return conflicted_.contains(artifact_id);
  }
  // Everything is allowed until Exclude names its artifact ID; the two strings play no part.
  bool RemoteAllowed(const tcf::Artifact& a, const std::string&, const std::string&) override {
    base::MutexLock lock(mu_);
    return !excluded_.contains(a.ArtifactID);
  }
  bool ConversationExceedsLargeThreshold(const tcf::Artifact&) override { return Large.load(); }

  void SetPublisher(RemoteEventPublisher* p) {
    base::MutexLock lock(mu_);
    publisher_ = p;
  }
  void SetResolver(RecipientResolver* r) {
    base::MutexLock lock(mu_);
    resolver_ = r;
  }
  void SetRosters(VerifiedRosterProvider* r) {
    base::MutexLock lock(mu_);
    rosters_ = r;
  }
  void SetIdentity(DeviceKeyProvider* k) {
    base::MutexLock lock(mu_);
    identity_ = k;
  }
  void SetNamespaceKeys(keyrotation::NamespaceKeyProvider* k) {
    base::MutexLock lock(mu_);
    namespace_keys_ = k;
  }
  void SetLocalDeviceID(std::string id) {
    base::MutexLock lock(mu_);
    local_ = std::move(id);
  }
  // There is no way back: excluded_ and conflicted_ only grow, so a test that needs an ID cleared
  // builds a new engine.
  void Exclude(const std::string& id) {
    base::MutexLock lock(mu_);
    excluded_.insert(id);
  }
  void Conflict(const std::string& id) {
    base::MutexLock lock(mu_);
    conflicted_.insert(id);
  }
  std::atomic<bool> Large{false};

 private:
  const tcf::Store* store_;
  base::Mutex mu_;
  RemoteEventPublisher* publisher_ TV_GUARDED_BY(mu_) = nullptr;
  RecipientResolver* resolver_ TV_GUARDED_BY(mu_) = nullptr;
  VerifiedRosterProvider* rosters_ TV_GUARDED_BY(mu_) = nullptr;
  DeviceKeyProvider* identity_ TV_GUARDED_BY(mu_) = nullptr;
  keyrotation::NamespaceKeyProvider* namespace_keys_ TV_GUARDED_BY(mu_) = nullptr;
  std::string local_ TV_GUARDED_BY(mu_);
  std::set<std::string> excluded_ TV_GUARDED_BY(mu_);
  std::set<std::string> conflicted_ TV_GUARDED_BY(mu_);
};

// The snapshots of an account's scopes: the account in "recipient-wrap-v2" mode, the namespace
// under version 2 of its key (NamespaceKeyOf).
inline RosterSnapshot AccountSnapshot(const remote::wire::testutil::Account& a) {
  // Positional initialisation: the values must stay in the member order of RosterSnapshot.
  return RosterSnapshot{
      a.Roster, a.Barrier, a.TreeHead, std::string(securityepoch::kKeyModeRecipientWrapV2), 0, 5};
}
inline RosterSnapshot NamespaceSnapshot(const remote::wire::testutil::Account& a) {
  // Roster, barrier and tree head are shared with the account snapshot; only the key mode and key
  // version differ.
  RosterSnapshot s = AccountSnapshot(a);
  s.KeyMode = std::string(securityepoch::kKeyModeNamespaceKeyV1);
  s.KeyVersion = remote::wire::testutil::NamespaceKeyOf(a).Version;
  return s;
}

// Every device of the account with its wrap public key, in roster order.
inline std::vector<Recipient> AccountRecipients(const remote::wire::testutil::Account& a) {
  std::vector<Recipient> out;
  for (const std::string& id : a.DeviceIds) {
    Recipient r;
    r.DeviceID = id;
    r.PubKey = a.Device(id).WrapPublic;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace torvelin::remote::bridge::testutil
