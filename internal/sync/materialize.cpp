// Conversation materialisation: rendered documents and native sessions written from the head of
// one branch, and the timer that turns a burst of changes to a large conversation into one write
// per target.

#include <sys/stat.h>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/sync/writer.h"

namespace torvelin::syncd {

namespace {

std::string ConversationKey(const std::string& artifact_id, const std::string& branch) {
  return artifact_id + '\0' + ruleBranchName(branch);
}

}  // namespace

std::function<void()> Writer::LockConversationMaterialize(const std::string& artifact_id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(convMaterializeMu_);
    auto& slot = convMaterializeLocks_[artifact_id];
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
    auto n = cfg_.Store->EventLogSize(tcf::KindConversation, art.ArtifactID);
    return n && *n > kLargeConversationBytes;
  }
  return false;
}

bool Writer::JoinPendingLargeMaterialize(const std::string& key, const LargeAdd& add) {
  std::lock_guard lock(largeMaterializeMu_);
  auto it = largeMaterializePending_.find(key);
  if (it == largeMaterializePending_.end()) return false;
  add(it->second);
  // A timer that already fired leaves the entry to its flush, which takes it under this mutex
  // and so writes the plan just added.
  if (it->second.timer && it->second.timer->Stop()) {
    it->second.timer =
        clock_->AfterFunc(kLargeMaterializeDelay, [this, key] { FlushLargeMaterialize(key); });
  }
  return true;
}

void Writer::ScheduleLargeMaterialize(const std::string& key, const LargeAdd& add) {
  std::lock_guard lock(largeMaterializeMu_);
  auto [it, fresh] = largeMaterializePending_.try_emplace(key);
  if (fresh) {
    it->second.timer =
        clock_->AfterFunc(kLargeMaterializeDelay, [this, key] { FlushLargeMaterialize(key); });
  }
  add(it->second);
}

size_t Writer::PendingLargeMaterializations() {
  std::lock_guard lock(largeMaterializeMu_);
  return largeMaterializePending_.size();
}

void Writer::FlushLargeMaterialize(const std::string& key) {
  // Runs as the timer's call: the work goes to a background task of the engine, which closing
  // waits for; a timer that fires while the engine closes does nothing.
  if (!core_.BeginBackground()) return;
  auto run = [this, key] {
    PendingLargeMaterialize entry;
    {
      std::lock_guard lock(largeMaterializeMu_);
      auto it = largeMaterializePending_.find(key);
      if (it == largeMaterializePending_.end()) {
        core_.EndBackground();
        return;
      }
      entry = std::move(it->second);
      largeMaterializePending_.erase(it);
      // The handle of the timer that called us is kept until the engine closes.
      if (entry.timer) firedLargeTimers_.push_back(std::move(entry.timer));
    }
    std::string artifact_id, branch, source;
    if (!entry.docs.empty()) {
      const auto& d = entry.docs.begin()->second;
      artifact_id = d.art.ArtifactID, branch = d.branch, source = d.sourceAgent;
    } else if (!entry.sessions.empty()) {
      const auto& s = entry.sessions.begin()->second;
      artifact_id = s.art.ArtifactID, branch = s.branch, source = s.sourceAgent;
    }
    if (!artifact_id.empty()) {
      auto unlock = LockConversationMaterialize(artifact_id);
      auto head = conversationHeadForBranch(*cfg_.Store, artifact_id, branch);
      if (!head) {
        notes_.RecordAdapterError(source, head.error());
      } else if (head->found) {
        for (const auto& [dest, d] : entry.docs) (void)WriteConversationDoc(d, head->head);
        for (const auto& [k, s] : entry.sessions) {
          if (WriteConversationSession(s, head->head) && cfg_.Deferred != nullptr) {
            cfg_.Deferred->Defer(
                {s.name, s.art.ArtifactID, s.sourceAgent, s.includePrimary, s.mirrorsOnly, true});
          }
        }
      }
      unlock();
    }
    core_.EndBackground();
  };
  if (tasks_.Spawn(run)) core_.EndBackground();
}

void Writer::ReleaseFiredTimers() {
  std::lock_guard lock(largeMaterializeMu_);
  firedLargeTimers_.clear();
}

void Writer::DeferPendingLargeOnClose() {
  std::map<std::string, PendingLargeMaterialize> pending;
  {
    std::lock_guard lock(largeMaterializeMu_);
    pending.swap(largeMaterializePending_);
  }
  for (auto& [key, entry] : pending) {
    if (entry.timer) entry.timer->Stop();
    // Held writes are not dropped: the deferred-write queue keeps them across the restart and
    // retries them (a document is re-planned by the retry's fan-out into its target).
    if (cfg_.Deferred == nullptr) continue;
    for (const auto& [k, s] : entry.sessions) {
      cfg_.Deferred->Defer(
          {s.name, s.art.ArtifactID, s.sourceAgent, s.includePrimary, s.mirrorsOnly, true});
    }
    for (const auto& [dest, d] : entry.docs) {
      cfg_.Deferred->Defer({d.target, d.art.ArtifactID, d.sourceAgent, false, false, false});
    }
  }
}

base::Error Writer::MaterializeConversationDoc(bool flushLarge, const ConvDocPlan& p) {
  const std::string key = ConversationKey(p.art.ArtifactID, p.branch);
  auto add = [&p](PendingLargeMaterialize& e) { e.docs[p.dest] = p; };
  if (!flushLarge) {
    if (JoinPendingLargeMaterialize(key, add)) return {};
    if (ConversationExceedsLargeThresholdBeforeReplay(p.art)) {
      ScheduleLargeMaterialize(key, add);
      return {};
    }
  }
  auto head = conversationHeadForBranch(*cfg_.Store, p.art.ArtifactID, p.branch);
  if (!head) {
    notes_.RecordAdapterError(p.sourceAgent, head.error());
    return head.error();
  }
  if (!head->found) return ErrInboundMaterializationIncomplete;
  if (!flushLarge && head->headPayloadBytes > kLargeConversationBytes) {
    ScheduleLargeMaterialize(key, add);
    return {};
  }
  return WriteConversationDoc(p, head->head);
}

base::Error Writer::MaterializeConversationSession(bool flushLarge, const ConvSessionPlan& p) {
  const std::string key = ConversationKey(p.art.ArtifactID, p.branch);
  const std::string plan_key = p.name + '\0' + ruleBranchName(p.branch);
  auto add = [&p, &plan_key](PendingLargeMaterialize& e) { e.sessions[plan_key] = p; };
  if (!flushLarge) {
    if (JoinPendingLargeMaterialize(key, add)) return {};
    if (ConversationExceedsLargeThresholdBeforeReplay(p.art)) {
      ScheduleLargeMaterialize(key, add);
      return {};
    }
  }
  auto unlock = LockConversationMaterialize(p.art.ArtifactID);
  base::Error err;
  auto head = conversationHeadForBranch(*cfg_.Store, p.art.ArtifactID, p.branch);
  if (!head) {
    notes_.RecordAdapterError(p.name, head.error());
    err = head.error();
  } else if (!head->found) {
    err = ErrInboundMaterializationIncomplete;
  } else if (!flushLarge && head->headPayloadBytes > kLargeConversationBytes) {
    ScheduleLargeMaterialize(key, add);
  } else {
    err = WriteConversationSession(p, head->head);
  }
  unlock();
  return err;
}

base::Error Writer::WriteConversationDoc(const ConvDocPlan& p, const tcf::Event& head) {
  if (cfg_.Docs == nullptr) return {};
  auto text = cfg_.Docs->Render(p.sourceAgent, p.art, head);
  if (!text) {
    notes_.RecordAdapterError(p.sourceAgent, text.error());
    return text.error();
  }
  uint64_t seq = guard_->Mark(p.dest);
  if (base::Error err = base::MkdirAll(base::filepath::Dir(p.dest), 0755)) {
    guard_->Unmark(p.dest, seq);
    notes_.RecordAdapterError(p.sourceAgent, err);
    return err;
  }
  if (base::Error err = atomicfile::WriteFile(p.dest, *text, 0644)) {
    notes_.RecordAdapterError(p.sourceAgent, err);
    return err;
  }
  return {};
}

base::Error Writer::DeclineConversation(const ConvSessionPlan& p, const std::string& path,
                                        const std::string& reason) {
  base::Error err = newConversationDeclineError(p.name, p.art.ArtifactID, p.branch, reason, path);
  if (cfg_.Events != nullptr) {
    using base::JsonValue;
    cfg_.Events->Publish(
        "conversation.materialize_deferred",
        JsonValue::Object({{"artifact_id", JsonValue::String(p.art.ArtifactID)},
                           {"agent", JsonValue::String(p.name)},
                           {"branch", JsonValue::String(p.branch)},
                           {"path", JsonValue::String(RedactHome(path))},
                           {"reason", JsonValue::String(reason)},
                           {"retry_class", JsonValue::String(conversationRetryClass(reason))}}));
  }
  return err;
}

void Writer::RecordWrittenSession(adapter::Adapter& target, const std::string& path) {
  auto* reporter = adapter::Extension<adapter::ConversationSessionWriteReporter>(target);
  if (scanCache_ == nullptr || reporter == nullptr) return;
  auto w = reporter->LastSessionWrite(path);
  if (!w) return;
  // The file after the write holds nothing the store lacks only when what was there before had
  // been taken in at exactly that size and time: rows an agent wrote that were never imported
  // must still be read.
  if (!w->Created && scanCache_->entry(path) != scanFP{w->SizeBefore, w->ModNanoBefore}) return;
  scanCache_->recordFingerprint(path, scanFP{w->Size, w->ModNano});
}

base::Error Writer::WriteConversationSession(const ConvSessionPlan& p, const tcf::Event& head) {
  std::string planned;
  sessionWriteWitness before;
  uint64_t seq = 0;
  bool marked = false;
  const bool has_planner =
      adapter::Extension<adapter::ConversationSessionPathTarget>(*p.st) != nullptr ||
      adapter::Extension<adapter::ConversationSessionPathDeclineReporter>(*p.st) != nullptr;
  if (has_planner) {
    auto plan = planConversationSessionPath(*p.st, p.art, head, p.sourceAgent);
    if (!plan) {
      notes_.RecordAdapterError(p.name, plan.error());
      return plan.error();
    }
    if (!plan->OK) {
      if (!plan->Path.empty()) return DeclineConversation(p, plan->Path, plan->Reason);
      return {};
    }
    if (!plan->Path.empty()) {
      planned = plan->Path;
      if (fingerprints_.DestChangedUnderUs(planned)) return DeclineConversation(p, planned, "race");
      before = witnessSessionFile(planned);
      seq = guard_->Mark(planned);
      marked = true;
    }
  }
  auto withdraw_if_untouched = [&] {
    if (marked && witnessSessionFile(planned) == before) guard_->Unmark(planned, seq);
  };
  auto wrote = materializeConversationSessionInto(*p.st, p.art, head, p.sourceAgent);
  if (!wrote) {
    withdraw_if_untouched();
    notes_.RecordAdapterError(p.name, wrote.error());
    return wrote.error();
  }
  if (wrote->OK) {
    if (marked && planned != wrote->Path) withdraw_if_untouched();
    if (!wrote->Path.empty()) {
      guard_->Mark(wrote->Path);
      fingerprints_.RecordDestHash(wrote->Path);
      RecordWrittenSession(*p.st, wrote->Path);
    }
    notes_.RecordAdapterSuccess(p.name);
    return {};
  }
  withdraw_if_untouched();
  const std::string& path = !wrote->Path.empty() ? wrote->Path : planned;
  if (!path.empty()) return DeclineConversation(p, path, wrote->Reason);
  return {};
}

}  // namespace torvelin::syncd
