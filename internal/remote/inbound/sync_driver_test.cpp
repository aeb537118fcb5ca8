#include "internal/remote/inbound/sync_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"

namespace torvelin::remote::inbound {
namespace {

using namespace std::chrono_literals;
using Outcome = remote::bridge::ImportOutcome;

// The relay as the driver sees it: namespaces of branches of events, paged by a cursor of this
// double ("@<index>"); a since that names an event resumes after it.
class FakeRelay final : public RemoteSyncDriverClient {
 public:
  struct Branch {
    std::string ID;
    std::vector<proto::RemoteEvent> Events;
  };
  struct Namespace {
    std::string ID;
    std::vector<Branch> Branches;
  };

  base::Result<proto::RemoteEnumerateResult> Enumerate(
      const base::Context& ctx, const proto::RemoteEnumerateParams&) override {
    std::unique_lock l(Mu);
    ++Enumerates;
    if (Hang == "enumerate") return Block(ctx, l);
    if (FailEnumerate) return std::unexpected(base::NewError("daemon: remote plugin reconnecting"));
    proto::RemoteEnumerateResult r;
    for (const Namespace& n : Namespaces) {
      proto::RemoteNamespaceManifest& m = r.Namespaces.emplace_back();
      m.NamespaceID = n.ID;
      for (const Branch& b : n.Branches) {
        proto::RemoteBranchManifest& bm = m.Branches.emplace_back();
        bm.BranchID = b.ID;
        bm.TipEventID = b.Events.empty() ? "" : b.Events.back().EventID;
      }
    }
    return r;
  }

  base::Result<proto::RemoteFetchResult> Fetch(const base::Context& ctx,
                                               const proto::RemoteFetchParams& p) override {
    std::unique_lock l(Mu);
    FetchLog.push_back(p.BranchID + " " + p.Since);
    if (Hang == "fetch") return Block(ctx, l);
    if (FailFetch) return std::unexpected(base::NewError("daemon: remote plugin reconnecting"));
    const Branch* b = Find(p.NamespaceID, p.BranchID);
    proto::RemoteFetchResult r;
    size_t from = 0;
    if (p.Since.starts_with("@")) {
      from = std::stoul(p.Since.substr(1));
    } else if (!p.Since.empty() && b != nullptr) {
      for (size_t i = 0; i < b->Events.size(); ++i) {
        if (b->Events[i].EventID == p.Since) from = i + 1;
      }
    }
    if (b == nullptr) return r;
    size_t end = std::min(b->Events.size(), from + static_cast<size_t>(p.Limit));
    r.Events.assign(b->Events.begin() + static_cast<long>(from),
                    b->Events.begin() + static_cast<long>(end));
    if (end < b->Events.size()) r.NextCursor = "@" + std::to_string(end);
    return r;
  }

  base::Error RegisterWrapKey(const base::Context& ctx, std::vector<uint8_t> key) override {
    std::unique_lock l(Mu);
    Registered.push_back(key);
    if (Hang == "register") return Block(ctx, l).error();
    if (FailRegister) return base::NewError("daemon: remote plugin reconnecting");
    return {};
  }

  uint64_t RestartCount() override { return Restarts.load(); }

  base::Error Subscribe(const base::Context& ctx, const std::string& ns) override {
    std::unique_lock l(Mu);
    Subscribed.push_back(ns);
    if (Hang == "subscribe") return Block(ctx, l).error();
    if (FailSubscribe.contains(ns)) return base::NewError("fakerelay: refused " + ns);
    return {};
  }

  // A call the plug-in never answers: it returns only when its context ends.
  std::unexpected<base::Error> Block(const base::Context& ctx, std::unique_lock<std::mutex>& l) {
    ++Hung;
    l.unlock();
    ctx.Wait();
    return std::unexpected(ctx.Err());
  }

  const Branch* Find(const std::string& ns, const std::string& branch) const {
    for (const Namespace& n : Namespaces) {
      if (n.ID != ns) continue;
      for (const Branch& b : n.Branches) {
        if (b.ID == branch) return &b;
      }
    }
    return nullptr;
  }

  std::vector<std::string> Fetches() {
    std::lock_guard l(Mu);
    return FetchLog;
  }
  void ClearCalls() {
    std::lock_guard l(Mu);
    FetchLog.clear();
    Subscribed.clear();
    Registered.clear();
    Enumerates = 0;
  }

  std::mutex Mu;
  std::vector<Namespace> Namespaces;
  std::string Hang;
  bool FailEnumerate = false, FailFetch = false, FailRegister = false;
  std::set<std::string> FailSubscribe;
  std::atomic<uint64_t> Restarts{0};
  int Enumerates = 0;
  int Hung = 0;
  std::vector<std::string> FetchLog;
  std::vector<std::string> Subscribed;
  std::vector<std::vector<uint8_t>> Registered;
};

proto::RemoteEvent Ev(const std::string& id, const std::string& parent = "") {
  proto::RemoteEvent e;
  e.EventID = id;
  e.EventHash = "h-" + id;
  e.ParentHash = parent.empty() ? "" : "h-" + parent;
  return e;
}

// The engine's import: a scripted outcome per event ID (taken in order, the last one kept), or
// missing parent while the parent's event has not been applied, else applied.
struct FakeImporter {
  std::map<std::string, std::vector<Outcome>> Scripted;
  std::set<std::string> Applied;  // event hashes
  std::vector<std::string> Seen;

  std::vector<Outcome> operator()(const std::vector<remote::bridge::RemoteEvent>& events) {
    std::vector<Outcome> out;
    for (const auto& e : events) {
      Seen.push_back(e.EventID);
      auto s = Scripted.find(e.EventID);
      Outcome o = Outcome::kApplied;
      if (s != Scripted.end() && !s->second.empty()) {
        o = s->second.front();
        if (s->second.size() > 1) s->second.erase(s->second.begin());
      } else if (!e.ParentHash.empty() && !Applied.contains(e.ParentHash)) {
        o = Outcome::kMissingParent;
      }
      if (o == Outcome::kApplied) Applied.insert(e.EventHash);
      out.push_back(o);
    }
    return out;
  }
};

struct Fixture {
  Fixture() {
    Deps.Client = &Relay;
    Deps.WrapPublicKey = [this]() -> base::Result<std::vector<uint8_t>> {
      ++KeyLoads;
      if (KeyFails) return std::unexpected(base::NewError("keys: load or create wrap identity"));
      return std::vector<uint8_t>(32, 7);
    };
    Deps.Import = [this](const std::vector<remote::bridge::RemoteEvent>& e) { return Importer(e); };
    Deps.Logger = &Log;
    Deps.Publish = [this](const std::string& topic, const base::JsonValue& body) {
      std::lock_guard l(Mu);
      Published.emplace_back(topic, body);
    };
    Deps.Clock = &Clock;
  }
  size_t Logged(std::string_view msg) const { return Log.Find(msg).size(); }

  FakeRelay Relay;
  FakeImporter Importer;
  base::CapturingLogger Log;
  base::FakeClock Clock;
  int KeyLoads = 0;
  bool KeyFails = false;
  std::mutex Mu;
  std::vector<std::pair<std::string, base::JsonValue>> Published;
  RemoteSyncDriverDeps Deps;
};

std::string Text(const base::LogEntry& e, std::string_view key) {
  const base::LogValue* v = e.Attr(key);
  if (v == nullptr) return "";
  if (const auto* s = std::get_if<std::string>(&v->value())) return *s;
  if (const auto* i = std::get_if<int64_t>(&v->value())) return std::to_string(*i);
  if (const auto* d = std::get_if<base::Duration>(&v->value())) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*d).count()) + "s";
  }
  if (const auto* err = std::get_if<base::Error>(&v->value())) return err->Message();
  return "?";
}

// How one page's outcomes move the branch: the since cursor stops before the first event that
// cannot be completed now, and the branch backs off.
TEST(RemoteSyncDriverTest, APageStopsAtTheFirstEventThatCannotCompleteNow) {
  struct Case {
    std::string Name;
    std::vector<Outcome> Outcomes;  // of events e1, e2, ...
    std::string Since;              // expected afterwards
    std::string HeldAt;             // the retry state's event; empty: none
    std::string Reason;
  };
  const std::vector<Case> cases = {
      {"local state unavailable",
       {Outcome::kApplied, Outcome::kRejected, Outcome::kLocalStateUnavailable, Outcome::kApplied},
       "e2",
       "e3",
       "inbound import transiently failed; not advancing cursor past it"},
      // A parent that no listed branch brings (a conversation continued on both devices while
      // apart): passed once the pass has pulled every branch, or the branch, and with it every
      // later event of every artifact on it, would be held for good.
      {"missing parent no branch brings",
       {Outcome::kApplied, Outcome::kMissingParent, Outcome::kApplied},
       "e3",
       "",
       ""},
      {"first event",
       {Outcome::kLocalStateUnavailable, Outcome::kApplied},
       "",
       "e1",
       "inbound import transiently failed; not advancing cursor past it"},
      {"usable and rejected move on",
       {Outcome::kAlreadyPresent, Outcome::kAuthenticatedNoop, Outcome::kRejected},
       "e3",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    FakeRelay::Branch b{"main", {}};
    for (size_t i = 0; i < c.Outcomes.size(); ++i) {
      const std::string id = "e" + std::to_string(i + 1);
      b.Events.push_back(Ev(id));
      f.Importer.Scripted[id] = {c.Outcomes[i]};
    }
    f.Relay.Namespaces = {{"ns", {b}}};
    RemoteSyncDriver driver(f.Deps);
    driver.Pass(base::Background());
    EXPECT_EQ(driver.SinceCursor("ns", "main").value_or(""), c.Since);
    auto held = driver.RetryState("ns", "main");
    if (c.HeldAt.empty()) {
      EXPECT_FALSE(held);
      EXPECT_EQ(f.Log.Entries().size(), 2u) << "registered and subscribed, nothing else";
      continue;
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(held->LastEventID, c.HeldAt);
    EXPECT_EQ(held->Failures, 1);
    EXPECT_EQ(held->NextAttempt.Sub(f.Clock.Now()), base::Duration(2s));
    auto stop = f.Log.Find("remote: stopping backfill at failed inbound import");
    auto backoff = f.Log.Find("remote: inbound import failing; backing off branch");
    ASSERT_EQ(stop.size(), 1u);
    ASSERT_EQ(backoff.size(), 1u);
    EXPECT_EQ(stop[0].Level, base::LogLevel::kWarn);
    EXPECT_EQ(Text(stop[0], "event_id"), c.HeldAt);
    EXPECT_EQ(Text(stop[0], "reason"), c.Reason);
    EXPECT_EQ(Text(backoff[0], "retry_in"), "2s");
    EXPECT_EQ(Text(backoff[0], "failures"), "1");
    EXPECT_EQ(Text(backoff[0], "namespace"), "ns");
    EXPECT_EQ(Text(backoff[0], "branch"), "main");
  }
}

// The same event failing again and again: 2 s doubled up to 256 s, then 300 s; warnings at the
// first and tenth failure, one wedged report; another failing event starts the count again, and
// a success drops the hold.
TEST(RemoteSyncDriverTest, BackOffDoublesToFiveMinutesAndReportsTheTenthFailure) {
  Fixture f;
  f.Relay.Namespaces = {{"ns", {{"main", {Ev("e1"), Ev("e2")}}}}};
  f.Importer.Scripted["e1"] = {Outcome::kLocalStateUnavailable};
  RemoteSyncDriver driver(f.Deps);
  const std::vector<int> want = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  std::vector<int> got;
  driver.Pass(base::Background());
  for (int failure = 1; failure <= 10; ++failure) {
    auto held = driver.RetryState("ns", "main");
    ASSERT_TRUE(held);
    ASSERT_EQ(held->Failures, failure);
    got.push_back(static_cast<int>((held->NextAttempt.Sub(f.Clock.Now())) / 1s));
    if (failure == 10) break;
    // Not a moment early.
    f.Relay.ClearCalls();
    f.Clock.Advance(held->NextAttempt.Sub(f.Clock.Now()) - 1ms);
    driver.Pass(base::Background());
    EXPECT_TRUE(f.Relay.Fetches().empty()) << failure;
    f.Clock.Advance(1ms);
    driver.Pass(base::Background());
    EXPECT_EQ(f.Relay.Fetches(), std::vector<std::string>{"main "}) << failure;
  }
  EXPECT_EQ(got, want);
  auto backoff = f.Log.Find("remote: inbound import failing; backing off branch");
  ASSERT_EQ(backoff.size(), 2u);
  EXPECT_EQ(Text(backoff[1], "failures"), "10");
  EXPECT_EQ(Text(backoff[1], "retry_in"), "300s");
  EXPECT_EQ(f.Log.Find("remote: stopping backfill at failed inbound import").size(), 1u);
  ASSERT_EQ(f.Published.size(), 1u);
  EXPECT_EQ(f.Published[0].first, "remote.backfill_wedged");
  const base::JsonValue& body = f.Published[0].second;
  ASSERT_TRUE(body.Find("namespace") && body.Find("branch") && body.Find("event_id") &&
              body.Find("failures"));
  EXPECT_EQ(body.Find("event_id")->AsString(), "e1");
  EXPECT_EQ(body.Find("branch")->AsString(), "main");
  EXPECT_EQ(body.Find("failures")->NumberText(), "10");

  // e1 goes through, e2 fails: a new hold at failure 1.
  f.Importer.Scripted["e1"] = {Outcome::kApplied};
  f.Importer.Scripted["e2"] = {Outcome::kLocalStateUnavailable};
  f.Clock.Advance(300s);
  driver.Pass(base::Background());
  auto held = driver.RetryState("ns", "main");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->LastEventID, "e2");
  EXPECT_EQ(held->Failures, 1);
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e1");
  // Then it imports: the hold goes, and a branch at its tip is not fetched again.
  f.Importer.Scripted["e2"] = {Outcome::kApplied};
  f.Clock.Advance(2s);
  driver.Pass(base::Background());
  EXPECT_FALSE(driver.RetryState("ns", "main"));
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e2");
  f.Relay.ClearCalls();
  driver.Pass(base::Background());
  EXPECT_TRUE(f.Relay.Fetches().empty());
  EXPECT_EQ(f.Published.size(), 1u);
}

// A fork listed before its base: the fork's first event finds its parent missing until the base
// branch is pulled later in the same pass; the fork is pulled again after it and comes in whole.
// While the base branch is held for a local reason, the fork is held too (its parent may still
// come from there) and comes in at the attempt after the base's.
TEST(RemoteSyncDriverTest, AForkListedBeforeItsBaseComesInOnceTheBaseIsIn) {
  const std::vector<FakeRelay::Namespace> relay = {
      {"ns",
       {{"fork", {Ev("f1", "m2"), Ev("f2", "f1"), Ev("f3", "f2")}},
        {"main", {Ev("m1"), Ev("m2", "m1"), Ev("m3", "m2")}}}}};
  {
    SCOPED_TRACE("base pulled in the same pass");
    Fixture f;
    f.Relay.Namespaces = relay;
    RemoteSyncDriver driver(f.Deps);
    driver.Pass(base::Background());
    EXPECT_EQ(driver.SinceCursor("ns", "main"), "m3");
    EXPECT_EQ(driver.SinceCursor("ns", "fork"), "f3");
    EXPECT_FALSE(driver.RetryState("ns", "fork"));
    EXPECT_EQ(f.Importer.Seen,
              (std::vector<std::string>{"f1", "f2", "f3", "m1", "m2", "m3", "f1", "f2", "f3"}));
    EXPECT_TRUE(f.Log.Find("remote: stopping backfill at failed inbound import").empty());
  }
  SCOPED_TRACE("base held for a local reason");
  Fixture f;
  f.Relay.Namespaces = relay;
  f.Importer.Scripted["m2"] = {Outcome::kLocalStateUnavailable, Outcome::kApplied};
  RemoteSyncDriver driver(f.Deps);
  driver.Pass(base::Background());
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "m1");
  EXPECT_FALSE(driver.SinceCursor("ns", "fork"));
  auto held = driver.RetryState("ns", "fork");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->LastEventID, "f1");
  EXPECT_EQ(held->NextAttempt.Sub(f.Clock.Now()), base::Duration(2s));
  auto stops = f.Log.Find("remote: stopping backfill at failed inbound import");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(Text(stops[1], "event_id"), "f1");
  EXPECT_EQ(Text(stops[1], "reason"),
            "inbound event's parent not imported yet; not advancing cursor past it");

  f.Clock.Advance(2s);
  driver.Pass(base::Background());
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "m3");
  EXPECT_EQ(driver.SinceCursor("ns", "fork"), "f3");
  EXPECT_FALSE(driver.RetryState("ns", "fork"));
  EXPECT_FALSE(driver.RetryState("ns", "main"));
  EXPECT_TRUE(f.Importer.Applied.contains("h-f3"));
}

// Pages follow the relay's next cursor; an empty one ends the branch, a failing fetch ends it
// too, keeps what the earlier pages took, and is logged each time.
TEST(RemoteSyncDriverTest, PagesFollowTheNextCursorAndAFailedFetchKeepsWhatWasTaken) {
  Fixture f;
  FakeRelay::Branch b{"main", {}};
  for (int i = 1; i <= 250; ++i) b.Events.push_back(Ev("e" + std::to_string(i)));
  f.Relay.Namespaces = {{"ns", {b}}};
  RemoteSyncDriver driver(f.Deps);
  driver.Pass(base::Background());
  EXPECT_EQ(f.Relay.Fetches(), (std::vector<std::string>{"main ", "main @100", "main @200"}));
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e250");
  EXPECT_EQ(f.Importer.Seen.size(), 250u);

  f.Relay.Namespaces[0].Branches[0].Events.push_back(Ev("e251"));
  f.Relay.FailFetch = true;
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  EXPECT_EQ(f.Log.Find("remote: fetch not ready (will retry)").size(), 2u);
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e250");
  f.Relay.FailFetch = false;
  f.Relay.ClearCalls();
  driver.Pass(base::Background());
  EXPECT_EQ(f.Relay.Fetches(), std::vector<std::string>{"main e250"});
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e251");
}

// A plug-in that never answers one call holds a pass for that call's time limit only.
TEST(RemoteSyncDriverTest, ACallThePlugInNeverAnswersEndsAtItsTimeLimit) {
  struct Case {
    std::string Call;
    base::Duration Limit;
    std::string Log;
  };
  const std::vector<Case> cases = {
      {"enumerate", 30s, "remote: enumerate not ready (will retry)"},
      {"subscribe", 30s, "remote: subscribe to one or more namespaces failed"},
      {"fetch", 30s, "remote: fetch not ready (will retry)"},
      {"register", 10s, "remote: register wrap key not ready (will retry)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Call);
    Fixture f;
    f.Relay.Namespaces = {{"ns", {{"main", {Ev("e1")}}}}};
    f.Relay.Hang = c.Call;
    RemoteSyncDriver driver(f.Deps);
    std::atomic<bool> returned{false};
    std::thread pass([&] {
      driver.Pass(base::Background());
      returned = true;
    });
    // Once the call is in, its time limit is armed.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(f.Relay.Mu);
        if (f.Relay.Hung == 1) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    f.Clock.BlockUntilTimers(1);
    f.Clock.Advance(c.Limit - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load()) << "still waiting for the answer";
    f.Clock.Advance(1ms);
    pass.join();
    auto lines = f.Log.Find(c.Log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Text(lines[0], "err"), "context deadline exceeded");
    // The next pass goes on once the plug-in answers again.
    f.Relay.Hang.clear();
    driver.Pass(base::Background());
    EXPECT_EQ(driver.SinceCursor("ns", "main"), "e1");
  }
}

// Registration and subscription: namespaces with an empty ID are pulled but never subscribed;
// the not-ready lines come once per run of failures; a plug-in restart registers and subscribes
// again without loading the key again, and the since cursors carry over.
TEST(RemoteSyncDriverTest, RestartRegistersAndSubscribesAgainAndNotReadyIsLoggedOnce) {
  Fixture f;
  f.Relay.Namespaces = {{"", {{"acct", {Ev("a1")}}}},
                        {"ns-1", {{"main", {Ev("e1")}}}},
                        {"ns-2", {{"main", {Ev("x1")}}}}};
  f.Relay.FailSubscribe = {"ns-2"};
  f.KeyFails = true;
  RemoteSyncDriver driver(f.Deps);
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  EXPECT_EQ(f.Logged("remote: load wrap pubkey for registration failed (will retry)"), 1u);
  EXPECT_TRUE(f.Relay.Registered.empty());
  EXPECT_EQ(f.Relay.Subscribed, (std::vector<std::string>{"ns-1", "ns-2", "ns-2"}));
  EXPECT_EQ(f.Logged("remote: subscribe to one or more namespaces failed"), 1u);
  auto subscribed_lines = f.Log.Find("remote: subscribed to namespaces");
  ASSERT_EQ(subscribed_lines.size(), 1u);
  EXPECT_EQ(Text(subscribed_lines[0], "count"), "1");
  EXPECT_EQ(Text(subscribed_lines[0], "namespaces"), "\"ns-1\", \"ns-2\"");
  EXPECT_EQ(driver.SinceCursor("", "acct"), "a1") << "pulled though never subscribed";

  // The key loads; registration fails until the relay takes it.
  f.KeyFails = false;
  f.Relay.FailRegister = true;
  f.Relay.FailSubscribe.clear();
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  EXPECT_EQ(f.KeyLoads, 3);
  EXPECT_EQ(f.Logged("remote: register wrap key not ready (will retry)"), 1u);
  f.Relay.FailRegister = false;
  driver.Pass(base::Background());
  EXPECT_TRUE(driver.Registered());
  EXPECT_EQ(f.Logged("remote: registered device wrap pubkey with the account"), 1u);

  // Enumerate fails twice (logged once), recovers, fails again (logged again).
  f.Relay.FailEnumerate = true;
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  f.Relay.FailEnumerate = false;
  driver.Pass(base::Background());
  f.Relay.FailEnumerate = true;
  driver.Pass(base::Background());
  f.Relay.FailEnumerate = false;
  EXPECT_EQ(f.Logged("remote: enumerate not ready (will retry)"), 2u);

  // A restart: everything registered and subscribed again, the key not reloaded, nothing pulled
  // again.
  f.Relay.ClearCalls();
  f.Importer.Seen.clear();
  f.Relay.Restarts = 1;
  driver.Pass(base::Background());
  EXPECT_EQ(f.Relay.Registered.size(), 1u);
  EXPECT_EQ(f.Relay.Subscribed, (std::vector<std::string>{"ns-1", "ns-2"}));
  EXPECT_EQ(f.KeyLoads, 3);
  EXPECT_TRUE(f.Importer.Seen.empty());
  f.Relay.ClearCalls();
  driver.Pass(base::Background());
  EXPECT_TRUE(f.Relay.Registered.empty() && f.Relay.Subscribed.empty());
}

// The loop itself: nothing for 500 ms, then a pass per tick until the context ends; a restart
// between passes brings registration and subscription again.
TEST(RemoteSyncDriverTest, RunStartsAfterHalfASecondAndEndsWithItsContext) {
  Fixture f;
  f.Relay.Namespaces = {{"ns", {{"main", {Ev("e1")}}}}};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { RunRemoteSyncDriver(ctx, f.Deps); });
  auto enumerates = [&] {
    std::lock_guard l(f.Relay.Mu);
    return f.Relay.Enumerates;
  };
  auto wait_for = [&](int n) {
    for (int i = 0; i < 2000 && enumerates() < n; ++i) std::this_thread::sleep_for(1ms);
    return enumerates();
  };
  f.Clock.BlockUntilTimers(1);
  f.Clock.Advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(enumerates(), 0);
  f.Clock.Advance(1ms);
  EXPECT_EQ(wait_for(1), 1);
  f.Clock.BlockUntilTimers(1);
  f.Relay.Restarts = 3;
  f.Clock.Advance(500ms);
  EXPECT_EQ(wait_for(2), 2);
  cancel();
  run.join();
  std::lock_guard l(f.Relay.Mu);
  EXPECT_EQ(f.Relay.Registered.size(), 2u);
  EXPECT_EQ(f.Relay.Subscribed, (std::vector<std::string>{"ns", "ns"}));
}

// The two connected-only sweeps: a tick while not connected is skipped, a failure is a warning,
// a count above 0 an info line; the first tick comes one interval after the start.
TEST(RemoteSweepTickersTest, SweepOnlyWhileConnected) {
  struct Case {
    std::string Name;
    base::Duration Interval;
    void (*Run)(const base::Context&, const ConnectionState&, const RemoteHeadSweep&, base::Logger&,
                base::Clock&);
    std::string Failed;
    std::string Done;
  };
  const std::vector<Case> cases = {
      {"republisher", 5min, &RunRemoteChangedHeadRepublisher,
       "remote: changed-head republish failed (will retry)",
       "remote: republished changed local heads"},
      {"backfill", 10min, &RunRemoteRetainedBackfillTicker,
       "remote: retained baseline backfill failed (will retry)",
       "remote: backfilled retained baselines for never-published heads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::FakeClock clock;
    base::CapturingLogger log;
    std::mutex mu;
    std::string state = "connecting";
    int asked = 0, swept = 0;
    std::vector<base::Result<int64_t>> answers = {
        std::unexpected(base::NewError("remote publisher: boom")), int64_t{0}, int64_t{3}};
    auto state_fn = [&] {
      std::lock_guard l(mu);
      ++asked;
      return state;
    };
    auto sweep = [&](const base::Context&) -> base::Result<int64_t> {
      std::lock_guard l(mu);
      return answers.at(static_cast<size_t>(swept++));
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([&, ctx = ctx] { c.Run(ctx, state_fn, sweep, log, clock); });
    auto tick = [&](int want_asked) {
      clock.BlockUntilTimers(1);
      clock.Advance(c.Interval);
      for (int i = 0; i < 2000; ++i) {
        {
          std::lock_guard l(mu);
          if (asked >= want_asked) return;
        }
        std::this_thread::sleep_for(1ms);
      }
    };
    clock.BlockUntilTimers(1);
    clock.Advance(c.Interval - 1ms);
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard l(mu);
      EXPECT_EQ(asked, 0) << "the first run comes after one interval";
    }
    clock.Advance(1ms);
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard l(mu);
        if (asked >= 1) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    {
      std::lock_guard l(mu);
      state = "connected";
    }
    tick(2);
    tick(3);
    tick(4);
    cancel();
    t.join();
    EXPECT_EQ(swept, 3) << "the tick before the connection was skipped";
    auto failed = log.Find(c.Failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Level, base::LogLevel::kWarn);
    EXPECT_EQ(Text(failed[0], "err"), "remote publisher: boom");
    auto done = log.Find(c.Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(Text(done[0], "count"), "3");
    EXPECT_EQ(log.Entries().size(), 2u);
  }
}

}  // namespace
}  // namespace torvelin::remote::inbound
