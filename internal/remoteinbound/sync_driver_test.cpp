/*
 * Runs the sync driver's pass, its loop and two sweep tickers against in-memory doubles, with time
 * moved by hand on a fake clock. A pass enumerates the relay double, fetches branch pages from it
 * and hands the events to a scripted importer, whose outcomes decide how far each branch's since
 * cursor moves. The tests then read the driver's cursors and retry states, the calls the relay
 * recorded, the captured log and the published messages. Tests that call a pass directly touch the
 * doubles without locking, while those that run it on a second thread wait for its timers before
 * they advance the clock.
 */
#include "internal/remoteinbound/sync_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"

namespace torvelin::remoteinbound {
namespace {

using namespace std::chrono_literals;
using Outcome = remotesync::ImportOutcome;

// The relay as the driver sees it: namespaces of branches of events, paged by a cursor of this
// double ("@<index>"); a since that names an event resumes after it.
class FakeRelay final : public RemoteSyncDriverClient {
 public:
  // Events stand in branch order, oldest first: the last one is reported as the tip, and cursors
  // count positions in this vector.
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
    // A unique_lock rather than a lock_guard, because Hang has to release it while the call stays
    // blocked.
    std::unique_lock l(mu);
    // Counted before the call can hang or fail, so the count covers attempts, not answers.
    ++enumerates;
    if (hang == "enumerate") return Hang(ctx, l);
    if (fail_enumerate)
      return std::unexpected(base::NewError("daemon: remote plugin reconnecting"));
    proto::RemoteEnumerateResult r;
    for (const Namespace& n : namespaces) {
      proto::RemoteNamespaceManifest& m = r.Namespaces.emplace_back();
      m.NamespaceID = n.ID;
      for (const Branch& b : n.Branches) {
        proto::RemoteBranchManifest& bm = m.Branches.emplace_back();
        bm.BranchID = b.ID;
        // A branch without events reports an empty tip, since back() on an empty vector is
        // undefined.
        bm.TipEventID = b.Events.empty() ? "" : b.Events.back().EventID;
      }
    }
    return r;
  }

  base::Result<proto::RemoteFetchResult> Fetch(const base::Context& ctx,
                                               const proto::RemoteFetchParams& p) override {
    std::unique_lock l(mu);
    // Recorded as branch, space, since: a fetch from the start of main reads "main " with its
    // trailing space, a later page "main @100". The namespace is left out.
    fetches.push_back(p.BranchID + " " + p.Since);
    if (hang == "fetch") return Hang(ctx, l);
    if (fail_fetch) return std::unexpected(base::NewError("daemon: remote plugin reconnecting"));
    const Branch* b = Find(p.NamespaceID, p.BranchID);
    proto::RemoteFetchResult r;
    // Stays 0 for an empty since and for an event ID the branch does not hold, so both serve the
    // branch from its start.
    size_t from = 0;
    if (p.Since.starts_with("@")) {
      // The number is a position counted from 0: "@100" starts at the 101st event.
      from = std::stoul(p.Since.substr(1));
    } else if (!p.Since.empty() && b != nullptr) {
      for (size_t i = 0; i < b->Events.size(); ++i) {
        if (b->Events[i].EventID == p.Since) from = i + 1;
      }
    }
    // An unknown branch is answered with an empty page and no next cursor, not with an error.
    if (b == nullptr) return r;
    // Cuts the last page short: with 250 events and a limit of 100, a fetch from "@200" ends at
    // 250 instead of 300.
    size_t end = std::min(b->Events.size(), from + static_cast<size_t>(p.Limit));
    r.Events.assign(b->Events.begin() + static_cast<long>(from),
                    b->Events.begin() + static_cast<long>(end));
    // Left empty on the last page, which is how the driver learns that the branch has no more to
    // fetch.
    if (end < b->Events.size()) r.NextCursor = "@" + std::to_string(end);
    return r;
  }

  base::Error RegisterWrapKey(const base::Context& ctx, std::vector<uint8_t> key) override {
    std::unique_lock l(mu);
    // Kept before the call can hang or fail, so the list shows each attempt, including refused
    // ones.
    registered.push_back(key);
    if (hang == "register") return Hang(ctx, l).error();
    if (fail_register) return base::NewError("daemon: remote plugin reconnecting");
    return {};
  }

  // Read without mu, which is why restarts is atomic.
  uint64_t RestartCount() override { return restarts.load(); }

  base::Error Subscribe(const base::Context& ctx, const std::string& ns) override {
    std::unique_lock l(mu);
    subscribed.push_back(ns);
    if (hang == "subscribe") return Hang(ctx, l).error();
    // Refuses by namespace, so one pass can see some subscriptions succeed and others fail.
    if (fail_subscribe.contains(ns)) return base::NewError("fakerelay: refused " + ns);
    return {};
  }

  // A call the plug-in never answers: it returns only when its context ends.
  std::unexpected<base::Error> Hang(const base::Context& ctx, std::unique_lock<std::mutex>& l) {
    // Raised while mu is still held, so a test that reads 1 under mu knows the call has arrived.
    ++hung;
    // Without this the test thread would block on mu while polling hung, and would not get to
    // advance the clock that ends the call.
    l.unlock();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The callback uses locals of this frame by reference. It notifies with m held, so the waiter
    // cannot return and destroy cv before notify_all is done.
    base::DoneCallback cb = ctx.OnDone([&] {
      std::lock_guard g(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock g(m);
    // The flag covers a context that ends before the wait begins; a bare wait would miss that
    // notification.
    cv.wait(g, [&] { return done; });
    return std::unexpected(ctx.Err());
  }

  // The caller must hold mu. The pointer leads into namespaces and is valid until a test changes
  // those vectors; an unknown namespace or branch gives null.
  const Branch* Find(const std::string& ns, const std::string& branch) const {
    for (const Namespace& n : namespaces) {
      if (n.ID != ns) continue;
      for (const Branch& b : n.Branches) {
        if (b.ID == branch) return &b;
      }
    }
    return nullptr;
  }

  std::vector<std::string> Fetches() {
    std::lock_guard l(mu);
    return fetches;
  }
  // Drops the recorded calls and nothing else: the events, the failure switches, hung and restarts
  // stay as they were.
  void ClearCalls() {
    std::lock_guard l(mu);
    fetches.clear();
    subscribed.clear();
    registered.clear();
    enumerates = 0;
  }

  std::mutex mu;
  std::vector<Namespace> namespaces;
  // Names the one call that blocks: "enumerate", "fetch", "register" or "subscribe"; empty means
  // none. It is tested before the failure switches, so it wins over them.
  std::string hang;
  bool fail_enumerate = false, fail_fetch = false, fail_register = false;
  std::set<std::string> fail_subscribe;
  std::atomic<uint64_t> restarts{0};
  int enumerates = 0;
  int hung = 0;
  std::vector<std::string> fetches;
  std::vector<std::string> subscribed;
  std::vector<std::vector<uint8_t>> registered;
};

// The hash is derived from the ID, so a child can name its parent before that event exists:
// Ev("f1", "m2") carries the parent hash "h-m2", which is the hash of Ev("m2"). Without a parent
// the hash stays empty and the importer asks for none.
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
  std::map<std::string, std::vector<Outcome>> scripted;
  std::set<std::string> applied;  // event hashes
  // Takes each event offered whatever its outcome, so a retried event appears again.
  std::vector<std::string> seen;

  std::vector<Outcome> operator()(const std::vector<remotesync::RemoteEvent>& events) {
    std::vector<Outcome> out;
    for (const auto& e : events) {
      seen.push_back(e.EventID);
      auto s = scripted.find(e.EventID);
      Outcome o = Outcome::kApplied;
      // A scripted outcome goes before the parent check, so a scripted event can be applied though
      // its parent is missing.
      if (s != scripted.end() && !s->second.empty()) {
        o = s->second.front();
        // The last entry is kept: a list of two gives the first outcome once and the second from
        // then on, while a list of one, as in the back-off test, holds for every attempt.
        if (s->second.size() > 1) s->second.erase(s->second.begin());
      } else if (!e.ParentHash.empty() && !applied.contains(e.ParentHash)) {
        o = Outcome::kMissingParent;
      }
      // Goes in at once, so a child later in the same page finds its parent. Other outcomes,
      // kAlreadyPresent included, do not make the hash known here.
      if (o == Outcome::kApplied) applied.insert(e.EventHash);
      out.push_back(o);
    }
    // One outcome per event, in the same order. The importer goes on past a failing event;
    // stopping there is left to the driver.
    return out;
  }
};

// The dependencies hold the addresses of these members and lambdas that capture this, so the
// fixture must stay in place and outlive the driver built from deps.
struct Fixture {
  Fixture() {
    deps.Client = &relay;
    deps.WrapPublicKey = [this]() -> base::Result<std::vector<uint8_t>> {
      // Counted before the failure check, so failed loads count as well.
      ++key_loads;
      if (key_fails) return std::unexpected(base::NewError("keys: load or create wrap identity"));
      return std::vector<uint8_t>(32, 7);
    };
    deps.Import = [this](const std::vector<remotesync::RemoteEvent>& e) { return importer(e); };
    deps.Logger = &log;
    deps.Publish = [this](const std::string& topic, const base::JsonValue& body) {
      std::lock_guard l(mu);
      published.emplace_back(topic, body);
    };
    deps.Clock = &clock;
  }
  size_t Logged(std::string_view msg) const { return log.Find(msg).size(); }

  FakeRelay relay;
  FakeImporter importer;
  base::CapturingLogger log;
  base::FakeClock clock;
  int key_loads = 0;
  bool key_fails = false;
  std::mutex mu;
  std::vector<std::pair<std::string, base::JsonValue>> published;
  RemoteSyncDriverDeps deps;
};

// Gives an attribute as text for comparison: "" when the key is absent, "?" when it holds a type
// not handled here. Durations are cut to whole seconds, so 2.9 s would read "2s".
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
    std::string name;
    std::vector<Outcome> outcomes;  // of events e1, e2, ...
    std::string since;              // expected afterwards
    std::string held_at;            // the retry state's event; empty: none
    std::string reason;
  };
  // In the first case e1 is applied and e2 rejected, and both let the cursor move; e3 holds it.
  // The cursor stays at e2 although e4 would have been applied.
  const std::vector<Case> cases = {
      {"local state unavailable",
       {Outcome::kApplied, Outcome::kRejected, Outcome::kLocalStateUnavailable, Outcome::kApplied},
       "e2",
       "e3",
       "inbound import transiently failed; not advancing cursor past it"},
      {"missing parent",
       {Outcome::kApplied, Outcome::kMissingParent, Outcome::kApplied},
       "e1",
       "e2",
       "inbound event's parent not imported yet; not advancing cursor past it"},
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
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeRelay::Branch b{"main", {}};
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      const std::string id = "e" + std::to_string(i + 1);
      b.Events.push_back(Ev(id));
      f.importer.scripted[id] = {c.outcomes[i]};
    }
    f.relay.namespaces = {{"ns", {b}}};
    RemoteSyncDriver driver(f.deps);
    driver.Pass(base::Background());
    // A branch held at its first event has no cursor yet, and value_or turns that into the empty
    // string the case expects.
    EXPECT_EQ(driver.SinceCursor("ns", "main").value_or(""), c.since);
    auto held = driver.RetryState("ns", "main");
    if (c.held_at.empty()) {
      EXPECT_FALSE(held);
      EXPECT_EQ(f.log.Entries().size(), 2u) << "registered and subscribed, nothing else";
      continue;
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(held->LastEventID, c.held_at);
    EXPECT_EQ(held->Failures, 1);
    // The fake clock stands still during the pass, so the difference is the exact delay.
    EXPECT_EQ(held->NextAttempt.Sub(f.clock.Now()), base::Duration(2s));
    auto stop = f.log.Find("remote: stopping backfill at failed inbound import");
    auto backoff = f.log.Find("remote: inbound import failing; backing off branch");
    ASSERT_EQ(stop.size(), 1u);
    ASSERT_EQ(backoff.size(), 1u);
    EXPECT_EQ(stop[0].Level, base::LogLevel::kWarn);
    EXPECT_EQ(Text(stop[0], "event_id"), c.held_at);
    EXPECT_EQ(Text(stop[0], "reason"), c.reason);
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
  f.relay.namespaces = {{"ns", {{"main", {Ev("e1"), Ev("e2")}}}}};
  f.importer.scripted["e1"] = {Outcome::kLocalStateUnavailable};
  RemoteSyncDriver driver(f.deps);
  // The eighth failure gives 256 s; the ninth would double to 512 s and is capped at 300 s, as is
  // the tenth.
  const std::vector<int> want = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  std::vector<int> got;
  // Produces failure 1. Each round of the loop checks the current failure and then causes the next
  // one, so the break at 10 keeps an eleventh from happening.
  driver.Pass(base::Background());
  for (int failure = 1; failure <= 10; ++failure) {
    auto held = driver.RetryState("ns", "main");
    ASSERT_TRUE(held);
    ASSERT_EQ(held->Failures, failure);
    got.push_back(static_cast<int>((held->NextAttempt.Sub(f.clock.Now())) / 1s));
    if (failure == 10) break;
    // Not a moment early.
    f.relay.ClearCalls();
    f.clock.Advance(held->NextAttempt.Sub(f.clock.Now()) - 1ms);
    driver.Pass(base::Background());
    EXPECT_TRUE(f.relay.Fetches().empty()) << failure;
    f.clock.Advance(1ms);
    driver.Pass(base::Background());
    // The since part is still empty because e1, the first event, has not got through.
    EXPECT_EQ(f.relay.Fetches(), std::vector<std::string>{"main "}) << failure;
  }
  EXPECT_EQ(got, want);
  auto backoff = f.log.Find("remote: inbound import failing; backing off branch");
  ASSERT_EQ(backoff.size(), 2u);
  EXPECT_EQ(Text(backoff[1], "failures"), "10");
  EXPECT_EQ(Text(backoff[1], "retry_in"), "300s");
  EXPECT_EQ(f.log.Find("remote: stopping backfill at failed inbound import").size(), 1u);
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].first, "remote.backfill_wedged");
  const base::JsonValue& body = f.published[0].second;
  // Asserted first because the lines below go through these pointers.
  ASSERT_TRUE(body.Find("namespace") && body.Find("branch") && body.Find("event_id") &&
              body.Find("failures"));
  EXPECT_EQ(body.Find("event_id")->AsString(), "e1");
  EXPECT_EQ(body.Find("branch")->AsString(), "main");
  EXPECT_EQ(body.Find("failures")->NumberText(), "10");

  // e1 goes through, e2 fails: a new hold at failure 1.
  f.importer.scripted["e1"] = {Outcome::kApplied};
  f.importer.scripted["e2"] = {Outcome::kLocalStateUnavailable};
  // The delay set by the tenth failure; any less and the branch would still be held and the new
  // outcomes not reached.
  f.clock.Advance(300s);
  driver.Pass(base::Background());
  auto held = driver.RetryState("ns", "main");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->LastEventID, "e2");
  EXPECT_EQ(held->Failures, 1);
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e1");
  // Then it imports: the hold goes, and a branch at its tip is not fetched again.
  f.importer.scripted["e2"] = {Outcome::kApplied};
  f.clock.Advance(2s);
  driver.Pass(base::Background());
  EXPECT_FALSE(driver.RetryState("ns", "main"));
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e2");
  f.relay.ClearCalls();
  driver.Pass(base::Background());
  EXPECT_TRUE(f.relay.Fetches().empty());
  EXPECT_EQ(f.published.size(), 1u);
}

// A fork listed before its base: the fork's first event finds its parent missing until the base
// branch is pulled later in the same pass. The fork is held, not skipped, and comes in whole at
// its next attempt.
TEST(RemoteSyncDriverTest, AForkListedBeforeItsBaseIsPulledOnceTheBaseIsIn) {
  Fixture f;
  f.relay.namespaces = {{"ns",
                         {{"fork", {Ev("f1", "m2"), Ev("f2", "f1"), Ev("f3", "f2")}},
                          {"main", {Ev("m1"), Ev("m2", "m1"), Ev("m3", "m2")}}}}};
  RemoteSyncDriver driver(f.deps);
  // The fork is pulled first, and f1 finds "h-m2" not applied; f2 and f3 miss their parents in
  // turn. Main then applies m1 to m3, too late for the fork in this pass.
  driver.Pass(base::Background());
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "m3");
  EXPECT_FALSE(driver.SinceCursor("ns", "fork"));
  ASSERT_TRUE(driver.RetryState("ns", "fork"));
  EXPECT_EQ(driver.RetryState("ns", "fork")->LastEventID, "f1");

  // The parent is in by now, but the hold from the first failure still has its 2 s to run.
  f.clock.Advance(2s);
  driver.Pass(base::Background());
  // One attempt is enough: f1 is applied and makes its hash known to f2, and f2 to f3, within the
  // same page.
  EXPECT_EQ(driver.SinceCursor("ns", "fork"), "f3");
  EXPECT_FALSE(driver.RetryState("ns", "fork"));
  EXPECT_TRUE(f.importer.applied.contains("h-f3"));
}

// Pages follow the relay's next cursor; an empty one ends the branch, a failing fetch ends it
// too, keeps what the earlier pages took, and is logged each time.
TEST(RemoteSyncDriverTest, PagesFollowTheNextCursorAndAFailedFetchKeepsWhatWasTaken) {
  Fixture f;
  FakeRelay::Branch b{"main", {}};
  for (int i = 1; i <= 250; ++i) b.Events.push_back(Ev("e" + std::to_string(i)));
  f.relay.namespaces = {{"ns", {b}}};
  RemoteSyncDriver driver(f.deps);
  driver.Pass(base::Background());
  EXPECT_EQ(f.relay.Fetches(), (std::vector<std::string>{"main ", "main @100", "main @200"}));
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e250");
  EXPECT_EQ(f.importer.seen.size(), 250u);

  // Moves the tip past the cursor. Without a new event the branch would count as up to date and
  // the failing fetch would not be tried.
  f.relay.namespaces[0].Branches[0].Events.push_back(Ev("e251"));
  f.relay.fail_fetch = true;
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  EXPECT_EQ(f.log.Find("remote: fetch not ready (will retry)").size(), 2u);
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e250");
  f.relay.fail_fetch = false;
  f.relay.ClearCalls();
  // The clock has not moved since the failures: a failed fetch puts no hold on the branch, unlike
  // a failed import.
  driver.Pass(base::Background());
  // A new pass resumes from the last event taken, not from a page cursor of the earlier pass.
  EXPECT_EQ(f.relay.Fetches(), std::vector<std::string>{"main e250"});
  EXPECT_EQ(driver.SinceCursor("ns", "main"), "e251");
}

// A plug-in that never answers one call holds a pass for that call's time limit only.
TEST(RemoteSyncDriverTest, ACallThePlugInNeverAnswersEndsAtItsTimeLimit) {
  struct Case {
    std::string call;
    base::Duration limit;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"enumerate", 30s, "remote: enumerate not ready (will retry)"},
      {"subscribe", 30s, "remote: subscribe to one or more namespaces failed"},
      {"fetch", 30s, "remote: fetch not ready (will retry)"},
      {"register", 10s, "remote: register wrap key not ready (will retry)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Fixture f;
    f.relay.namespaces = {{"ns", {{"main", {Ev("e1")}}}}};
    f.relay.hang = c.call;
    RemoteSyncDriver driver(f.deps);
    std::atomic<bool> returned{false};
    // On a thread of its own, because the pass blocks until this thread advances the clock.
    std::thread pass([&] {
      driver.Pass(base::Background());
      returned = true;
    });
    // Once the call is in, its time limit is armed.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(f.relay.mu);
        if (f.relay.hung == 1) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    f.clock.BlockUntilTimers(1);
    f.clock.Advance(c.limit - 1ms);
    // Real time for a pass that ends too early to show itself; a correct pass is still blocked
    // however long this takes.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load()) << "still waiting for the answer";
    f.clock.Advance(1ms);
    pass.join();
    auto lines = f.log.Find(c.log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Text(lines[0], "err"), "context deadline exceeded");
    // The next pass goes on once the plug-in answers again.
    f.relay.hang.clear();
    driver.Pass(base::Background());
    EXPECT_EQ(driver.SinceCursor("ns", "main"), "e1");
  }
}

// Registration and subscription: namespaces with an empty ID are pulled but never subscribed;
// the not-ready lines come once per run of failures; a plug-in restart registers and subscribes
// again without loading the key again, and the since cursors carry over.
TEST(RemoteSyncDriverTest, RestartRegistersAndSubscribesAgainAndNotReadyIsLoggedOnce) {
  Fixture f;
  f.relay.namespaces = {{"", {{"acct", {Ev("a1")}}}},
                        {"ns-1", {{"main", {Ev("e1")}}}},
                        {"ns-2", {{"main", {Ev("x1")}}}}};
  f.relay.fail_subscribe = {"ns-2"};
  f.key_fails = true;
  RemoteSyncDriver driver(f.deps);
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  EXPECT_EQ(f.Logged("remote: load wrap pubkey for registration failed (will retry)"), 1u);
  EXPECT_TRUE(f.relay.registered.empty());
  // The first pass asks for both; ns-2 is refused, so the second pass asks for ns-2 alone.
  EXPECT_EQ(f.relay.subscribed, (std::vector<std::string>{"ns-1", "ns-2", "ns-2"}));
  EXPECT_EQ(f.Logged("remote: subscribe to one or more namespaces failed"), 1u);
  auto subscribed = f.log.Find("remote: subscribed to namespaces");
  ASSERT_EQ(subscribed.size(), 1u);
  // Counts the one success, ns-1, while the namespaces attribute below lists the refused ns-2 too.
  EXPECT_EQ(Text(subscribed[0], "count"), "1");
  EXPECT_EQ(Text(subscribed[0], "namespaces"), "\"ns-1\", \"ns-2\"");
  EXPECT_EQ(driver.SinceCursor("", "acct"), "a1") << "pulled though never subscribed";

  // The key loads; registration fails until the relay takes it.
  f.key_fails = false;
  f.relay.fail_register = true;
  f.relay.fail_subscribe.clear();
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  // Two failed loads in the first two passes and one good load in the third. The fourth pass
  // retries the registration with the key already loaded.
  EXPECT_EQ(f.key_loads, 3);
  EXPECT_EQ(f.Logged("remote: register wrap key not ready (will retry)"), 1u);
  f.relay.fail_register = false;
  driver.Pass(base::Background());
  EXPECT_TRUE(driver.Registered());
  EXPECT_EQ(f.Logged("remote: registered device wrap pubkey with the account"), 1u);

  // Enumerate fails twice (logged once), recovers, fails again (logged again).
  f.relay.fail_enumerate = true;
  driver.Pass(base::Background());
  driver.Pass(base::Background());
  f.relay.fail_enumerate = false;
  driver.Pass(base::Background());
  f.relay.fail_enumerate = true;
  driver.Pass(base::Background());
  f.relay.fail_enumerate = false;
  // Of the three failed passes the first two form one run and give one line; the good pass between
  // them and the third ends that run, so the third gives another.
  EXPECT_EQ(f.Logged("remote: enumerate not ready (will retry)"), 2u);

  // A restart: everything registered and subscribed again, the key not reloaded, nothing pulled
  // again.
  f.relay.ClearCalls();
  f.importer.seen.clear();
  f.relay.restarts = 1;
  driver.Pass(base::Background());
  EXPECT_EQ(f.relay.registered.size(), 1u);
  EXPECT_EQ(f.relay.subscribed, (std::vector<std::string>{"ns-1", "ns-2"}));
  EXPECT_EQ(f.key_loads, 3);
  // The cursors outlived the restart and equal the tips, so no event is offered to the importer
  // again.
  EXPECT_TRUE(f.importer.seen.empty());
  f.relay.ClearCalls();
  // The restart count is unchanged since the last pass, so neither call is repeated.
  driver.Pass(base::Background());
  EXPECT_TRUE(f.relay.registered.empty() && f.relay.subscribed.empty());
}

// The loop itself: nothing for 500 ms, then a pass per tick until the context ends; a restart
// between passes brings registration and subscription again.
TEST(RemoteSyncDriverTest, RunStartsAfterHalfASecondAndEndsWithItsContext) {
  Fixture f;
  f.relay.namespaces = {{"ns", {{"main", {Ev("e1")}}}}};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { RunRemoteSyncDriver(ctx, f.deps); });
  auto enumerates = [&] {
    std::lock_guard l(f.relay.mu);
    return f.relay.enumerates;
  };
  // Gives up after about 2 s of real time and returns the count it has, so a loop that stalls
  // fails the expectation instead of hanging the test.
  auto wait_for = [&](int n) {
    for (int i = 0; i < 2000 && enumerates() < n; ++i) std::this_thread::sleep_for(1ms);
    return enumerates();
  };
  f.clock.BlockUntilTimers(1);
  // One millisecond short of the initial delay, to show that the first pass does not come early.
  f.clock.Advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(enumerates(), 0);
  f.clock.Advance(1ms);
  EXPECT_EQ(wait_for(1), 1);
  f.clock.BlockUntilTimers(1);
  // A jump from 0 to 3 brings one new registration, not three: what matters is that the count
  // differs from the one seen before.
  f.relay.restarts = 3;
  f.clock.Advance(500ms);
  EXPECT_EQ(wait_for(2), 2);
  cancel();
  run.join();
  std::lock_guard l(f.relay.mu);
  // One from the first pass and one from the pass after the restart count changed.
  EXPECT_EQ(f.relay.registered.size(), 2u);
  EXPECT_EQ(f.relay.subscribed, (std::vector<std::string>{"ns", "ns"}));
}

// The two connected-only sweeps: a tick while not connected is skipped, a failure is a warning,
// a count above 0 an info line; the first tick comes one interval after the start.
TEST(RemoteSweepTickersTest, SweepOnlyWhileConnected) {
  struct Case {
    std::string name;
    base::Duration interval;
    // Both tickers share this signature, so one body tests them with their own intervals and log
    // lines.
    void (*run)(const base::Context&, const ConnectionState&, const RemoteHeadSweep&, base::Logger&,
                base::Clock&);
    std::string failed;
    std::string done;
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
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    base::CapturingLogger log;
    std::mutex mu;
    std::string state = "connecting";
    int asked = 0, swept = 0;
    // Used up in order, one per sweep that runs: the error gives the warning, 0 gives no line and
    // 3 gives the info line. A fourth sweep would make at() throw.
    std::vector<base::Result<int64_t>> answers = {
        std::unexpected(base::NewError("remote publisher: boom")), int64_t{0}, int64_t{3}};
    auto state_fn = [&] {
      std::lock_guard l(mu);
      // Counts the ticks that looked at the state, skipped ones included, which lets the test
      // follow ticks that do not sweep.
      ++asked;
      return state;
    };
    auto sweep = [&](const base::Context&) -> base::Result<int64_t> {
      std::lock_guard l(mu);
      return answers.at(static_cast<size_t>(swept++));
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([&, ctx = ctx] { c.run(ctx, state_fn, sweep, log, clock); });
    auto tick = [&](int want_asked) {
      clock.BlockUntilTimers(1);
      clock.Advance(c.interval);
      for (int i = 0; i < 2000; ++i) {
        {
          std::lock_guard l(mu);
          if (asked >= want_asked) return;
        }
        std::this_thread::sleep_for(1ms);
      }
    };
    clock.BlockUntilTimers(1);
    clock.Advance(c.interval - 1ms);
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
      // Changed after the first tick has read "connecting"; any sooner and that tick could find
      // the connection up and sweep.
      state = "connected";
    }
    tick(2);
    tick(3);
    tick(4);
    cancel();
    t.join();
    // Four ticks asked for the state and the first found no connection. The ticker thread has been
    // joined, so swept can be read without mu.
    EXPECT_EQ(swept, 3) << "the tick before the connection was skipped";
    auto failed = log.Find(c.failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Level, base::LogLevel::kWarn);
    EXPECT_EQ(Text(failed[0], "err"), "remote publisher: boom");
    auto done = log.Find(c.done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(Text(done[0], "count"), "3");
    // The failure and the count of 3 account for both lines, so the skipped tick and the sweep
    // that returned 0 logged nothing.
    EXPECT_EQ(log.Entries().size(), 2u);
  }
}

}  // namespace
}  // namespace torvelin::remoteinbound
