#pragma once
// Test support: exchangers of authority endorsements in the test's own process. RoundExchanger
// keeps one round as a relay does (its first proposal is the round's, endorsements count for that
// proposal only, a signer's later one replaces its earlier one); Disconnected answers as the
// runner does without a plug-in; SigningExchanger stands for authorities that have all endorsed;
// Hanging never answers until the call's context ends.

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/mutex.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/renewal.h"
#include "internal/remote/trust/drivers/relay.h"

namespace torvelin::remote::trust::drivers {

using Params = proto::RemoteExchangeAuthorityEndorsementsV1Params;
using Answer = proto::RemoteExchangeAuthorityEndorsementsV1Result;

inline const base::Error ErrTestReconnecting = base::NewError("daemon: remote plugin reconnecting");

class RoundExchanger final : public AuthorityEndorsementExchanger {
 public:
  std::vector<Params> Sent;
  // Changes the n-th answer (1 for the first) before it is returned.
  std::function<void(Answer&, int call)> Damage;

  base::Result<Answer> ExchangeAuthorityEndorsementsV1(const base::Context&,
                                                       const Params& p) override {
    Sent.push_back(p);
    if (!started_) {
      started_ = true;
      proposal_ = p.Proposal;
      expires_ = p.ExpiresAtUnix;
    }
    if (p.Proposal == proposal_) {
      for (const auto& e : p.Endorsements) {
        auto same = std::find_if(endorsements_.begin(), endorsements_.end(),
                                 [&](const auto& x) { return x.SignerKeyID == e.SignerKeyID; });
        if (same != endorsements_.end()) {
          *same = e;
        } else {
          endorsements_.push_back(e);
        }
      }
    }
    Answer a;
    a.Proposal = proposal_;
    a.ProposalDigest = base::Sha256Sum(proposal_.value_or(std::vector<uint8_t>{}));
    a.ExpiresAtUnix = expires_;
    a.Endorsements = endorsements_;
    if (Damage) Damage(a, static_cast<int>(Sent.size()));
    return a;
  }

  // The round's endorsements, as the relay holds them.
  template <class Endorsement = proto::RemoteAuthorityEndorsementV1>
  std::vector<Endorsement> Endorsements() const {
    std::vector<Endorsement> out;
    for (const auto& e : endorsements_) out.push_back(Endorsement{e.SignerKeyID, e.Signature});
    return out;
  }

 private:
  bool started_ = false;
  proto::ByteString proposal_;
  int64_t expires_ = 0;
  std::vector<proto::RemoteAuthorityEndorsementV1> endorsements_;
};

// A relay round whose other authorities have all endorsed: every answer carries the proposal it
// was sent and, beside the sent endorsements, those of signers over current.
class SigningExchanger final : public AuthorityEndorsementExchanger {
 public:
  SigningExchanger(identity::VerifiedRoster current,
                   std::vector<const identity::TestDevice*> signers)
      : current_(std::move(current)), signers_(std::move(signers)) {}
  // The roster the next round renews.
  void Reset(identity::VerifiedRoster current) { current_ = std::move(current); }
  int Calls = 0;

  base::Result<Answer> ExchangeAuthorityEndorsementsV1(const base::Context&,
                                                       const Params& p) override {
    ++Calls;
    TV_ASSIGN_OR_RETURN(const identity::RosterManifestUnsignedV1 proposal,
                        identity::DecodeCanonicalRosterUnsigned(*p.Proposal));
    Answer a;
    a.Proposal = p.Proposal;
    a.ProposalDigest = base::Sha256Sum(*p.Proposal);
    a.ExpiresAtUnix = p.ExpiresAtUnix;
    a.Endorsements = p.Endorsements;
    for (const identity::TestDevice* d : signers_) {
      TV_ASSIGN_OR_RETURN(
          const identity::RosterFreshnessEndorsementV1 e,
          identity::SignFreshnessRenewal(d->Signing.Span(), current_, proposal, d->SigningKeyID));
      a.Endorsements.push_back({e.SignerKeyID, e.Signature});
    }
    return a;
  }

 private:
  identity::VerifiedRoster current_;
  std::vector<const identity::TestDevice*> signers_;
};

class Disconnected final : public AuthorityEndorsementExchanger {
 public:
  int Calls = 0;
  base::Result<Answer> ExchangeAuthorityEndorsementsV1(const base::Context&,
                                                       const Params&) override {
    ++Calls;
    return std::unexpected(ErrTestReconnecting);
  }
};

class Hanging final : public AuthorityEndorsementExchanger {
 public:
  std::atomic<int> Returned{0};

  base::Result<Answer> ExchangeAuthorityEndorsementsV1(const base::Context& ctx,
                                                       const Params&) override {
    {
      base::MutexLock lock(mu_);
      ++entered_;
      cv_.NotifyAll();
    }
    base::Mutex wait_mu;
    base::CondVar done;
    bool over = false;
    const base::DoneCallback on_done = ctx.OnDone([&] {
      base::MutexLock lock(wait_mu);
      over = true;
      done.NotifyAll();
    });
    {
      base::MutexLock lock(wait_mu);
      while (!over) done.Wait(lock);
    }
    ++Returned;
    return std::unexpected(ctx.Err());
  }
  // Blocks until a call waits.
  void WaitEntered() {
    base::MutexLock lock(mu_);
    while (entered_ == 0) cv_.Wait(lock);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int entered_ TV_GUARDED_BY(mu_) = 0;
};

}  // namespace torvelin::remote::trust::drivers
