/*
 * Runs the service against an in-process relay double, with real chain files in a temporary
 * directory. A Node stands for one device and wires its service to doubles for runner, publisher,
 * recipient cache and identity; nodes built on the same Relay see each other's plans, which is how
 * a submission on one device reaches another. The tests call SubmitPlan and RunPass directly
 * instead of Run, so no ticker is involved and each pass happens exactly where a test asks for it.
 * Results are read back from the chain on disk, the captured log and the doubles' counters.
 */
#include "internal/remote/trust/devicetransition/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/remote/trust/devicetransition/installer_test_util.h"
#include "internal/remote/trust/devicetransition/journal.h"
#include "internal/remote/trust/devicetransition/plan_object.h"

namespace torvelin::remote::trust::devicetransition {
namespace {

namespace fs = std::filesystem;
using keyrotation::Issued;
using keyrotation::IssuedRotation;

constexpr char kOtherNamespace[] = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c2e";
// Issued once and kept for the whole process, so tests can hold pointers to it and get the same
// plan bytes on every call.
const IssuedRotation& OtherIssued() {
  static const IssuedRotation kR = keyrotation::IssueRotation("mixed", 0, kOtherNamespace);
  return kR;
}

std::vector<uint8_t> Blob(const IssuedRotation& r) {
  return {r.PlanJSON.begin(), r.PlanJSON.end()};
}

// A device's runner: the double's relay model answering in process.
class RelayRemote final : public TransitionRemote {
 public:
  RelayRemote(fakeremote::Relay& relay, std::string device)
      : relay_(relay), device_(std::move(device)), barrier_(relay, device_) {}

  std::atomic<bool> Paired{true};
  // Called by BuildInstaller, hence with the service's mutex held; a hook that blocks here keeps
  // the whole pass waiting. It is not atomic, so set or clear it only while no pass is running.
  std::function<void()> OnDeviceID;  // run inside CurrentDeviceID

  std::string CurrentDeviceID() override {
    if (OnDeviceID) OnDeviceID();
    return Paired ? device_ : "";
  }
  // Parameters and result go through JSON as they would between processes, so a field that does
  // not survive encoding shows up in these tests.
  base::Result<proto::RemoteGetDeviceTransitionPlansResult> GetDeviceTransitionPlans(
      const base::Context&, const proto::RemoteGetDeviceTransitionPlansParams& p) override {
    TV_ASSIGN_OR_RETURN(const std::string params, base::EncodeJson(p));
    TV_ASSIGN_OR_RETURN(
        const std::string out,
        relay_.Handle(device_, proto::kRemoteGetDeviceTransitionPlans.Name, params));
    proto::RemoteGetDeviceTransitionPlansResult r;
    TV_TRY(base::DecodeJson(out, &r));
    return r;
  }
  base::Error SubmitDeviceTransitionPlan(
      const base::Context&, const proto::RemoteSubmitDeviceTransitionPlanParams& p) override {
    TV_ASSIGN_OR_RETURN_ERR(const std::string params, base::EncodeJson(p));
    auto out = relay_.Handle(device_, proto::kRemoteSubmitDeviceTransitionPlan.Name, params);
    return out ? base::Error() : out.error();
  }
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochActivate(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& p) override {
    return barrier_.SecurityEpochActivate(ctx, p);
  }
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochCommit(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& p) override {
    return barrier_.SecurityEpochCommit(ctx, p);
  }
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochPrepare(
      const base::Context& ctx, const proto::RemoteSecurityEpochPrepareParams& p) override {
    return barrier_.SecurityEpochPrepare(ctx, p);
  }
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochStatus(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& p) override {
    return barrier_.SecurityEpochStatus(ctx, p);
  }

 private:
  fakeremote::Relay& relay_;
  std::string device_;
  // Declared after device_ because the constructor moves its argument into device_ and then builds
  // the barrier from that member; in the other order the barrier would read a string not yet
  // constructed.
  RelayBarrier barrier_;
};

// The publisher's cutover as the outbox will keep it: a malformed epoch is refused, and the purge
// needs the exact rescan obligation of its epoch first.
class CutoverPublisher final : public SecurityCutoverPublisher {
 public:
  std::map<std::string, securityepoch::SecurityEpoch> Dirty;
  int Purges = 0;
  base::Error RequireSecurityCutover(std::string_view scope,
                                     const securityepoch::SecurityEpoch& target) override {
    // ValidateEpoch returns an error, so a true value here means a malformed epoch.
    if (securityepoch::ValidateEpoch(target)) {
      return base::NewError("remote rescan: invalid security cutover");
    }
    Dirty[std::string(scope)] = target;
    return {};
  }
  base::Result<int64_t> PurgeSecurityScope(std::string_view scope,
                                           const securityepoch::SecurityEpoch& target) override {
    const auto it = Dirty.find(std::string(scope));
    // The purge must name the very epoch last given to RequireSecurityCutover for this scope. An
    // installer that purged first, or for another epoch, would get an error, so a successful
    // install also proves the order of the two calls.
    if (it == Dirty.end() || it->second != target) {
      return std::unexpected(
          base::NewError("outbox: exact security rescan obligation required before purge"));
    }
    // Counts accepted purges, one for each installed plan in these tests; the returned number of
    // removed entries is always 0.
    ++Purges;
    return 0;
  }
};

class Recipients final : public RecipientCache {
 public:
  int Invalidated = 0;
  void InvalidateAll() override { ++Invalidated; }
};

class Identity final : public remote::trust::generationactivation::ExistingIdentitySource {
 public:
  explicit Identity(const Bytes32& wrap) { id_.WrapPrivate = crypto::X25519Private(wrap); }
  base::Result<keys::DeviceIdentity> LoadExisting() override { return id_; }

 private:
  keys::DeviceIdentity id_;
};

// One device: its identity root with the given scopes, its runner and its service.
struct Node {
  // The service keeps pointers to its sibling members, so a Node must stay where it was built.
  // Service is declared last and therefore destroyed before what it points to. The device must be
  // one the issuer knows, since at() throws for an unknown key.
  Node(const std::string& root, fakeremote::Relay& relay, const std::string& device,
       std::vector<const IssuedRotation*> scopes)
      : Root(root),
        Remote(relay, device),
        DeviceIdentity(Issued().WrapPrivate.at(device)),
        Security(root) {
    for (const IssuedRotation* r : scopes) SeedScope(root, *r, PlanOf(*r));
    Service.IdentityRoot = root;
    Service.Runner = &Remote;
    Service.Identity = &DeviceIdentity;
    Service.Security = &Security;
    Service.Publisher = &Publisher;
    Service.Recipients = &CachedRecipients;
    Service.Logger = &Logs;
    Service.Clock = &Clock;
  }
  // Opens the chain afresh, so it sees what was written to disk and not a state cached by the
  // service. On failure it gives the error text, which then appears in the failed comparison.
  std::string Head(const IssuedRotation& r) {
    identity::ChainStore chain(Root + "/namespaces/" + PlanOf(r).NamespaceID + "/chain.cbor",
                               &Clock);
    auto head = chain.Head();
    return head ? std::to_string(head->Manifest.Manifest.Epoch) : head.error().Message();
  }

  std::string Root;
  // Set to the issuer's time, so roster checks do not depend on the day the tests run.
  base::FakeClock Clock{base::Time::Unix(keyrotation::kIssuerNow, 0)};
  RelayRemote Remote;
  Identity DeviceIdentity;
  securityepoch::Coordinator Security;
  CutoverPublisher Publisher;
  Recipients CachedRecipients;
  base::CapturingLogger Logs;
  DeviceTransitionService Service;
};

struct Relay {
  testing::TempDir Tmp;
  // Tmp is declared first because the model takes its path from it. Tests declare the Relay before
  // their nodes, which hold references to the model and so must be destroyed earlier.
  fakeremote::Relay RelayModel{Tmp.Join("relay")};
  Relay() { fs::create_directories(Tmp.Join("relay")); }
};

// Both devices start at epoch 1. A moves to 2 by submitting; B stays at 1 until its own pass
// fetches the plan, which shows that installation on B comes from polling alone.
TEST(Service, OneDeviceSubmitsAndAnotherFetchesAndInstalls) {
  Relay r;
  Node a(r.Tmp.Join("a"), r.RelayModel, "dev-a", {&Issued()});
  Node b(r.Tmp.Join("b"), r.RelayModel, "dev-b", {&Issued()});
  const base::Error err = a.Service.SubmitPlan(base::Background(), Blob(Issued()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a.Head(Issued()), "2");
  EXPECT_EQ(a.Publisher.Purges, 1);
  EXPECT_EQ(a.CachedRecipients.Invalidated, 1);
  // Submitting it again relays it again and finds it installed.
  ASSERT_FALSE(a.Service.SubmitPlan(base::Background(), Blob(Issued())));

  EXPECT_EQ(b.Head(Issued()), "1");
  b.Service.RunPass(base::Background());
  EXPECT_EQ(b.Head(Issued()), "2");
  EXPECT_TRUE(b.Logs.Find("remote: device transition pending").empty());
  EXPECT_FALSE(fs::exists(b.Root + "/namespaces/" + PlanOf(Issued()).NamespaceID + "/" +
                          std::string(securityepoch::kTransitionJournalName)));
  auto state = r.RelayModel.Snapshot();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->SecurityEpochs["dev-b\n" + PlanOf(Issued()).NamespaceID].Phase, "active");
}

TEST(Service, ANamespaceWithAConflictingJournalDoesNotStopAnother) {
  Relay r;
  Node a(r.Tmp.Join("a"), r.RelayModel, "dev-a", {&Issued(), &OtherIssued()});
  Node b(r.Tmp.Join("b"), r.RelayModel, "dev-b", {&Issued(), &OtherIssued()});
  ASSERT_FALSE(a.Service.SubmitPlan(base::Background(), Blob(Issued())));
  ASSERT_FALSE(a.Service.SubmitPlan(base::Background(), Blob(OtherIssued())));
  // B's first namespace holds a journal of another plan of that scope.
  PlanV1 other = PlanOf(Issued());
  // One second's difference is enough to make this another plan for the same namespace, in
  // conflict with the one the relay holds.
  other.AuthorizedAtUnix += 1;
  JournalStateV1 j{.Version = 1, .Phase = std::string(kPhaseStaged), .Plan = other};
  const std::string journal = b.Root + "/namespaces/" + other.NamespaceID + "/" +
                              std::string(securityepoch::kTransitionJournalName);
  testing::WriteFileOrDie(journal, *EncodeJournal(j));
  ::chmod(journal.c_str(), 0600);

  b.Service.RunPass(base::Background());
  EXPECT_EQ(b.Head(Issued()), "1");
  EXPECT_EQ(b.Head(OtherIssued()), "2");
  // One entry only: neither the other namespace nor the service as a whole reports an error, so
  // the failure stayed within its scope.
  const auto pending = b.Logs.Find("remote: device transition pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(*pending[0].Attr("scope")->Get<std::string>(), other.NamespaceID);
  b.Service.RunPass(base::Background());
  EXPECT_EQ(b.Logs.Find("remote: device transition pending").size(), 1u);  // logged once
}

TEST(Service, AnUnpairedDeviceIsLoggedOnceUntilItPairs) {
  Relay r;
  Node a(r.Tmp.Join("a"), r.RelayModel, "dev-a", {&Issued()});
  a.Remote.Paired = false;
  a.Service.RunPass(base::Background());
  // The second pass fails with the same text, which Record does not log again.
  a.Service.RunPass(base::Background());
  const auto pending = a.Logs.Find("remote: device transition pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(*pending[0].Attr("err")->Get<std::string>(),
            "device transition: paired device identity unavailable");
  // A submission returns the error straight to its caller and does not go through Record, so the
  // log is unaffected.
  EXPECT_TRUE(base::Is(a.Service.SubmitPlan(base::Background(), Blob(Issued())),
                       ErrPairedIdentityUnavailable));
  a.Remote.Paired = true;
  a.Service.RunPass(base::Background());
  EXPECT_EQ(a.Logs.Find("remote: device transition recovery restored").size(), 1u);
}

TEST(Service, ASubmissionWaitsForARunningPassNoLongerThanItsContext) {
  Relay r;
  Node a(r.Tmp.Join("a"), r.RelayModel, "dev-a", {&Issued()});
  std::atomic<bool> inside{false}, release{false};
  // Holds the pass inside BuildInstaller. Once inside is true the pass is known to own the mutex,
  // so the submission below cannot win the lock by chance.
  a.Remote.OnDeviceID = [&] {
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::thread pass([&] { a.Service.RunPass(base::Background()); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [ctx, cancel] =
      base::WithTimeout(base::Background(), base::RealClock(), std::chrono::milliseconds(100));
  const base::Error err = a.Service.SubmitPlan(ctx, Blob(Issued()));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  cancel();
  // The pass must be released before the join, or the join would wait forever. The hook is cleared
  // only after it, when no other thread can be calling it.
  release = true;
  pass.join();
  a.Remote.OnDeviceID = nullptr;
  // Succeeds only if the submission that timed out left the mutex alone and the finished pass gave
  // it back.
  ASSERT_FALSE(a.Service.SubmitPlan(base::Background(), Blob(Issued())));
}

TEST(Service, AScopeFortyPlansBehindCatchesUpThirtyTwoPerPass) {
  // Issued here only: 40 plans take the issuer a few seconds.
  const keyrotation::IssuedChain chain = keyrotation::IssueChain(40);
  std::vector<PlanV1> plans;
  for (const std::string& json : chain.PlanJSON) {
    auto plan = DecodePlan(std::vector<uint8_t>(json.begin(), json.end()));
    ASSERT_TRUE(plan) << plan.error().Message();
    plans.push_back(*plan);
  }
  Relay r;
  // Published straight to the relay model in chain order, so no service has installed any of them
  // before B's first pass.
  for (size_t k = 0; k < plans.size(); ++k) {
    const std::vector<uint8_t> blob(chain.PlanJSON[k].begin(), chain.PlanJSON[k].end());
    const proto::RemoteSubmitDeviceTransitionPlanParams params{
        .Object = TransitionPlanObject(blob, plans[k])};
    auto published = r.RelayModel.Handle("dev-a", proto::kRemoteSubmitDeviceTransitionPlan.Name,
                                         *base::EncodeJson(params));
    ASSERT_TRUE(published) << k << ": " << published.error().Message();
  }
  // Created without scopes because the chain has its own anchor and genesis, which the next call
  // seeds; B then stands at epoch 1.
  Node b(r.Tmp.Join("b"), r.RelayModel, "dev-b", {});
  SeedScope(b.Root, chain.Fields, chain.Anchor, chain.Genesis, plans.front());
  const std::string ns = plans.front().NamespaceID;
  const auto head = [&] {
    identity::ChainStore store(b.Root + "/namespaces/" + ns + "/chain.cbor", &b.Clock);
    auto h = store.Head();
    return h ? std::to_string(h->Manifest.Manifest.Epoch) : h.error().Message();
  };
  const auto key_version = [&] {
    auto state = b.Security.CurrentForRecovery(ns);
    return state ? std::to_string(state->KeyVersion) : state.error().Message();
  };

  // 32 installs take the head from 1 to 33, and the pass ends at the bound although 8 plans are
  // still waiting.
  b.Service.RunPass(base::Background());
  EXPECT_EQ(head(), "33");
  const auto pending = b.Logs.Find("remote: device transition pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(*pending[0].Attr("scope")->Get<std::string>(), ns);
  EXPECT_EQ(*pending[0].Attr("err")->Get<std::string>(),
            "device transition: catch-up bound reached");

  // The remaining 8 installs lead from 33 to 41, and the ninth request gets an empty page. That
  // clears the scope's error, hence the single recovery entry; 32 + 8 gives the 40 purges.
  b.Service.RunPass(base::Background());
  EXPECT_EQ(head(), "41");
  EXPECT_EQ(key_version(), "41");
  EXPECT_EQ(b.Publisher.Purges, 40);
  ASSERT_EQ(b.Logs.Find("remote: device transition recovery restored").size(), 1u);

  // With nothing left to fetch, a further pass installs nothing, purges nothing and logs nothing
  // new.
  b.Service.RunPass(base::Background());
  EXPECT_EQ(head(), "41");
  EXPECT_EQ(b.Publisher.Purges, 40);
  EXPECT_EQ(b.Logs.Find("remote: device transition pending").size(), 1u);
}

TEST(PlanObject, TheRelayObjectOfAPlanChecksBackAndAlteredOnesAreRefused) {
  const PlanV1 plan = PlanOf(Issued());
  const std::vector<uint8_t> blob = Blob(Issued());
  const proto::RemoteOpaqueSignedObject o = TransitionPlanObject(blob, plan);
  // The 1 is the epoch the receiver already has, so the object has to carry the step from 1 to 2;
  // the sequence case below alters exactly that number.
  auto back = ValidateTransitionPlanObject(plan.NamespaceID, 1, o);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, plan);
  struct Case {
    std::string Name;
    std::function<void(proto::RemoteOpaqueSignedObject&)> Change;
    base::Error Want;
  };
  const std::vector<Case> cases = {
      {"proof", [](auto& x) { x.ProofBlob = std::vector<uint8_t>{1}; },
       ErrInvalidRemotePlanMetadata},
      {"sequence", [](auto& x) { x.Sequence = 3; }, ErrInvalidRemotePlanMetadata},
      {"hash", [](auto& x) { x.Hash[0] ^= 1; }, ErrInvalidRemotePlanMetadata},
      {"kind", [](auto& x) { x.Kind = "roster"; }, ErrInvalidRemotePlanMetadata},
      {"previous", [](auto& x) { x.PreviousHash[0] ^= 1; }, ErrRemotePlanBindingMismatch},
      {"other namespace",
       [](auto& x) {
         // The hash is computed again for the exchanged blob. Without that the object would
         // already fail as a hash mismatch, and the namespace check would not be what refuses it.
         x.Blob = Blob(OtherIssued());
         x.Hash = base::Sha256Sum(*x.Blob);
       },
       ErrRemotePlanBindingMismatch},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one alteration does not carry over into the next.
    proto::RemoteOpaqueSignedObject changed = o;
    c.Change(changed);
    auto got = ValidateTransitionPlanObject(plan.NamespaceID, 1, changed);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_TRUE(base::Is(got.error(), c.Want)) << c.Name << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace torvelin::remote::trust::devicetransition
