/*
 * Checks the two planning functions as tables of cases, with no engine, store or files. The first
 * test feeds facts and canned gate and format answers to PlanFanOutTarget and looks at the route,
 * the flags and which questions were asked. The second gives PlanFanOutDestinations a plans map
 * that may already hold paths, then tells old plans from new by their hash.
 */
#include "internal/sync/fanout_plan.h"

#include <gtest/gtest.h>

namespace torvelin::syncd {
namespace {

TargetDecision Refusal(const char* code, bool defer) {
  TargetDecision d;
  d.Reason = code;
  d.Defer = defer;
  return d;
}

// The GateAsked and FormatAsked columns matter as much as the route: a row such as a source
// without mirrors has to end before either callback runs, and a refused one before the format is
// asked.
TEST(FanOutPlanTest, RoadOfEachTarget) {
  FanOutTargetFacts memory;  // a listed agent, not the source, of a memory
  FanOutTargetFacts conversation = memory;
  conversation.Conversation = true;
  // Takes the facts by value, so each row starts from an untouched memory or conversation and
  // changes only the flags its name speaks of.
  auto with = [](FanOutTargetFacts f, auto change) {
    change(f);
    return f;
  };
  const struct Case {
    const char* Name;
    FanOutTargetFacts Facts;
    TargetDecision Gate;
    bool Handles;
    FanOutRoute Route;
    bool GateAsked;
    bool FormatAsked;
    // Left out by the rows that expect no deferral; only the three rows whose refusal has Defer
    // set spell them out.
    bool Unsettled = false, FailStrict = false, Defer = false;
  } kCases[] = {
      {"written natively", memory, {}, true, FanOutRoute::kNative, true, true},
      {"format not taken", memory, {}, false, FanOutRoute::kPass, true, true},
      {"not in the target list",
       with(memory, [](auto& f) { f.Listed = false; }),
       {},
       true,
       FanOutRoute::kPass,
       false,
       false},
      {"source without mirrors",
       with(memory, [](auto& f) { f.Source = true; }),
       {},
       true,
       FanOutRoute::kPass,
       false,
       false},
      {"source keeps mirrors",
       with(memory, [](auto& f) { f.Source = f.MirrorTarget = true; }),
       {},
       true,
       FanOutRoute::kNative,
       true,
       true},
      {"source included",
       with(memory, [](auto& f) { f.Source = f.IncludePrimary = true; }),
       {},
       true,
       FanOutRoute::kNative,
       true,
       true},
      {"source's own conversation file",
       with(conversation,
            [](auto& f) { f.Source = f.SourceFileIsArtifacts = f.SessionTarget = true; }),
       {},
       true,
       FanOutRoute::kPass,
       false,
       false},
      {"source's other conversation copy",
       with(conversation, [](auto& f) { f.Source = f.SessionTarget = true; }),
       {},
       true,
       FanOutRoute::kSession,
       true,
       false},
      {"refused", memory, Refusal("paused", false), true, FanOutRoute::kWithheld, true, false},
      {"refused, deferred", with(memory, [](auto& f) { f.CanDefer = true; }),
       Refusal("adapter_blocked_safety", true), true, FanOutRoute::kWithheld, true, false, true,
       false, true},
      {"refused, strict", with(memory, [](auto& f) { f.CanDefer = f.Strict = true; }),
       Refusal("adapter_blocked_safety", true), true, FanOutRoute::kWithheld, true, false, true,
       true, false},
      {"refused, no queue", memory, Refusal("adapter_blocked_safety", true), true,
       FanOutRoute::kWithheld, true, false, true, false, false},
      {"session target",
       with(conversation, [](auto& f) { f.SessionTarget = f.DocTarget = true; }),
       {},
       true,
       FanOutRoute::kSession,
       true,
       false},
      {"document target",
       with(conversation, [](auto& f) { f.DocTarget = true; }),
       {},
       true,
       FanOutRoute::kDoc,
       true,
       false},
      {"conversation file", conversation, {}, true, FanOutRoute::kNative, true, true},
      {"memory to a session target",
       with(memory, [](auto& f) { f.SessionTarget = true; }),
       {},
       true,
       FanOutRoute::kNative,
       true,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    // Fresh for each row, since the callbacks capture them by reference and only ever set them to
    // true.
    bool gate_asked = false, format_asked = false;
    FanOutTargetAsks ask;
    ask.Gate = [&] {
      gate_asked = true;
      return c.Gate;
    };
    ask.HandlesFormat = [&] {
      format_asked = true;
      return c.Handles;
    };
    const FanOutTargetStep step = PlanFanOutTarget(c.Facts, ask);
    EXPECT_EQ(step.Route, c.Route);
    EXPECT_EQ(gate_asked, c.GateAsked);
    EXPECT_EQ(format_asked, c.FormatAsked);
    EXPECT_EQ(step.Unsettled, c.Unsettled);
    EXPECT_EQ(step.FailStrict, c.FailStrict);
    EXPECT_EQ(step.Defer, c.Defer);
    // An unasked gate leaves the default reason, which equals the default decision in the rows
    // that expect no question.
    EXPECT_EQ(step.Gate.Reason.Code, c.Gate.Reason.Code);
  }
}

TEST(FanOutPlanTest, DestinationsPlannedOrCredited) {
  tcf::Artifact art;
  art.ArtifactID = "a1";
  art.Kind = tcf::kKindMemory;
  const struct Case {
    const char* Name;
    FanOutDestinations Dests;
    std::vector<std::string> Planned;                 // by an earlier agent
    std::vector<std::pair<std::string, bool>> Plans;  // new plans: path, mirror
    std::vector<std::string> CoTargets;               // their destinations
  } kCases[] = {
      {"native and mirror",
       {.Name = "b", .Native = "/n", .Mirrors = {"/m", ""}},
       {},
       {{"/m", true}, {"/n", false}},
       {}},
      {"mirrors only",
       {.Name = "b", .MirrorsOnly = true, .Native = "/n", .Mirrors = {"/m"}},
       {},
       {{"/m", true}},
       {}},
      {"the source file", {.Name = "b", .SourcePath = "/n", .Native = "/n"}, {}, {}, {""}},
      {"the source agent's own file",
       {.Name = "b", .Source = true, .SourcePath = "/n", .Native = "/n", .Mirrors = {"/m"}},
       {},
       {{"/m", true}},
       {}},
      {"planned by another agent",
       {.Name = "b", .Native = "/n", .Mirrors = {"/m"}},
       {"/n"},
       {{"/m", true}},
       {"/n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, FanOutPlan> plans;
    // The hash "other" marks what was there before the call, while the call itself plans with "h";
    // the check below uses that to leave /n out of the new plans when an earlier agent holds it.
    for (const auto& p : c.Planned) plans[p] = {nullptr, art, p, false, "other"};
    std::vector<FanOutCoTarget> co;
    FanOutDestinations d = c.Dests;
    d.LastHash = "h";
    PlanFanOutDestinations(d, art, plans, co);
    std::vector<std::pair<std::string, bool>> added;
    for (const auto& [dest, p] : plans) {
      EXPECT_EQ(p.Dest, dest);
      if (p.SourceHash == "h") added.emplace_back(dest, p.Mirror);
    }
    // The map iterates in path order, so the expected lists are sorted too: /m comes before /n
    // although the native path is planned first. The empty mirror in the first row yields neither
    // a plan nor a credit.
    EXPECT_EQ(added, c.Plans);
    std::vector<std::string> co_dests;
    for (const auto& t : co) {
      EXPECT_EQ(t.Name, "b");
      EXPECT_EQ(t.ArtifactID, "a1");
      co_dests.push_back(t.Dest);
    }
    // The empty string expected in the source file row is a credit without a destination; the
    // source agent's own row expects no credit at all.
    EXPECT_EQ(co_dests, c.CoTargets);
  }
}

}  // namespace
}  // namespace torvelin::syncd
