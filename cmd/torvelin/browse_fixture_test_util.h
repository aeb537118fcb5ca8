#pragma once
// A small canonical store for the browsing commands' tests, built by the test itself: memories
// (one with a fork at its second event), a project-scoped skill whose project is not linked, a
// conversation with two forks whose first event was moved to the compacted layer, and orphan
// marks. IDs and times are fixed, so every hash is the same on every run.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/tcf/annotate/orphans.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::cli::testutil {

// 2025-03-01T10:00:00Z plus n minutes.
inline base::Time FixtureTime(int n) { return base::Time::Unix(1740823200 + 60 * n, 0); }
// A fixed version-7 identifier.
inline std::string FixtureID(int n) { return fmt::format("01954a00-0000-7000-8000-{:012x}", n); }

struct BrowseFixture {
  std::string Memory = FixtureID(0x100);        // main m1..m4, branch "alt" forked at m2
  std::string Memory2 = FixtureID(0x200);       // one event from codex
  std::string Skill = FixtureID(0x300);         // project-scoped, project not linked
  std::string Conversation = FixtureID(0x400);  // main c1..c4 (c1 compacted), try-a, try-b
  std::vector<tcf::Event> MemoryEvents;         // m1..m4, the fork of alt, in log order
  std::vector<tcf::Event> ConversationEvents;   // c1..c4, try-a fork+update, try-b fork+update
  std::vector<std::string> FixtureIds;          // every event and artifact ID above
};

inline tcf::Artifact FixtureRecord(const std::string& id, const std::string& kind,
                                   const std::string& name, int created) {
  tcf::Artifact a;
  a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  a.ArtifactID = id;
  a.Kind = kind;
  a.Scope = tcf::kScopeGlobal;
  a.Name = name;
  a.CreatedAt = FixtureTime(created);
  a.UpdatedAt = FixtureTime(created);
  return a;
}

// Appends an event with a fixed ID and time and returns it as stored (with its hash).
inline tcf::Event FixtureAppend(tcf::Store& store, const std::string& kind, tcf::Event ev) {
  EXPECT_FALSE(store.AppendEvent(kind, ev)) << ev.EventID;
  auto events = store.ReadEvents(kind, ev.ArtifactID);
  EXPECT_TRUE(events && !events->empty());
  return events && !events->empty() ? events->back() : ev;
}

inline tcf::Event FixtureEvent(const std::string& artifact, int id, const std::string& type,
                               int minute, const std::string& agent, base::RawJSON payload,
                               const std::string& parent, const std::string& branch = "") {
  tcf::Event ev;
  ev.EventID = FixtureID(id);
  ev.ArtifactID = artifact;
  ev.Type = type;
  ev.Timestamp = FixtureTime(minute);
  ev.Provenance = tcf::Provenance{"device-fixture", agent, "unknown", "1.0.0", ""};
  ev.Payload = std::move(payload);
  ev.ParentHash = parent;
  ev.Branch = branch;
  return ev;
}

inline tcf::Event FixtureFork(const std::string& artifact, int id, int minute,
                              const tcf::Event& parent, const std::string& branch) {
  tcf::Event ev = FixtureEvent(artifact, id, tcf::kEventTypeFork, minute, "torvelin-cli", {},
                               parent.Hash, branch);
  ev.ForkFromEventID = parent.EventID;
  ev.ForkSourceBranch = "main";
  ev.ForkOriginAgent = parent.Provenance.SourceAgent;
  return ev;
}

inline base::RawJSON Memory(const std::string& text) {
  return *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, text});
}

inline base::RawJSON Turn(const std::string& role, const std::string& text, int minute) {
  tcf::ConversationPayload p;
  p.Format = tcf::kFormatConversationV1;
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = role;
  e.Timestamp = FixtureTime(minute);
  e.Content = {tcf::ContentBlock{"text", text, ""}};
  p.Events = {e};
  return *tcf::EncodePayload(p);
}

// Builds the fixture in an initialised store at root.
inline BrowseFixture BuildBrowseFixture(const std::string& root) {
  BrowseFixture f;
  tcf::Store store(root);
  EXPECT_FALSE(store.Init());

  // A memory whose name needs HTML escaping in JSON.
  EXPECT_FALSE(
      store.WriteArtifact(FixtureRecord(f.Memory, tcf::kKindMemory, "team <notes> & plans.md", 0)));
  tcf::Event m1 = FixtureAppend(store, tcf::kKindMemory,
                                FixtureEvent(f.Memory, 0x101, tcf::kEventTypeCreate, 1,
                                             "claude-code", Memory("# Plans\n"), ""));
  tcf::Event m2e = FixtureEvent(f.Memory, 0x102, tcf::kEventTypeUpdate, 2, "codex",
                                Memory("# Plans\n\n- ship <v2> & test\n"), m1.Hash);
  m2e.EventTags = {"reviewed"};
  tcf::Event m2 = FixtureAppend(store, tcf::kKindMemory, m2e);
  tcf::Event m3 =
      FixtureAppend(store, tcf::kKindMemory,
                    FixtureEvent(f.Memory, 0x103, tcf::kEventTypeUpdate, 3, "claude-code",
                                 Memory("# Plans\n\n- ship v2\n"), m2.Hash));
  tcf::Event alt =
      FixtureAppend(store, tcf::kKindMemory, FixtureFork(f.Memory, 0x104, 4, m2, "alt"));
  tcf::Event m4 =
      FixtureAppend(store, tcf::kKindMemory,
                    FixtureEvent(f.Memory, 0x105, tcf::kEventTypeUpdate, 5, "codex",
                                 Memory("# Plans\n\n- ship v2\n- celebrate\n"), m3.Hash));
  f.MemoryEvents = {m1, m2, m3, m4, alt};

  EXPECT_FALSE(store.WriteArtifact(FixtureRecord(f.Memory2, tcf::kKindMemory, "AGENTS.md", 6)));
  FixtureAppend(store, tcf::kKindMemory,
                FixtureEvent(f.Memory2, 0x201, tcf::kEventTypeCreate, 6, "codex",
                             Memory(std::string(230, 'x')), ""));

  tcf::Artifact skill = FixtureRecord(f.Skill, tcf::kKindSkill, "deploy", 7);
  skill.Scope = tcf::kScopeProject;
  skill.SourcePath = "/home/user/work/shop/.claude/skills/deploy/SKILL.md";
  skill.Project = project::ProjectInfo{"github.com/acme/shop", "/home/user/work/shop", "git"};
  EXPECT_FALSE(store.WriteArtifact(skill));
  FixtureAppend(store, tcf::kKindSkill,
                FixtureEvent(f.Skill, 0x301, tcf::kEventTypeCreate, 7, "claude-code",
                             *tcf::EncodePayload(tcf::SkillPayload{
                                 tcf::kFormatSkillMD, "---\nname: deploy\n---\nRun deploy.sh\n"}),
                             ""));

  const std::string& c = f.Conversation;
  EXPECT_FALSE(
      store.WriteArtifact(FixtureRecord(c, tcf::kKindConversation, "Fix the login bug", 8)));
  auto conv = [&](int id, int minute, const std::string& role, const std::string& text,
                  const std::string& parent, const std::string& branch = "") {
    return FixtureAppend(
        store, tcf::kKindConversation,
        FixtureEvent(c, id, id == 0x401 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate, minute,
                     "claude-code", Turn(role, text, minute), parent, branch));
  };
  tcf::Event c1 = conv(0x401, 8, "user", "The login fails", "");
  tcf::Event c2 = conv(0x402, 9, "assistant", "Look at auth.go", c1.Hash);
  tcf::Event c3 = conv(0x403, 10, "user", "It is the cookie", c2.Hash);
  tcf::Event fa =
      FixtureAppend(store, tcf::kKindConversation, FixtureFork(c, 0x404, 11, c2, "try-a"));
  tcf::Event fa1 = conv(0x405, 12, "assistant", "Try a session store", fa.Hash, "try-a");
  tcf::Event c4 = conv(0x406, 13, "assistant", "Set SameSite=Lax", c3.Hash);
  tcf::Event fb =
      FixtureAppend(store, tcf::kKindConversation, FixtureFork(c, 0x407, 14, c3, "try-b"));
  tcf::Event fb1 = conv(0x408, 15, "assistant", "Rotate the key", fb.Hash, "try-b");
  f.ConversationEvents = {c1, c2, c3, fa, fa1, c4, fb, fb1};
  EXPECT_FALSE(store.FlushRecords());

  // Retention moved the first event to the compacted layer: the active log starts at c2.
  const std::string log = base::filepath::Join({root, tcf::EventsRel(tcf::kKindConversation, c)});
  const std::string text = torvelin::testing::ReadFileOrDie(log);
  const size_t first_end = text.find('\n') + 1;
  const std::string gz = base::filepath::Join({root, tcf::CompactedRel(tcf::kKindConversation, c)});
  EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(gz), 0700));
  torvelin::testing::WriteFileOrDie(gz + ".plain", text.substr(0, first_end));
  EXPECT_EQ(std::system(
                ("gzip -n -c '" + gz + ".plain' > '" + gz + "' && rm '" + gz + ".plain'").c_str()),
            0);
  torvelin::testing::WriteFileOrDie(log, text.substr(first_end));
  ::chmod(gz.c_str(), 0600);
  ::chmod(log.c_str(), 0600);

  // Orphan marks, with fixed detection times.
  tcf::OrphanRecord o1{f.Memory, tcf::kKindMemory, {}};
  o1.ByAgent["claude-code"] = tcf::OrphanEntry{FixtureTime(20), "/home/user/.claude/CLAUDE.md"};
  o1.ByAgent["codex"] = tcf::OrphanEntry{FixtureTime(21), ""};
  EXPECT_FALSE(tcf::WriteOrphanRecord(store, o1));
  tcf::OrphanRecord o2{f.Skill, tcf::kKindSkill, {}};
  o2.ByAgent["claude-code"] = tcf::OrphanEntry{FixtureTime(22), ""};
  EXPECT_FALSE(tcf::WriteOrphanRecord(store, o2));

  f.FixtureIds = {f.Memory, f.Memory2, f.Skill, f.Conversation};
  for (const auto* list : {&f.MemoryEvents, &f.ConversationEvents}) {
    for (const tcf::Event& ev : *list) f.FixtureIds.push_back(ev.EventID);
  }
  f.FixtureIds.push_back(FixtureID(0x201));
  f.FixtureIds.push_back(FixtureID(0x301));
  return f;
}

}  // namespace torvelin::cli::testutil
