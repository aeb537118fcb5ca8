// Conversation materialisation: rendered documents and native sessions written from the head of
// one branch, and the timer that turns a burst of changes to a large conversation into one write
// per target.

#include <sys/stat.h>

#include <algorithm>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/sync/writer.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_stream.h"

namespace torvelin::syncd {

namespace {

std::string ConversationKey(const std::string& artifact_id, const std::string& branch) {
  return artifact_id + '\0' + RuleBranchName(branch);
}

}  // namespace

std::function<void()> Writer::LockConversationMaterialize(const std::string& artifact_id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(conv_materialize_mu_);
    auto& slot = conv_materialize_locks_[artifact_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}

bool Writer::ConversationExceedsLargeThresholdBeforeReplay(const tcf::Artifact& art) {
  if (cfg_.Store == nullptr) return false;
  if (!art.SourcePath.empty()) {
    struct stat st{};
    if (::stat(art.SourcePath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return st.st_size > kLargeConversationBytes;
  }
  if (!art.RemoteOriginDeviceID.empty()) {
    auto n = cfg_.Store->EventLogSize(tcf::kKindConversation, art.ArtifactID);
    return n && *n > kLargeConversationBytes;
  }
  return false;
}

bool Writer::JoinPendingLargeMaterialize(const std::string& key, const LargeAdd& add) {
  std::lock_guard lock(large_materialize_mu_);
  auto it = large_materialize_pending_.find(key);
  if (it == large_materialize_pending_.end()) return false;
  add(it->second);
  // A timer that already fired leaves the entry to its flush, which takes it under this mutex
  // and so writes the plan just added.
  if (it->second.Timer && it->second.Timer->Stop()) {
    it->second.Timer =
        clock_->AfterFunc(kLargeMaterializeDelay, [this, key] { FlushLargeMaterialize(key); });
  }
  return true;
}

void Writer::ScheduleLargeMaterialize(const std::string& key, const LargeAdd& add) {
  std::lock_guard lock(large_materialize_mu_);
  auto [it, fresh] = large_materialize_pending_.try_emplace(key);
  if (fresh) {
    it->second.Timer =
        clock_->AfterFunc(kLargeMaterializeDelay, [this, key] { FlushLargeMaterialize(key); });
  }
  add(it->second);
}

size_t Writer::PendingLargeMaterializations() {
  std::lock_guard lock(large_materialize_mu_);
  return large_materialize_pending_.size();
}

void Writer::FlushLargeMaterialize(const std::string& key) {
  // Runs as the timer's call: the work goes to a background task of the engine, which closing
  // waits for; a timer that fires while the engine closes does nothing.
  if (!core_.BeginBackground()) return;
  auto run = [this, key] {
    PendingLargeMaterialize entry;
    {
      std::lock_guard lock(large_materialize_mu_);
      auto it = large_materialize_pending_.find(key);
      if (it == large_materialize_pending_.end()) {
        core_.EndBackground();
        return;
      }
      entry = std::move(it->second);
      large_materialize_pending_.erase(it);
      // The handle of the timer that called us is kept until the engine closes.
      if (entry.Timer) fired_large_timers_.push_back(std::move(entry.Timer));
    }
    std::string artifact_id, branch, source;
    if (!entry.Docs.empty()) {
      const auto& d = entry.Docs.begin()->second;
      artifact_id = d.Art.ArtifactID, branch = d.Branch, source = d.SourceAgent;
    } else if (!entry.Sessions.empty()) {
      const auto& s = entry.Sessions.begin()->second;
      artifact_id = s.Art.ArtifactID, branch = s.Branch, source = s.SourceAgent;
    }
    const base::Time began = clock_->Now();
    if (!artifact_id.empty()) {
      // One held write at a time: the folds of two long conversations are not held at once.
      std::lock_guard one_at_a_time(large_write_mu_);
      auto unlock = LockConversationMaterialize(artifact_id);
      const std::optional<ScanFP> log_before = ConversationLogStamp(*cfg_.Store, artifact_id);
      const size_t sessions = entry.Sessions.size();
      auto defer_failed = [this](const ConvSessionPlan& s, const base::Error& err) {
        if (err && cfg_.Deferred != nullptr) {
          cfg_.Deferred->Defer(
              {s.Name, s.Art.ArtifactID, s.SourceAgent, s.IncludePrimary, s.MirrorsOnly, true});
        }
      };
      // Sessions whose last write the log only added deltas to take them without a fold, then
      // the targets that write from the state's line; the fold serves the rest.
      std::erase_if(entry.Sessions, [&](const auto& plan) {
        std::optional<base::Error> wrote = WriteSessionBehindItsWrite(plan.second, log_before);
        if (wrote) defer_failed(plan.second, *wrote);
        return wrote.has_value();
      });
      WriteHeldSessionsFromState(entry, artifact_id, branch, log_before, defer_failed);
      if (!entry.Docs.empty() || !entry.Sessions.empty()) {
        auto head = ConversationHeadForBranch(*cfg_.Store, artifact_id, branch);
        if (!head) {
          notes_.RecordAdapterError(source, head.error());
        } else if (head->Found) {
          for (const auto& [dest, d] : entry.Docs) (void)WriteConversationDoc(d, head->Head);
          for (const auto& [k, s] : entry.Sessions) {
            defer_failed(s, WriteConversationSession(s, head->Head, log_before));
          }
        }
      }
      unlock();
      // Its writes done and none held again meanwhile, the long conversation's fold goes: kept,
      // it would stay in memory while the conversation is quiet (the next held write folds it).
      bool held_again = false;
      {
        std::lock_guard lock(large_materialize_mu_);
        held_again = large_materialize_pending_.contains(key);
      }
      if (!held_again) tcf::ReleaseLongConversationFold(*cfg_.Store, artifact_id);
      if (cfg_.Logger != nullptr) {
        cfg_.Logger->Info("held large conversation written",
                          {{"artifact", artifact_id},
                           {"sessions", static_cast<int64_t>(sessions)},
                           {"documents", static_cast<int64_t>(entry.Docs.size())},
                           {"took", clock_->Now().Sub(began)}});
      }
    }
    core_.EndBackground();
  };
  if (tasks_.Spawn(run)) core_.EndBackground();
}

void Writer::ReleaseFiredTimers() {
  std::lock_guard lock(large_materialize_mu_);
  fired_large_timers_.clear();
}

void Writer::DeferPendingLargeOnClose() {
  std::map<std::string, PendingLargeMaterialize> pending;
  {
    std::lock_guard lock(large_materialize_mu_);
    pending.swap(large_materialize_pending_);
  }
  for (auto& [key, entry] : pending) {
    if (entry.Timer) entry.Timer->Stop();
    // Held writes are not dropped: the deferred-write queue keeps them across the restart and
    // retries them (a document is re-planned by the retry's fan-out into its target).
    if (cfg_.Deferred == nullptr) continue;
    for (const auto& [k, s] : entry.Sessions) {
      cfg_.Deferred->Defer(
          {s.Name, s.Art.ArtifactID, s.SourceAgent, s.IncludePrimary, s.MirrorsOnly, true});
    }
    for (const auto& [dest, d] : entry.Docs) {
      cfg_.Deferred->Defer({d.Target, d.Art.ArtifactID, d.SourceAgent, false, false, false});
    }
  }
}

base::Error Writer::MaterializeConversationDoc(bool flush_large, const ConvDocPlan& p) {
  const std::string key = ConversationKey(p.Art.ArtifactID, p.Branch);
  auto add = [&p](PendingLargeMaterialize& e) { e.Docs[p.Dest] = p; };
  if (!flush_large) {
    if (JoinPendingLargeMaterialize(key, add)) return {};
    if (ConversationExceedsLargeThresholdBeforeReplay(p.Art)) {
      ScheduleLargeMaterialize(key, add);
      return {};
    }
  }
  auto head = ConversationHeadForBranch(*cfg_.Store, p.Art.ArtifactID, p.Branch);
  if (!head) {
    notes_.RecordAdapterError(p.SourceAgent, head.error());
    return head.error();
  }
  if (!head->Found) return ErrInboundMaterializationIncomplete;
  if (!flush_large && head->HeadPayloadBytes > kLargeConversationBytes) {
    ScheduleLargeMaterialize(key, add);
    return {};
  }
  return WriteConversationDoc(p, head->Head);
}

base::Error Writer::MaterializeConversationSession(bool flush_large, const ConvSessionPlan& p) {
  const std::string key = ConversationKey(p.Art.ArtifactID, p.Branch);
  const std::string plan_key = p.Name + '\0' + RuleBranchName(p.Branch);
  auto add = [&p, &plan_key](PendingLargeMaterialize& e) { e.Sessions[plan_key] = p; };
  if (!flush_large) {
    if (JoinPendingLargeMaterialize(key, add)) return {};
    if (ConversationExceedsLargeThresholdBeforeReplay(p.Art)) {
      ScheduleLargeMaterialize(key, add);
      return {};
    }
  }
  auto unlock = LockConversationMaterialize(p.Art.ArtifactID);
  base::Error err;
  const std::optional<ScanFP> log_before = ConversationLogStamp(*cfg_.Store, p.Art.ArtifactID);
  // A long conversation written now rather than held (a held write the deferred-write queue
  // retries after a restart, a forced backfill) takes the held write's roads without a fold too.
  if (flush_large) {
    const auto log_size = cfg_.Store->EventLogSize(tcf::kKindConversation, p.Art.ArtifactID);
    if (ConversationExceedsLargeThresholdBeforeReplay(p.Art) ||
        (log_size && *log_size > kLargeConversationBytes)) {
      if (std::optional<base::Error> wrote = WriteSessionWithoutFold(p, log_before)) {
        unlock();
        return *wrote;
      }
    }
  }
  auto head = ConversationHeadForBranch(*cfg_.Store, p.Art.ArtifactID, p.Branch);
  if (!head) {
    notes_.RecordAdapterError(p.Name, head.error());
    err = head.error();
  } else if (!head->Found) {
    err = ErrInboundMaterializationIncomplete;
  } else if (!flush_large && head->HeadPayloadBytes > kLargeConversationBytes) {
    ScheduleLargeMaterialize(key, add);
  } else {
    err = WriteConversationSession(p, head->Head, log_before);
  }
  unlock();
  return err;
}

base::Error Writer::WriteConversationDoc(const ConvDocPlan& p, const tcf::Event& head) {
  if (cfg_.Docs == nullptr) return {};
  auto text = cfg_.Docs->Render(p.SourceAgent, p.Art, head);
  if (!text) {
    notes_.RecordAdapterError(p.SourceAgent, text.error());
    return text.error();
  }
  uint64_t seq = guard_->Mark(p.Dest);
  if (base::Error err = base::MkdirAll(base::filepath::Dir(p.Dest), 0755)) {
    guard_->Unmark(p.Dest, seq);
    notes_.RecordAdapterError(p.SourceAgent, err);
    return err;
  }
  if (base::Error err = atomicfile::WriteFile(p.Dest, *text, 0644)) {
    notes_.RecordAdapterError(p.SourceAgent, err);
    return err;
  }
  return {};
}

base::Error Writer::DeclineConversation(const ConvSessionPlan& p, const std::string& path,
                                        const std::string& reason) {
  base::Error err = NewConversationDeclineError(p.Name, p.Art.ArtifactID, p.Branch, reason, path);
  if (cfg_.Events != nullptr) {
    using base::JsonValue;
    cfg_.Events->Publish(
        "conversation.materialize_deferred",
        JsonValue::Object({{"artifact_id", JsonValue::String(p.Art.ArtifactID)},
                           {"agent", JsonValue::String(p.Name)},
                           {"branch", JsonValue::String(p.Branch)},
                           {"path", JsonValue::String(RedactHome(path))},
                           {"reason", JsonValue::String(reason)},
                           {"retry_class", JsonValue::String(ConversationRetryClass(reason))}}));
  }
  return err;
}

bool Writer::TargetSessionInStep(const std::string& agent, const tcf::Artifact& art,
                                 const std::string& branch, const std::optional<ScanFP>& log) {
  if (scan_cache_ == nullptr || !log) return false;
  auto in_step =
      scan_cache_->SessionInStepOf(SessionInStepKey(agent, art.ArtifactID, RuleBranchName(branch)));
  return in_step && in_step->Log == *log && FingerprintPath(in_step->Path) == in_step->File;
}

void Writer::RecordWrittenSession(adapter::Adapter& target, const std::string& path,
                                  const ConvSessionPlan& p, const std::optional<ScanFP>& log_before,
                                  const std::optional<ScanFP>& file_before) {
  auto* reporter = adapter::Extension<adapter::ConversationSessionWriteReporter>(target);
  if (scan_cache_ == nullptr) return;
  const std::string key = SessionInStepKey(p.Name, p.Art.ArtifactID, RuleBranchName(p.Branch));
  auto w = reporter != nullptr ? reporter->LastSessionWrite(path) : std::nullopt;
  if (!w) {
    // Nothing written, and nobody changed the file while the target looked at it: the same
    // head and the same file would again give nothing to write.
    if (log_before && file_before && FingerprintPath(path) == *file_before) {
      scan_cache_->RecordSessionInStep(key, SessionInStep{path, *file_before, *log_before});
    } else {
      scan_cache_->ForgetSessionInStep(key);
    }
    return;
  }
  if (log_before) {
    scan_cache_->RecordSessionInStep(key,
                                     SessionInStep{path, ScanFP{w->Size, w->ModNano}, *log_before});
  } else {
    scan_cache_->ForgetSessionInStep(key);
  }
  // The file after the write holds nothing the store lacks only when what was there before had
  // been taken in at exactly that size and time: rows an agent wrote that were never imported
  // must still be read.
  if (!w->Created && scan_cache_->Entry(path) != ScanFP{w->SizeBefore, w->ModNanoBefore}) return;
  scan_cache_->RecordFingerprint(path, ScanFP{w->Size, w->ModNano});
}

void Writer::WriteHeldSessionsFromState(
    PendingLargeMaterialize& entry, const std::string& artifact_id, const std::string& branch,
    const std::optional<ScanFP>& log_before,
    const std::function<void(const ConvSessionPlan&, const base::Error&)>& done) {
  // A document waiting for the same conversation needs the fold anyway. A fold at hand is not
  // used: a cold one (a whole import primed it) goes at the next release, and writing from it
  // would hold the thread's turns and rows beside it.
  const auto target_of = [](const ConvSessionPlan& s) {
    return adapter::Extension<adapter::ConversationSessionStreamTarget>(*s.St);
  };
  if (!entry.Docs.empty() || RuleBranchName(branch) != "main" ||
      std::none_of(entry.Sessions.begin(), entry.Sessions.end(),
                   [&](const auto& kv) { return target_of(kv.second) != nullptr; })) {
    return;
  }
  auto state = tcf::LongConversationState::Open(*cfg_.Store, artifact_id, kStreamedStateMinBytes);
  if (!state || !*state) return;
  const tcf::LongConversationState& long_state = **state;
  const tcf::Event& head = long_state.Head();
  const adapter::ConversationEventPass events =
      [&long_state](const std::function<base::Error(tcf::ConversationEvent&&)>& each) {
        return long_state.ForEachEvent(each);
      };
  std::erase_if(entry.Sessions, [&](const auto& kv) {
    const ConvSessionPlan& p = kv.second;
    auto* target = target_of(p);
    if (target == nullptr) return false;
    const std::string origin = core_.ConversationOriginAgent(p.Art, p.SourceAgent);
    SessionWriteRoad road;
    road.Plan = [&]() -> base::Result<std::optional<adapter::SessionAnswer>> {
      TV_ASSIGN_OR_RETURN(std::optional<std::string> path,
                          target->StreamedConversationSessionPath(p.Art, head));
      if (!path) return std::nullopt;
      return adapter::SessionAnswer{*path, true, ""};
    };
    road.Write = [&] {
      return target->MaterializeConversationSessionStreamed(p.Art, head, origin, events);
    };
    std::optional<base::Error> wrote = WriteConversationSessionBy(p, road, log_before);
    if (wrote) done(p, *wrote);
    return wrote.has_value();
  });
}

base::Error Writer::WriteConversationSession(const ConvSessionPlan& p, const tcf::Event& head,
                                             const std::optional<ScanFP>& log_before) {
  const std::string origin = core_.ConversationOriginAgent(p.Art, p.SourceAgent);
  SessionWriteRoad road;
  if (adapter::Extension<adapter::ConversationSessionPathTarget>(*p.St) != nullptr ||
      adapter::Extension<adapter::ConversationSessionPathDeclineReporter>(*p.St) != nullptr) {
    road.Plan = [&]() -> base::Result<std::optional<adapter::SessionAnswer>> {
      return PlanConversationSessionPath(*p.St, p.Art, head, origin);
    };
  }
  road.Write = [&]() -> base::Result<std::optional<adapter::SessionAnswer>> {
    return MaterializeConversationSessionInto(*p.St, p.Art, head, origin);
  };
  return *WriteConversationSessionBy(p, road, log_before);
}

std::optional<base::Error> Writer::WriteConversationSessionBy(
    const ConvSessionPlan& p, const SessionWriteRoad& road,
    const std::optional<ScanFP>& log_before) {
  std::string planned;
  SessionWriteWitness before;
  std::optional<ScanFP> file_before;
  uint64_t seq = 0;
  bool marked = false;
  if (road.Plan) {
    auto answer = road.Plan();
    if (!answer) {
      notes_.RecordAdapterError(p.Name, answer.error());
      return answer.error();
    }
    if (!*answer) return std::nullopt;
    const adapter::SessionAnswer* plan = &**answer;
    if (!plan->OK) {
      if (!plan->Path.empty()) return DeclineConversation(p, plan->Path, plan->Reason);
      return base::Error{};
    }
    if (!plan->Path.empty()) {
      planned = plan->Path;
      if (fingerprints_.DestChangedUnderUs(planned)) return DeclineConversation(p, planned, "race");
      before = WitnessSessionFile(planned);
      file_before = FingerprintPath(planned);
      seq = guard_->Mark(planned);
      marked = true;
    }
  }
  auto withdraw_if_untouched = [&] {
    if (marked && WitnessSessionFile(planned) == before) guard_->Unmark(planned, seq);
  };
  auto written = road.Write();
  if (!written) {
    withdraw_if_untouched();
    notes_.RecordAdapterError(p.Name, written.error());
    return written.error();
  }
  if (!*written) {
    withdraw_if_untouched();
    return std::nullopt;
  }
  const adapter::SessionAnswer* wrote = &**written;
  if (wrote->OK) {
    if (marked && planned != wrote->Path) withdraw_if_untouched();
    if (!wrote->Path.empty()) {
      guard_->Mark(wrote->Path);
      fingerprints_.RecordDestHash(wrote->Path);
      RecordWrittenSession(*p.St, wrote->Path, p, log_before,
                           wrote->Path == planned ? file_before : std::nullopt);
    }
    notes_.RecordAdapterSuccess(p.Name);
    return base::Error{};
  }
  withdraw_if_untouched();
  const std::string& path = !wrote->Path.empty() ? wrote->Path : planned;
  if (!path.empty()) return DeclineConversation(p, path, wrote->Reason);
  return base::Error{};
}

std::optional<base::Error> Writer::WriteSessionBehindItsWrite(
    const ConvSessionPlan& p, const std::optional<ScanFP>& log_before) {
  auto* target = adapter::Extension<adapter::ConversationSessionTailTarget>(*p.St);
  if (target == nullptr || RuleBranchName(p.Branch) != "main") return std::nullopt;
  const std::string origin = core_.ConversationOriginAgent(p.Art, p.SourceAgent);
  std::optional<adapter::SessionBehindWrite> at;
  std::optional<tcf::ConversationDeltas> deltas;
  std::optional<tcf::LongConversationState> state;
  SessionWriteRoad road;
  road.Plan = [&]() -> base::Result<std::optional<adapter::SessionAnswer>> {
    at = target->ConversationSessionBehindWrite(p.Art, "main");
    if (!at || fingerprints_.DestChangedUnderUs(at->Path)) return std::nullopt;
    deltas = tcf::ConversationDeltasAfter(*cfg_.Store, p.Art.ArtifactID, at->StoreHead);
    if (!deltas) {
      // A log that ends in a long full state (a title change, an import that gave the whole
      // list again): its turns come from passes over the state's line, which the target checks
      // against the turns its write left.
      auto opened =
          tcf::LongConversationState::Open(*cfg_.Store, p.Art.ArtifactID, kStreamedStateMinBytes);
      if (!opened || !*opened) return std::nullopt;
      state = std::move(**opened);
    }
    return adapter::SessionAnswer{at->Path, true, ""};
  };
  road.Write = [&]() -> base::Result<std::optional<adapter::SessionAnswer>> {
    if (deltas) {
      return target->AppendConversationSessionTurns(p.Art, deltas->Head, *at, deltas->Deltas,
                                                    origin);
    }
    const adapter::ConversationEventPass events =
        [&](const std::function<base::Error(tcf::ConversationEvent&&)>& each) {
          return state->ForEachEvent(each);
        };
    return target->AppendConversationSessionStateTurns(p.Art, state->Head(), *at, events, origin);
  };
  return WriteConversationSessionBy(p, road, log_before);
}

std::optional<base::Error> Writer::WriteSessionWithoutFold(
    const ConvSessionPlan& p, const std::optional<ScanFP>& log_before) {
  if (auto wrote = WriteSessionBehindItsWrite(p, log_before)) return wrote;
  PendingLargeMaterialize one;
  one.Sessions.emplace(p.Name, p);
  std::optional<base::Error> out;
  WriteHeldSessionsFromState(one, p.Art.ArtifactID, p.Branch, log_before,
                             [&out](const ConvSessionPlan&, const base::Error& err) { out = err; });
  return out;
}

}  // namespace torvelin::syncd
