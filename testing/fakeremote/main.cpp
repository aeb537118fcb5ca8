// fakeremote: a remote plug-in double for tests. It speaks the plug-in wire protocol on its
// standard input and output, answers "initialize" and every method of the remote plug-in from the
// relay model of relay.h, kept in the folder named by TORVELIN_FAKEREMOTE_RELAY (shared by the
// doubles of several devices), and pushes to the daemon:
//   - the events other devices published to the namespaces this device subscribes to (on a
//     durable stream its own too, at their places, as the daemon's cursor passes them), one
//     delivery per event, as TORVELIN_FAKEREMOTE_DELIVERY says: "durable" (the default;
//     "remote.inbound_v2" with its place on the stream), "plain" (inbound_v2 without it),
//     "legacy" ("remote.inbound") or "none". An event counts as delivered once the daemon answers
//     with every outcome "accepted"; anything else is delivered again by the next launch. A
//     durable delivery accepted with finalize evidence leaves the relay an obligation of its
//     stream (kept in the relay across the device's runs): the double asks the daemon to finalise
//     it ("remote.inbound_finalize_v1"; a request not answered "accepted" is asked again 100 ms
//     later, the wait doubling up to 2 s), pushes nothing more on that stream until an accepting
//     answer clears it, and proposes it at negotiation when the daemon offers none;
//   - notifications the relay queued for this device (namespace key broadcasts, checkpoint
//     requests) and "remote.conn_state" after initialize;
//   - scripted frames: every file put into <relay>/push/<device id>/ (written elsewhere and
//     renamed in) is written out verbatim, in name order, and removed. Answers the daemon writes
//     to pushed requests the double did not make itself are appended to
//     <relay>/answers/<device id>.jsonl;
//   - with TORVELIN_FAKEREMOTE_FLOOD=count:bytes[:window], count plain deliveries of one event
//     whose envelope is bytes long, at most window (default 8) unanswered at a time.
// Endorsement exchange rounds are shared by the devices of the relay: the first proposal of a
// round is its proposal, and endorsements count only when sent with it (a signer's later one
// replaces its earlier one); rounds never expire.
// Fault switches, TORVELIN_FAKEREMOTE_FAULTS, comma-separated:
//   shuffle           answer the calls read together in random order
//   text-ids          before each answer, send it with its id as text and with an unknown id
//   noise             before each answer, send a line that is not JSON
//   abi=V             answer initialize with abi_version V
//   error=METHOD      answer METHOD with an error response
//   overlong=METHOD   answer METHOD with a line of more than 64 MiB
//   hang=METHOD       on METHOD push "remote.enumerate_hint" with reason "fakeremote: hung"
//                     (so a test knows the call is in), then stop reading and answering for good
//                     (other pushes go on)
//   exit=METHOD       on METHOD write half an answer and exit with status 3
//   drop=METHOD       read METHOD and never answer it (the double goes on otherwise)
//   chatter           after initialize, write to standard error one plain line and one line of
//                     each class of retry chatter the daemon folds (inbound push retry, realtime
//                     inbound event)
//   push-twice        write every scripted frame twice
//   push-reversed     write the scripted frames of one pass in reverse name order
//   push-delay=MS     wait MS milliseconds before each scripted frame
//   staged=HOW        damage the inbound staged files of durable deliveries: "long" (one byte
//                     more than announced), "notjson" (announced honestly, but not JSON)
//   negotiate-mode=M  answer every negotiation with mode M
//   no-echo           never repeat the daemon's pending finalize evidence at negotiation
//   resume-shift=S    answer the resume of stream S one position further on than asked
//   single-stream     negotiate the default stream only, with no stream list
//   trimmed-through=P the history is trimmed through position P: "remote.fetch_parent_v1" of an
//                     event there answers that a checkpoint is required, and a durable push starts
//                     a device that has had none of it past P
//   start-at-tip      a relay that serves a new subscriber only what is published after it joined:
//                     a durable stream this device has never been sent anything of starts at the
//                     stream's tip as it stands when the double first finds the subscription (what
//                     lies before is still there for "remote.fetch_parent_v1")
//   batch=N           durable pushes carry up to N (2 to 16) consecutive places of a stream as one
//                     replayed batch (batch_event_count and batch_digest set) when that many are
//                     waiting and share their namespace and security scope; a staged checkpoint
//                     always travels alone
// A durable delivery of a staged checkpoint writes its content to
// $TORVELIN_REMOTE_TRANSFER_ROOT/<transfer id> before it is pushed; a
// "remote.publish_staged_v1" is answered only when the file it names in the transfer root has the
// declared size, SHA-256 and binding digest.
// Every call's params and result, every pushed request and notification and every answer the
// daemon gives to a push is held against the double's own key tables (wire.h): a call with a key
// the protocol does not name is answered with an error, a push that would carry one is not sent
// (a line on standard error says why), and such an answer counts as no answer.
// Every call it reads (initialize included) is appended, as {"method":...,"params":...}, to
// <relay>/calls/<device id>.jsonl (the device initialize names) before it is answered, every
// delivery and finalize request it pushes to <relay>/pushes/<device id>.jsonl alike (and the
// daemon's answer to a delivery it did not accept to <relay>/nacks/<device id>.jsonl), and its pid
// is written to <relay>/pids/<device id> after initialize, so that tests see what the daemon sent
// and which process runs. TORVELIN_FAKEREMOTE_DEVICE_ID names the device when initialize names none
// ("device" without it).
// With the single argument --build-marker it prints the marker it was built with
// (TV_FAKEREMOTE_BUILD_MARKER) and exits: a test that started "the double" sees which file ran.
// One-shot runs, as the daemon and the remote commands make them (one request, then exit):
//   --status                     the status lines "paired: yes" (or "no" when
//                                TORVELIN_FAKEREMOTE_UNPAIRED is set), "device_id: <id>" and
//                                "account_id: fake-account"; TORVELIN_FAKEREMOTE_STATUS, when set,
//                                is printed instead, verbatim
//   --pair-stdin [--device-name N]  reads its whole standard input (the token) and prints
//                                "paired device_id=<TORVELIN_FAKEREMOTE_PAIR_DEVICE or dev-1>
//                                account_id=<TORVELIN_FAKEREMOTE_PAIR_ACCOUNT or acct-1>"
//   --unpair                     prints "unpaired"
//   --connect-check              prints TORVELIN_FAKEREMOTE_CONNECT, or "relay OK"
// TORVELIN_FAKEREMOTE_RECORD=FILE writes there what the run got: one line "argv <hex>" per
// argument, "env <hex>" per environment entry and "stdin <hex>" (hex of the bytes), so a test
// sees where a token went. TORVELIN_FAKEREMOTE_ONESHOT, comma-separated: "echo" (the input is
// printed back first), "flood" (70,000 bytes of 'x' instead of the answer, then exit 0), "hang"
// (a child of its group that sleeps, its pid in FILE.bg and the double's in FILE.pid, then
// sleep), "fail" (the answer on standard error, exit status 3).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/frame.h"
#include "internal/plugin/proto/replay_batch.h"
#include "testing/fakeremote/relay.h"
#include "testing/fakeremote/wire.h"

extern char** environ;

namespace torvelin::fakeremote {
namespace {

// The most events one replayed batch carries.
constexpr size_t kMaxBatchEvents = 16;

// Whether b may follow a in one replayed batch: the same namespace and security scope, and
// neither a staged checkpoint.
bool SameBatchScope(const StoredEvent& a, const StoredEvent& b) {
  const proto::RemoteEvent& x = a.Event;
  const proto::RemoteEvent& y = b.Event;
  return !a.Staged && !b.Staged && x.NamespaceID == y.NamespaceID &&
         x.AccessGeneration == y.AccessGeneration && x.AccessSetHash == y.AccessSetHash &&
         x.SecurityBarrierID == y.SecurityBarrierID &&
         x.SecurityGeneration == y.SecurityGeneration && x.KeyMode == y.KeyMode &&
         x.KeyVersion == y.KeyVersion;
}

struct Faults {
  bool shuffle = false;
  bool text_ids = false;
  bool noise = false;
  bool chatter = false;
  bool push_twice = false;
  bool push_reversed = false;
  int push_delay_ms = 0;
  std::string staged;  // how inbound staged files are damaged: "long" or "notjson"
  bool StartAtTip = false;
  size_t Batch = 1;  // events of one durable push at most
  std::string abi = "1";
  std::set<std::string> error, overlong, hang, exit_mid, drop;
  Script script;
};

std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : def;
}

Faults ParseFaults(const std::string& text) {
  Faults f;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "shuffle") f.shuffle = true;
    if (key == "text-ids") f.text_ids = true;
    if (key == "noise") f.noise = true;
    if (key == "abi") f.abi = value;
    if (key == "error") f.error.insert(value);
    if (key == "overlong") f.overlong.insert(value);
    if (key == "hang") f.hang.insert(value);
    if (key == "exit") f.exit_mid.insert(value);
    if (key == "drop") f.drop.insert(value);
    if (key == "chatter") f.chatter = true;
    if (key == "push-twice") f.push_twice = true;
    if (key == "push-reversed") f.push_reversed = true;
    if (key == "push-delay") f.push_delay_ms = std::atoi(value.c_str());
    if (key == "staged") f.staged = value;
    if (key == "negotiate-mode") f.script.NegotiateMode = value;
    if (key == "no-echo") f.script.NoEcho = true;
    if (key == "resume-shift") f.script.ResumeShiftStream = value;
    if (key == "single-stream") f.script.SingleStream = true;
    if (key == "trimmed-through")
      f.script.TrimmedThrough = std::strtoull(value.c_str(), nullptr, 10);
    if (key == "start-at-tip") f.StartAtTip = true;
    if (key == "batch") {
      f.Batch = std::clamp<size_t>(std::strtoull(value.c_str(), nullptr, 10), 1, kMaxBatchEvents);
    }
  }
  return f;
}

// Standard output, one whole line per write.
std::mutex out_mu;
void Out(std::string_view line) {
  if (line.empty()) return;  // a frame the key tables refused
  std::lock_guard lock(out_mu);
  std::string data(line);
  data.push_back('\n');
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);  // the daemon has gone
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ResultFrame(std::string_view id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) +
         "}";
}

std::string ErrorFrame(std::string_view id, int code, std::string_view message) {
  proto::Response r;
  r.JSONRPC = proto::kJSONRPCVersion;
  r.ID.Bytes = id;
  r.Error = proto::RPCErrorPayload{code, std::string(message), {}};
  auto f = base::EncodeJson(r);
  return f ? *f : "";
}

// The frame of a pushed request (a notification when id is empty); empty, with a line on standard
// error, when its params do not pass the double's key tables, so that it is never sent.
template <class P>
std::string RequestFrame(std::string_view method, std::string_view id, const P& params) {
  proto::Request req;
  req.JSONRPC = proto::kJSONRPCVersion;
  req.ID.Bytes = id;
  req.Method = method;
  auto p = base::EncodeJson(params);
  req.Params.Bytes = p ? *p : "{}";
  if (base::Error err = wire::CheckParams(method, req.Params.Bytes)) {
    std::fprintf(stderr, "fakeremote: refused to push %s\n", err.Message().c_str());
    return "";
  }
  auto f = base::EncodeJson(req);
  return f ? *f : "";
}

std::string DefaultDevice() { return Env("TORVELIN_FAKEREMOTE_DEVICE_ID", "device"); }

[[noreturn]] void HangForever() {
  for (;;) ::pause();
}

class Double {
 public:
  Double(const std::string& relay, Faults faults)
      : relay_(relay, faults.script), faults_(std::move(faults)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    }
  }

  void Run() {
    std::thread reader([this] { ReadLoop(); });
    PushLoop();
    reader.join();
  }

 private:
  // ---- reading ----

  void ReadLoop() {
    std::string buf;
    size_t start = 0;
    bool eof = false;
    std::mt19937_64 rng(std::random_device{}());
    for (;;) {
      // Take every whole line already in hand (and whatever more arrives at once), so that
      // "shuffle" has calls to reorder.
      std::vector<std::string> lines;
      for (;;) {
        size_t lf = buf.find('\n', start);
        while (lf != std::string::npos && lines.size() < 64) {
          lines.push_back(buf.substr(start, lf - start));
          start = lf + 1;
          lf = buf.find('\n', start);
        }
        buf.erase(0, start);
        start = 0;
        if (eof || lines.size() >= 64) break;
        if (!lines.empty()) {
          struct pollfd p{0, POLLIN, 0};
          if (::poll(&p, 1, faults_.shuffle ? 1 : 0) <= 0) break;
        }
        char chunk[1 << 16];
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof = true;
          continue;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (lines.empty() && eof) _exit(0);
      std::vector<std::string> calls;
      for (std::string& line : lines) {
        proto::MessageProbe probe;
        if (base::DecodeJson(line, &probe)) continue;
        if (probe.Method.empty()) {
          OnAnswer(line);
        } else if (!probe.ID.empty()) {
          calls.push_back(std::move(line));
        }
      }
      if (faults_.shuffle) std::shuffle(calls.begin(), calls.end(), rng);
      for (const std::string& c : calls) Serve(c);
    }
  }

  void Serve(const std::string& line) {
    proto::Request req;
    if (base::DecodeJson(line, &req)) return;
    const std::string& id = req.ID.Bytes;
    const std::string& m = req.Method;
    RecordCall(m, req.Params.Bytes);
    if (faults_.drop.count(m)) return;
    if (faults_.hang.count(m)) {
      Out(R"({"jsonrpc":"2.0","method":"remote.enumerate_hint","params":{"reason":"fakeremote: hung"}})");
      HangForever();
    }
    if (faults_.exit_mid.count(m)) {
      std::lock_guard lock(out_mu);
      const std::string half = R"({"jsonrpc":"2.0","id":)" + id + R"(,"res)";
      (void)!::write(1, half.data(), half.size());
      _exit(3);
    }
    if (faults_.overlong.count(m)) {
      Out(std::string(proto::kMaxFrameBytes, 'x'));
      return;
    }
    std::string answer;
    if (faults_.error.count(m)) {
      answer = ErrorFrame(id, -32000, "fakeremote: injected failure of " + m);
    } else if (m == proto::kInitialize.Name) {
      Initialize(id, req.Params.Bytes);
      return;
    } else if (m == proto::kShutdown.Name) {
      Out(ResultFrame(id, "{}"));
      _exit(0);
    } else if (device_.empty()) {
      answer = ErrorFrame(id, -32002, "fakeremote: not initialized");
    } else {
      auto result = relay_.Handle(device_, m, req.Params.Bytes);
      if (result) {
        answer = ResultFrame(id, *result);
      } else {
        answer = ErrorFrame(id, -32000, result.error().Message());
      }
      if (m == proto::kRemoteSubscribe.Name) Wake();
    }
    if (faults_.noise) Out("fakeremote: stray output that is not JSON");
    if (faults_.text_ids) {
      const size_t at = answer.find(R"("id":)" + id);
      if (at != std::string::npos) {
        std::string text = answer, unknown = answer;
        text.replace(at + 5, id.size(), "\"" + id + "\"");
        unknown.replace(at + 5, id.size(), "987654321987");
        Out(text);
        Out(unknown);
      }
    }
    Out(answer);
  }

  // Appends the call to the device's call log (the device that initialize named; calls before
  // it go to the log of TORVELIN_FAKEREMOTE_DEVICE_ID or "device").
  void RecordCall(const std::string& method, const std::string& params) {
    std::string device;
    {
      std::lock_guard lock(mu_);
      device = device_;
    }
    proto::InitializeParams init;
    if (method == proto::kInitialize.Name && !base::DecodeJson(params, &init)) {
      device = init.DeviceID;
    }
    if (device.empty()) device = DefaultDevice();
    AppendLine("calls", device + ".jsonl",
               R"({"method":)" + Quoted(method) + R"(,"params":)" +
                   (params.empty() ? std::string("null") : params) + "}");
  }

  static std::string Quoted(const std::string& s) {
    auto q = base::EncodeJson(s);
    return q ? *q : "\"\"";
  }

  void AppendLine(const std::string& folder, const std::string& name, const std::string& line) {
    const std::string dir = relay_.dir() + "/" + folder;
    ::mkdir(dir.c_str(), 0700);
    int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string data = line + "\n";
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
  }

  void Initialize(const std::string& id, const std::string& params) {
    proto::InitializeParams p;
    if (base::Error err = base::DecodeJson(params, &p)) {
      Out(ErrorFrame(id, -32602, err.Message()));
      return;
    }
    proto::InitializeResult r;
    r.PluginName = "fakeremote";
    r.PluginVersion = "1.0.0";
    r.ABIVersion = faults_.abi;
    auto json = base::EncodeJson(r);
    {
      std::lock_guard lock(mu_);
      device_ = p.DeviceID.empty() ? DefaultDevice() : p.DeviceID;
    }
    {
      const std::string dir = relay_.dir() + "/pids";
      ::mkdir(dir.c_str(), 0700);
      std::ofstream(dir + "/" + device_ + ".tmp") << ::getpid() << "\n";
      std::rename((dir + "/" + device_ + ".tmp").c_str(), (dir + "/" + device_).c_str());
    }
    if (faults_.chatter) {
      const std::string lines = "fakeremote: started\n";
      (void)!::write(2, lines.data(), lines.size());
      const std::string retry =
          "relay: inbound push failed stream=s1 err=remote: daemon requested delivery retry\n";
      (void)!::write(2, retry.data(), retry.size());
      const std::string event = "relay: scheduler: realtime inbound event ns=n1\n";
      (void)!::write(2, event.data(), event.size());
    }
    // The answer goes first: the conn_state that follows it is pushed by the push loop.
    Out(ResultFrame(id, json ? *json : "{}"));
    {
      std::lock_guard lock(mu_);
      initialized_ = true;
    }
    cv_.notify_all();
    Wake();
  }

  // An answer of the daemon to one of the pushed requests.
  void OnAnswer(const std::string& line) {
    proto::Response r;
    if (base::DecodeJson(line, &r)) return;
    std::unique_lock lock(mu_);
    auto it = inflight_.find(r.ID.Bytes);
    if (it == inflight_.end()) {
      lock.unlock();
      LogAnswer(line);
      return;
    }
    const Inflight f = it->second;
    inflight_.erase(it);
    lock.unlock();
    // An answer with a key the protocol does not name counts as no answer: the push stays owed.
    const std::string_view pushed =
        f.finalize ? proto::kRemoteInboundFinalizeV1.Name : proto::kRemoteInboundV2.Name;
    if (base::Error err =
            r.Error || f.flood ? base::Error{} : wire::CheckResult(pushed, r.Result.Bytes);
        err) {
      std::fprintf(stderr, "fakeremote: refused the daemon's answer: %s\n", err.Message().c_str());
      r.Error = proto::RPCErrorPayload{-32602, err.Message(), {}};
    }
    if (f.flood) {
      {
        std::lock_guard l(mu_);
        --flood_inflight_;
      }
      cv_.notify_all();
      return;
    }
    if (f.finalize) {
      proto::RemoteInboundFinalizeV1Result done;
      if (!r.Error && !base::DecodeJson(r.Result.Bytes, &done) && done.Accepted) {
        (void)relay_.Update(
            [&](RelayState& s) { return s.Devices[device_].Obligations.erase(f.stream) > 0; });
        std::lock_guard l(mu_);
        finalize_retry_.erase(f.stream);
      } else {
        // The daemon could not write it yet (an agent file in the middle of a save, say): the
        // relay asks again, later each time.
        std::lock_guard l(mu_);
        FinalizeRetry& retry = finalize_retry_[f.stream];
        retry.Delay = retry.Delay == std::chrono::milliseconds(0)
                          ? std::chrono::milliseconds(100)
                          : std::min(retry.Delay * 2, std::chrono::milliseconds(2000));
        retry.At = std::chrono::steady_clock::now() + retry.Delay;
        finalize_sent_.erase(f.stream + "\n" + f.Delivery);
      }
      Wake();
      return;
    }
    proto::RemoteInboundAckV2 ack;
    bool accepted =
        !r.Error && !base::DecodeJson(r.Result.Bytes, &ack) && ack.Outcomes.size() == f.Events;
    for (const auto& o : ack.Outcomes) accepted = accepted && o.Disposition == "accepted";
    if (accepted) {
      (void)relay_.Update([&](RelayState& s) {
        Device& dev = s.Devices[device_];
        uint64_t& d = dev.Delivered[f.stream];
        // A durable acknowledgement with evidence leaves the native write owed, unless the stream
        // already went past it (a delivery pushed before the daemon's cursor handoff moved it).
        if (f.durable && ack.FinalizeEvidence && f.position > d) {
          dev.Obligations[f.stream] = *ack.FinalizeEvidence;
        }
        d = std::max(d, f.position);
        return true;
      });
    }
    {
      std::lock_guard l(mu_);
      if (accepted) {
        stalled_.erase(f.stream);
      } else {
        AppendLine("nacks", device_ + ".jsonl", r.Result.Bytes);
        // Asked again once the relay changes, but no sooner than its back-off allows: a daemon
        // that answers "retry" at once (its own request changed the relay) is not flooded.
        Stall& stall = stalled_[f.stream];
        stall.Delay = stall.Position == f.position && stall.Delay.count() != 0
                          ? std::min(stall.Delay * 2, std::chrono::milliseconds(2000))
                          : std::chrono::milliseconds(100);
        stall.Position = f.position;
        stall.At = std::chrono::steady_clock::now() + stall.Delay;
        stall.Changed = false;
      }
      delivery_inflight_ = false;
    }
    Wake();
  }

  void LogAnswer(const std::string& line) { AppendLine("answers", device_ + ".jsonl", line); }

  // Writes a delivery or finalize request to the daemon, and records it.
  template <class P>
  void Push(std::string_view method, std::string_view id, const P& params) {
    const std::string frame = RequestFrame(method, id, params);
    auto p = base::EncodeJson(params);
    AppendLine("pushes", device_ + ".jsonl",
               R"({"method":)" + Quoted(std::string(method)) + R"(,"params":)" +
                   (p ? *p : std::string("null")) + "}");
    Out(frame);
  }

  // ---- pushing ----

  void Wake() {
    char c = 1;
    (void)!::write(wake_write_, &c, 1);
  }

  void PushLoop() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return initialized_; });
    }
    const std::string spool = relay_.dir() + "/push/" + device_;
    std::filesystem::create_directories(spool);
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(in, relay_.dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    ::inotify_add_watch(in, spool.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);

    proto::RemoteConnStateNotification cs;
    cs.ConnState = "connected";
    cs.Since = base::Time::Unix(::time(nullptr), 0);
    cs.HumanStatus = "fake relay";
    Out(RequestFrame(proto::kRemoteConnState.Name, "", cs));

    std::thread flood;
    const std::string flood_spec = Env("TORVELIN_FAKEREMOTE_FLOOD");
    if (!flood_spec.empty()) flood = std::thread([this, flood_spec] { Flood(flood_spec); });
    const std::string mode = Env("TORVELIN_FAKEREMOTE_DELIVERY", "durable");

    for (;;) {
      bool progress = PushSpool(spool);
      progress = PushOutbox() || progress;
      progress = PushFinalize() || progress;
      if (mode != "none") progress = PushDelivery(mode) || progress;
      if (progress) continue;
      struct pollfd fds[2] = {{in, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, NextFinalizeRetryMillis()) < 0 && errno != EINTR) break;
      char drain[4096];
      while (::read(in, drain, sizeof drain) > 0) {
        std::lock_guard lock(mu_);
        // The relay changed: try again what the daemon did not take, once its back-off is over.
        for (auto& [stream, stall] : stalled_) stall.Changed = true;
      }
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    if (flood.joinable()) flood.join();
  }

  bool PushSpool(const std::string& spool) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
      if (e.is_regular_file() && e.path().filename().string().front() != '.') {
        files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    if (faults_.push_reversed) std::reverse(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::filesystem::remove(f, ec);
      std::string data = ss.str();
      if (!data.empty() && data.back() == '\n') data.pop_back();
      if (faults_.push_delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(faults_.push_delay_ms));
      }
      Out(data);
      if (faults_.push_twice) Out(data);
    }
    return !files.empty();
  }

  bool PushOutbox() {
    std::vector<std::string> frames;
    (void)relay_.Update([&](RelayState& s) {
      auto it = s.Devices.find(device_);
      if (it == s.Devices.end() || it->second.Outbox.empty()) return false;
      frames = std::move(it->second.Outbox);
      it->second.Outbox.clear();
      return true;
    });
    for (const std::string& f : frames) Out(f);
    return !frames.empty();
  }

  // How long until a refused finalize request, or a stalled delivery the relay has changed for,
  // is due again (-1: none is waiting).
  int NextFinalizeRetryMillis() {
    std::lock_guard lock(mu_);
    int wait = -1;
    const auto now = std::chrono::steady_clock::now();
    auto due = [&](std::chrono::steady_clock::time_point at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      const int ms = static_cast<int>(std::max<int64_t>(0, left));
      if (wait < 0 || ms < wait) wait = ms;
    };
    for (const auto& [stream, retry] : finalize_retry_) due(retry.At);
    for (const auto& [stream, stall] : stalled_) {
      if (stall.Changed && !delivery_inflight_) due(stall.At);
    }
    return wait;
  }

  // Asks the daemon to write into its agents what it acknowledged: once per run and stream, and
  // again after a refusal once its wait is over.
  bool PushFinalize() {
    std::map<std::string, proto::RemoteInboundFinalizeEvidenceV1> owed;
    (void)relay_.Update([&](RelayState& s) {
      auto it = s.Devices.find(device_);
      if (it != s.Devices.end()) owed = it->second.Obligations;
      return false;
    });
    bool sent = false;
    for (const auto& [stream, evidence] : owed) {
      const std::string id = "finalize-" + std::to_string(++next_push_id_);
      {
        std::lock_guard lock(mu_);
        auto retry = finalize_retry_.find(stream);
        if (retry != finalize_retry_.end() && retry->second.At > std::chrono::steady_clock::now()) {
          continue;
        }
        if (!finalize_sent_.insert(stream + "\n" + evidence.DeliveryID).second) continue;
        inflight_["\"" + id + "\""] =
            Inflight{stream, evidence.Position, false, false, true, evidence.DeliveryID};
      }
      proto::RemoteInboundFinalizeV1Params q;
      q.Evidence = evidence;
      Push(proto::kRemoteInboundFinalizeV1.Name, "\"" + id + "\"", q);
      sent = true;
    }
    return sent;
  }

  // Pushes the next event another device published, when no delivery awaits its answer. A
  // durable stream waits while its previous delivery is not finalised.
  bool PushDelivery(const std::string& mode) {
    std::map<std::string, uint64_t> stalled;
    {
      std::lock_guard lock(mu_);
      if (delivery_inflight_) return false;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [stream, stall] : stalled_) {
        if (!stall.Changed || stall.At > now) stalled[stream] = stall.Position;
      }
    }
    std::optional<StoredEvent> next;
    std::vector<StoredEvent> batch;  // the places after next that travel with it
    std::string stream_id;
    (void)relay_.Update([&](RelayState& s) {
      Device& d = s.Devices[device_];
      bool changed = false;
      for (const std::string& ns : d.Subscriptions) {
        for (const Stream& st : s.Streams) {
          if (st.NamespaceID != ns) continue;
          if (mode == "durable" && d.Obligations.count(st.StreamID) != 0) continue;
          if (mode == "durable" && faults_.StartAtTip && !d.Delivered.contains(st.StreamID)) {
            // A new subscriber: the stream starts for it after what is there now.
            d.Delivered[st.StreamID] = st.Events.empty() ? 0 : st.Events.back().Position;
            changed = true;
            continue;
          }
          uint64_t& delivered = d.Delivered[st.StreamID];
          for (const StoredEvent& se : st.Events) {
            if (se.Position <= delivered) continue;
            // A trimmed history is gone: a durable stream starts past it.
            if (mode == "durable" && se.Position <= faults_.script.TrimmedThrough) continue;
            // The relay does not echo a device's own events, except on a durable stream: there
            // the daemon owns the cursor, and every position must reach it in turn.
            if (se.PublishedBy == device_ && mode != "durable") {
              delivered = se.Position;
              changed = true;
              continue;
            }
            auto it = stalled.find(st.StreamID);
            if (it != stalled.end() && se.Position <= it->second) break;
            next = se;
            stream_id = st.StreamID;
            if (mode == "durable" && faults_.Batch > 1) {
              for (const StoredEvent& after : st.Events) {
                if (after.Position <= se.Position) continue;
                if (batch.size() + 1 >= faults_.Batch ||
                    after.Position != se.Position + batch.size() + 1 ||
                    !SameBatchScope(se, after)) {
                  break;
                }
                batch.push_back(after);
              }
            }
            break;
          }
          if (next) return changed;
        }
      }
      return changed;
    });
    if (!next) return false;
    const uint64_t first = next->Position;
    const uint64_t last = first + batch.size();
    proto::RemoteInboundDeliveryV2 d;
    d.DeliveryID = "delivery-" + stream_id + "-" + std::to_string(first);
    if (!batch.empty()) d.DeliveryID += "-" + std::to_string(last);
    d.Cursor = CursorOf(stream_id, last);
    d.Events.push_back(next->Event);
    for (const StoredEvent& se : batch) d.Events.push_back(se.Event);
    if (mode == "legacy") {
      proto::RemoteInboundNotification n;
      n.Events = std::move(d.Events);
      Out(RequestFrame(proto::kRemoteInbound.Name, "", n));
      (void)relay_.Update([&](RelayState& s) {
        s.Devices[device_].Delivered[stream_id] = next->Position;
        return true;
      });
      return true;
    }
    if (mode == "durable") {
      d.StagedCheckpoint = next->Staged;
      if (d.StagedCheckpoint) {
        d.Events[0].Bytes.Bytes = "null";
        WriteInboundStaged(d);
      }
      d.ProtocolVersion = 1;
      d.StreamID = stream_id;
      d.StreamEpoch = kStreamEpoch;
      d.PredecessorCursor = CursorOf(stream_id, first - 1);
      d.PredecessorPosition = first - 1;
      d.Position = last;
      d.CursorDigest = base::Sha256Hex(d.Cursor);
      if (!batch.empty()) {
        d.BatchEventCount = static_cast<uint16_t>(d.Events.size());
        auto digest = proto::RemoteReplayBatchDigest(d);
        if (digest) d.BatchDigest = *digest;
      }
    }
    const std::string id = std::to_string(++next_push_id_);
    {
      std::lock_guard lock(mu_);
      inflight_[id] =
          Inflight{stream_id, last, false, mode == "durable", false, "", d.Events.size()};
      delivery_inflight_ = true;
    }
    Push(proto::kRemoteInboundV2.Name, id, d);
    return true;
  }

  // Writes the content of the delivery's staged checkpoint as its inbound file, damaged as the
  // "staged" fault says.
  void WriteInboundStaged(proto::RemoteInboundDeliveryV2& d) {
    proto::RemoteStagedFileV1& t = *d.StagedCheckpoint;
    std::ifstream in(relay_.StagedPath(t.TransferID), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    proto::RemoteEvent& e = d.Events[0];
    if (faults_.staged == "long") content.push_back(' ');
    if (faults_.staged == "notjson") {
      content.assign(content.size(), 'x');
      t.BodyDigest = e.BodyDigest = base::Sha256Hex(content);
      e.Bytes.Bytes.clear();
      t.BindingDigest = proto::RemoteStagedBindingDigest(e, t);
      e.Bytes.Bytes = "null";
    }
    // The file goes into the transfer root itself, named by its transfer ID. A file there of
    // that name with this content (the daemon's own outbound file, when the stream brings the
    // device's own checkpoint back) is left as it is, so the daemon never reads it half-written.
    const std::string path = Env("TORVELIN_REMOTE_TRANSFER_ROOT") + "/" + t.TransferID;
    {
      std::ifstream have(path, std::ios::binary);
      const std::string there((std::istreambuf_iterator<char>(have)),
                              std::istreambuf_iterator<char>());
      if (have && there == content) return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
  }

  void Flood(const std::string& spec) {
    uint64_t count = 0, bytes = 0, window = 8;
    if (std::sscanf(spec.c_str(), "%lu:%lu:%lu", &count, &bytes, &window) < 2) return;
    proto::RemoteInboundDeliveryV2 d;
    d.Cursor = "flood";
    proto::RemoteEvent& e = d.Events.emplace_back();
    e.NamespaceID = "flood";
    e.EventID = "flood-event";
    e.Bytes.Bytes = "\"" + std::string(bytes < 2 ? 0 : bytes - 2, 'f') + "\"";
    // Encoded once: each delivery differs only in its id and delivery id, spliced in front.
    auto params = base::EncodeJson(d);
    if (!params) return;
    const std::string tail = params->substr(std::string_view(R"({"delivery_id":"")").size());
    for (uint64_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return flood_inflight_ < window; });
        ++flood_inflight_;
      }
      const std::string name = "flood-" + std::to_string(i);
      const std::string id = "\"" + name + "\"";
      {
        std::lock_guard lock(mu_);
        inflight_[id] = Inflight{"", 0, true, false, false, ""};
      }
      Out(R"({"jsonrpc":"2.0","id":)" + id +
          R"(,"method":"remote.inbound_v2","params":{"delivery_id":")" + name + "\"" + tail + "}");
    }
  }

  struct Inflight {
    std::string stream;
    uint64_t position = 0;
    bool flood = false;
    bool durable = false;
    bool finalize = false;
    std::string Delivery;  // a finalize request's delivery
    size_t Events = 1;     // of a delivery
  };
  struct FinalizeRetry {
    std::chrono::milliseconds Delay{0};
    std::chrono::steady_clock::time_point At;
  };

  Relay relay_;
  Faults faults_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  uint64_t next_push_id_ = 0;  // push loop only

  std::mutex mu_;
  std::condition_variable cv_;
  bool initialized_ = false;
  std::string device_;                        // set once by initialize, before initialized_
  std::map<std::string, Inflight> inflight_;  // pushed request id -> what it carried
  bool delivery_inflight_ = false;
  struct Stall {
    uint64_t Position = 0;  // the position the daemon did not take
    std::chrono::milliseconds Delay{0};
    std::chrono::steady_clock::time_point At;  // not asked again before
    bool Changed = false;                      // the relay changed since
  };
  std::map<std::string, Stall> stalled_;                 // by stream
  std::set<std::string> finalize_sent_;                  // "<stream>\n<delivery>" asked in this run
  std::map<std::string, FinalizeRetry> finalize_retry_;  // stream -> its refused request's wait
  uint64_t flood_inflight_ = 0;
};

}  // namespace
}  // namespace torvelin::fakeremote

namespace torvelin::fakeremote {
namespace {

std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

int OneShot(int argc, char** argv) {
  const std::string_view request = argv[1];
  std::string input;
  if (request == "--pair-stdin") {
    char buf[4096];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      input.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string record = Env("TORVELIN_FAKEREMOTE_RECORD");
  if (!record.empty()) {
    std::string text;
    for (int i = 0; i < argc; ++i) text += "argv " + Hex(argv[i]) + "\n";
    for (char** e = environ; *e != nullptr; ++e) text += "env " + Hex(*e) + "\n";
    text += "stdin " + Hex(input) + "\n";
    WriteFile(record, text);
  }
  std::set<std::string> modes;
  {
    std::stringstream ss(Env("TORVELIN_FAKEREMOTE_ONESHOT"));
    for (std::string m; std::getline(ss, m, ',');) modes.insert(m);
  }
  if (modes.contains("hang")) {
    const pid_t bg = ::fork();
    if (bg == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    WriteFile(record + ".bg", std::to_string(bg));
    WriteFile(record + ".pid", std::to_string(::getpid()));
    ::sleep(60);
    return 0;
  }
  if (modes.contains("flood")) {
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 70; ++i) WriteAll(1, chunk);
    return 0;
  }
  std::string answer;
  if (modes.contains("echo")) answer += "token " + input + "\n";
  if (request == "--status") {
    const char* status = std::getenv("TORVELIN_FAKEREMOTE_STATUS");
    if (status != nullptr) {
      answer += status;
    } else {
      const bool paired = std::getenv("TORVELIN_FAKEREMOTE_UNPAIRED") == nullptr;
      answer += std::string("paired: ") + (paired ? "yes" : "no") +
                "\ndevice_id: " + DefaultDevice() + "\naccount_id: fake-account\n";
    }
  } else if (request == "--pair-stdin") {
    answer += "paired device_id=" + Env("TORVELIN_FAKEREMOTE_PAIR_DEVICE", "dev-1") +
              " account_id=" + Env("TORVELIN_FAKEREMOTE_PAIR_ACCOUNT", "acct-1") + "\n";
  } else if (request == "--unpair") {
    answer += "unpaired\n";
  } else {
    answer += Env("TORVELIN_FAKEREMOTE_CONNECT", "relay OK") + "\n";
  }
  if (modes.contains("fail")) {
    WriteAll(2, answer);
    return 3;
  }
  WriteAll(1, answer);
  return 0;
}

}  // namespace
}  // namespace torvelin::fakeremote

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--build-marker") {
    std::printf("%s\n", TV_FAKEREMOTE_BUILD_MARKER);
    return 0;
  }
  if (argc >= 2) {
    const std::string_view first = argv[1];
    if (first == "--status" || first == "--pair-stdin" || first == "--unpair" ||
        first == "--connect-check") {
      return torvelin::fakeremote::OneShot(argc, argv);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dir = torvelin::fakeremote::Env("TORVELIN_FAKEREMOTE_RELAY");
  if (dir.empty()) {
    std::fprintf(stderr, "fakeremote: TORVELIN_FAKEREMOTE_RELAY names no relay folder\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  torvelin::fakeremote::Double d(dir, torvelin::fakeremote::ParseFaults(
                                          torvelin::fakeremote::Env("TORVELIN_FAKEREMOTE_FAULTS")));
  d.Run();
  return 0;
}
