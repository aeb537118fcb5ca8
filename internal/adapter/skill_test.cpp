/*
 * Tests the skill marker, the folder names and the import and export of skills. Pure functions are
 * checked with tables of inputs and expected results; the fixture tests run against a real store
 * and real files. Those write a file, import it under an agent's name, export it to another path
 * and import again, then look at the returned IDs, the event log and the number of artifacts to
 * see which skill was changed. Several tables share one store across their rows, so the order of
 * rows matters there.
 */
#include "internal/adapter/skill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/context_values.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {
namespace {

using testutil::TestProvenance;

// Wraps the bytes unchanged in a payload, and DecodeSkill undoes it, so a difference in a compared
// text comes from the import or export and not from this codec.
base::Result<base::RawJSON> EncodeSkill(std::string_view bytes) {
  return tcf::EncodePayload(tcf::SkillPayload{tcf::kFormatSkillMD, std::string(bytes)});
}
base::Result<std::string> DecodeSkill(const tcf::Event& ev) {
  auto p = tcf::DecodeSkillPayload(ev);
  if (!p) return std::unexpected(p.error());
  return p->Content;
}

TEST(SkillMarkerTest, ParseAndAppend) {
  const std::string id = "0190a5f2-7c1e-7a3b-8c4d-1234567890ab";
  // Three trailing line feeds shrink to the one empty line before the marker, however many the
  // content had.
  EXPECT_EQ(AppendSkillMarker("body\n\n\n", id), "body\n\n<!-- torvelin:skill:" + id + " -->\n");
  struct Case {
    std::string Name;
    std::string In;
    bool Found;
    std::string ID;
    std::string Content;
  };
  // The accepted rows show that white space around the ID and after the marker is dropped, and
  // that of two markers the earlier one stays in the content. The refused rows expect the input
  // back whole, trailing line feeds included.
  const Case cases[] = {
      {"appended marker", AppendSkillMarker("body", id), true, id, "body\n"},
      {"trailing blanks and padded ID", "a\n\n<!-- torvelin:skill:  x  -->  \n\n\n", true, "x",
       "a\n"},
      {"last marker wins", "<!-- torvelin:skill:a -->\n<!-- torvelin:skill:b -->", true, "b",
       "<!-- torvelin:skill:a -->\n"},
      {"text after the marker", "a\n<!-- torvelin:skill:x -->\nmore\n", false, "",
       "a\n<!-- torvelin:skill:x -->\nmore\n"},
      {"unclosed", "a\n<!-- torvelin:skill:x\n", false, "", "a\n<!-- torvelin:skill:x\n"},
      {"empty ID", "a\n<!-- torvelin:skill:  -->\n", false, "", "a\n<!-- torvelin:skill:  -->\n"},
      {"none", "plain\n", false, "", "plain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SkillMarker m = ParseSkillMarker(c.In);
    EXPECT_EQ(m.Found, c.Found);
    EXPECT_EQ(m.ArtifactID, c.ID);
    EXPECT_EQ(m.Content, c.Content);
  }
}

TEST(SkillPaths, VendorHiddenAndDirName) {
  // The false rows mark the limits of the rule: a dotted folder before "skills", a dotted file
  // name, an earlier "skills" folder that a later one replaces, and a path that ends in "skills"
  // with nothing below it.
  const std::pair<std::string, bool> hidden[] = {
      {"/h/.codex/skills/.system/x/SKILL.md", true},
      {"/h/.codex/skills/x/SKILL.md", false},
      {"/h/.codex/skills/x/.hidden.md", false},
      {"/h/.a/skills/b/skills/x/SKILL.md", false},
      {"/h/skills/a/.b/c/SKILL.md", true},
      {"C:\\u\\skills\\.system\\x\\SKILL.md", true},
      {"/h/x/skills", false},
      {"/h/.x/y/SKILL.md", false},
  };
  for (const auto& [path, want] : hidden) {
    SCOPED_TRACE(path);
    EXPECT_EQ(SkillPathVendorHidden(path), want);
  }

  struct Case {
    std::string Source;
    std::string Name;
    std::string Want;  // "" = refused
  };
  // The rows follow the fallbacks in order: source folder, then Name, then ID. The artifacts here
  // have no ID, so the last step yields plain "skill". "..md" loses ".md" and leaves ".", which is
  // refused. A source folder with a line break is refused outright instead of falling back to the
  // Name.
  const Case names[] = {
      {"/h/.claude/skills/review/SKILL.md", "SKILL.md", "review"},
      {"/h/.claude/skills/SKILL.md", "SKILL.md", "skill"},
      {"/h/.claude/skills/SKILL.md", "deploy.md", "deploy"},
      {"/h/.claude/skills/.system/SKILL.md", "SKILL", "skill"},
      {"", "", "skill"},
      {"", "notes", "notes"},
      {"", "a b:c", "a b:c"},
      {"", "../x", ""},
      {"", "a/b", ""},
      {"", "..", ""},
      {"", "..md", ""},
      {"", std::string("a\0b", 3), ""},
      {"/h/skills/x/../SKILL.md", "../../etc.md", ""},
      {"/h/.claude/skills/evil\nname/SKILL.md", "SKILL.md", ""},
      {"", "tab\tname", ""},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.Source + " | " + c.Name);
    tcf::Artifact a;
    a.SourcePath = c.Source;
    a.Name = c.Name;
    auto got = SkillDirName(a);
    if (c.Want.empty()) {
      // On an unexpected success the failure message prints the name that was accepted.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().Message().starts_with("adapter: skill directory name "));
      EXPECT_TRUE(base::Is(got.error(), securewire::ErrPathEscapesRoot) ||
                  base::Is(got.error(), securewire::ErrUnsafeIdentifier));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    }
  }
}

TEST(SkillPaths, FolderFromFrontMatter) {
  // Separators and the tab each become one '-', so "a/b\\c\td" gives "a-b-c-d". The empty results
  // cover a reserved folder name, a blank name, a name after the closing fence and content without
  // front matter.
  const std::pair<std::string, std::string> cases[] = {
      {"---\nname: storm-b\ndescription: d\n---\nbody\n", "storm-b"},
      {"---\r\nname:  \"Deploy It\"  \r\n---\r\n", "Deploy It"},
      {"---\ndescription: d\nname: 'q'\n---\n", "q"},
      {"---\nname: a/b\\c\td\n---\n", "a-b-c-d"},
      {"---\nname: ../../etc\n---\n", "-..-etc"},
      {"---\nname: .hidden\n---\n", "hidden"},
      {"---\nname: skills\n---\n", ""},
      {"---\nname:\n---\n", ""},
      {"---\ndescription: d\n---\nname: late\n", ""},  // after the front matter
      {"name: x\n", ""},                               // no front matter
      {"", ""},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(SkillFolderFromFrontMatter(content), want);
  }
}

class SkillStoreTest : public testutil::StoreFixture {
 protected:
  // Changes nothing but the agent name, which ExportSkillMarked later compares with its target to
  // decide on the marker.
  ProvenanceArgs As(const std::string& agent) {
    ProvenanceArgs p = TestProvenance();
    p.AgentName = agent;
    return p;
  }
  base::Result<std::vector<std::string>> Import(const std::string& path, const std::string& agent) {
    return ImportSkillReconciled(base::Background(), *store_, path, EncodeSkill, As(agent));
  }
  // Lists the store's skills, so a test can tell an update of a known skill from the creation of
  // another. A failed listing fails the test and returns an empty list.
  std::vector<tcf::Artifact> Skills() {
    auto all = store_->ListArtifacts(tcf::kKindSkill);
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<tcf::Artifact>{};
  }
};

TEST_F(SkillStoreTest, MarkedCopyRoundTripsToTheSameArtifact) {
  // Ends in exactly one line feed, the form that survives marking and parsing unchanged; the
  // re-import below relies on it to count as unchanged.
  const std::string body = "---\nname: review\n---\nReview the diff.\n";
  auto ids = Import(Put("claude/skills/review/SKILL.md", body), "claude-code");
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  const std::string id = ids->front();

  // Into another agent: marked. Back to its origin: plain; into a mirror of its origin: marked.
  const std::string codex_copy = root_ + "/codex/skills/review/SKILL.md";
  // An error converts to true, so ASSERT_FALSE on an export or a write means that it succeeded.
  ASSERT_FALSE(
      ExportSkillMarked(base::Background(), *store_, "codex", id, codex_copy, DecodeSkill));
  EXPECT_EQ(testing::ReadFileOrDie(codex_copy), AppendSkillMarker(body, id));
  const std::string origin_copy = root_ + "/out/SKILL.md";
  ASSERT_FALSE(
      ExportSkillMarked(base::Background(), *store_, "claude-code", id, origin_copy, DecodeSkill));
  EXPECT_EQ(testing::ReadFileOrDie(origin_copy), body);
  // Writes over the plain copy from the step before. The agent is the skill's own origin, so the
  // marker in the result comes from the mirror context alone.
  ASSERT_FALSE(ExportSkillMarked(WithNativeMirror(base::Background()), *store_, "claude-code", id,
                                 origin_copy, DecodeSkill));
  EXPECT_EQ(testing::ReadFileOrDie(origin_copy), AppendSkillMarker(body, id));

  // Re-importing the unchanged marked copy appends nothing and names nothing.
  auto again = Import(codex_copy, "codex");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->empty());
  // The import returned no IDs; the count shows that nothing was appended to the log either.
  EXPECT_EQ(Events(tcf::kKindSkill, id).size(), 1u);

  // A change of the copy lands on the same artifact.
  testing::WriteFileOrDie(codex_copy, AppendSkillMarker(body + "More.\n", id));
  auto changed = Import(codex_copy, "codex");
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(*changed, std::vector<std::string>{id});
  auto events = Events(tcf::kKindSkill, id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, tcf::kEventTypeUpdate);
  // The update must link to the create event, which shows that the import took the current head as
  // its parent.
  EXPECT_EQ(events[1].ParentHash, events[0].Hash);
  EXPECT_EQ(events[1].Provenance.SourceAgent, "codex");
  EXPECT_EQ(events[1].Provenance.AgentVersion, "unknown");
  // The stored text holds the change but not the marker, which belongs to the file and not to the
  // skill.
  EXPECT_EQ(*DecodeSkill(events[1]), body + "More.\n");
  // The copy lies at a path the store did not know, so without the marker its import would have
  // made a second skill.
  EXPECT_EQ(Skills().size(), 1u);
}

// Skills received from another device carry neither a path nor a name: each gets a folder of
// its own, from its front matter's name, and two of them never share one.
TEST_F(SkillStoreTest, ReceivedSkillsEachGetAFolderOfTheirOwn) {
  // This skill holds the folder "deploy" through its source path, which is what forces the
  // suffixes below.
  auto local =
      Import(Put("claude/skills/deploy/SKILL.md", "---\nname: deploy\n---\n"), "claude-code");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  // Builds what a received skill looks like: a record with no path, Name or SkillDir, and one
  // create event. The event is needed because ChooseReceivedSkillDir takes the name from the last
  // event and chooses nothing while there is none.
  auto received = [&](const std::string& content) {
    tcf::Artifact a;
    a.TcfSchemaVersion = "1.0";
    a.ArtifactID = tcf::NewID();
    a.Kind = tcf::kKindSkill;
    a.Scope = tcf::kScopeGlobal;
    a.RemoteOriginDeviceID = "dev-b";
    EXPECT_FALSE(store_->WriteArtifact(a));
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = a.ArtifactID;
    ev.Type = tcf::kEventTypeCreate;
    ev.Provenance = tcf::Provenance{"dev-b", "codex", "1", "1", ""};
    ev.Payload = *EncodeSkill(content);
    EXPECT_FALSE(store_->AppendEvent(tcf::kKindSkill, ev));
    return a;
  };
  struct Case {
    const char* Name;
    std::string Content;
    std::string Want;  // "*": "skill-" and the tail of its ID
  };
  // The rows build on each other: "deploy-3" is expected because the local skill holds "deploy"
  // and the row before took "deploy-2".
  const Case cases[] = {
      {"its front matter's name", "---\nname: storm-b\n---\nRun.\n", "storm-b"},
      {"a name a local skill has", "---\nname: deploy\n---\nother\n", "deploy-2"},
      {"the same name again", "---\nname: deploy\n---\nthird\n", "deploy-3"},
      {"no front matter", "just text\n", "*"},
      {"no front matter either", "more text\n", "*"},
  };
  // Starts with the local skill's folder, so that a received skill landing on it is caught as
  // well.
  std::set<std::string> folders = {"deploy"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    tcf::Artifact a = received(c.Content);
    // Before a folder is chosen, the name falls back to the last 12 characters of the ID.
    EXPECT_EQ(*SkillDirName(a), "skill-" + a.ArtifactID.substr(a.ArtifactID.size() - 12));
    ASSERT_FALSE(ChooseReceivedSkillDir(*store_, a));
    const std::string want =
        c.Want == "*" ? "skill-" + a.ArtifactID.substr(a.ArtifactID.size() - 12) : c.Want;
    EXPECT_EQ(a.SkillDir, want);
    EXPECT_EQ(*SkillDirName(a), want);
    // insert reports false in second when the folder is already in the set, which means two skills
    // would share it.
    EXPECT_TRUE(folders.insert(want).second) << want << " is shared";
    // Kept in the record: a later choice keeps it.
    auto rec = store_->ReadArtifact(tcf::kKindSkill, a.ArtifactID);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->SkillDir, want);
    // The choice goes into SkillDir alone; a Name filled in here would make the skill look like
    // one that brought its own.
    EXPECT_TRUE(rec->Name.empty());
    tcf::Artifact again = *rec;
    // Stands for a caller whose copy is out of date: the folder is missing from the copy but
    // present in the stored record, and the stored one must come back.
    again.SkillDir.clear();
    ASSERT_FALSE(ChooseReceivedSkillDir(*store_, again));
    EXPECT_EQ(again.SkillDir, want);
  }
  // A skill with a source path keeps its own folder and gets no chosen one.
  auto own = store_->ReadArtifact(tcf::kKindSkill, local->front());
  ASSERT_TRUE(own.has_value());
  ASSERT_FALSE(ChooseReceivedSkillDir(*store_, *own));
  EXPECT_TRUE(own->SkillDir.empty());
  EXPECT_EQ(*SkillDirName(*own), "deploy");
}

// A skill written over a file that feeds another skill leaves the file with that skill: the
// two agents' same-named skills stay two artifacts, each fed by its own file.
TEST_F(SkillStoreTest, AFileFeedingAnotherSkillKeepsFeedingIt) {
  // The claude and codex skills have the same folder name but were imported from different paths,
  // so they are two artifacts. The third exists to be named by a marker in a file that is not its
  // own.
  auto a = Import(Put("claude/skills/s/SKILL.md", "from claude\n"), "claude-code");
  const std::string codex_file = Put("codex/skills/s/SKILL.md", "from codex\n");
  auto b = Import(codex_file, "codex");
  auto m = Import(Put("claude/skills/m/SKILL.md", "third\n"), "claude-code");
  // All three results are tested before front() is called on their lists.
  ASSERT_TRUE(a && b && m);
  const std::string ida = a->front(), idb = b->front(), idm = m->front();

  struct Case {
    const char* Name;
    std::string Before;  // the destination's text; empty: absent
    std::string Want;    // written
    std::string Feeds;   // the artifact its next import changes
  };
  // In the first row the path leads to the codex skill, so the text is written plain and the next
  // import finds that skill by path. In the second the marker of the third skill is kept and
  // outranks the path. In the last two the marker names the written skill, whose content is
  // unchanged, so the import returns no IDs.
  const Case cases[] = {
      {"fed by its path", "from codex\n", "from claude\n", idb},
      {"marked with another skill", AppendSkillMarker("third\n", idm),
       AppendSkillMarker("from claude\n", idm), idm},
      {"marked with the written skill", AppendSkillMarker("old\n", ida),
       AppendSkillMarker("from claude\n", ida), ""},
      {"absent", "", AppendSkillMarker("from claude\n", ida), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears what the row before wrote, so that an empty Before really means an absent file. The
    // export then has no destination to protect and adds its own marker, although the store still
    // knows this path for the codex skill.
    std::filesystem::remove(codex_file);
    if (!c.Before.empty()) testing::WriteFileOrDie(codex_file, c.Before);
    ASSERT_FALSE(
        ExportSkillMarked(base::Background(), *store_, "codex", ida, codex_file, DecodeSkill));
    EXPECT_EQ(testing::ReadFileOrDie(codex_file), c.Want);
    auto ids = Import(codex_file, "codex");
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    if (c.Feeds.empty()) {
      EXPECT_TRUE(ids->empty());
    } else {
      EXPECT_EQ(*ids, std::vector<std::string>{c.Feeds});
    }
  }
  // The exported skill itself must come through all rows unchanged; the imports altered the other
  // two.
  EXPECT_EQ(*DecodeSkill(Events(tcf::kKindSkill, ida).back()), "from claude\n");
  // No row may have created a fourth skill.
  EXPECT_EQ(Skills().size(), 3u);
}

TEST_F(SkillStoreTest, UnknownOrTrailedMarkersAndHiddenSkills) {
  // An ID that no artifact in this store has, so its marker cannot be followed.
  const std::string ghost = "0190a5f2-7c1e-7a3b-8c4d-1234567890ab";
  auto ids = Import(Put("a/skills/x/SKILL.md", AppendSkillMarker("x\n", ghost)), "codex");
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  // The import makes an artifact with an ID of its own instead of adopting the one in the marker,
  // and the stored text has lost the marker.
  EXPECT_NE(ids->front(), ghost);
  EXPECT_EQ(*DecodeSkill(Events(tcf::kKindSkill, ids->front())[0]), "x\n");

  // This marker names a real artifact, but text follows it. It therefore counts as content: the
  // file becomes a separate skill that keeps the marker line.
  const std::string trailed = "y\n<!-- torvelin:skill:" + ids->front() + " -->\nafter\n";
  auto plain = Import(Put("a/skills/y/SKILL.md", trailed), "codex");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_NE(plain->front(), ids->front());
  EXPECT_EQ(*DecodeSkill(Events(tcf::kKindSkill, plain->front())[0]), trailed);

  auto hidden = Import(Put("a/skills/.system/z/SKILL.md", "z\n"), "codex");
  ASSERT_TRUE(hidden.has_value());
  EXPECT_TRUE(hidden->empty());
  // The skills from x and y; the one under ".system" must leave no artifact behind.
  EXPECT_EQ(Skills().size(), 2u);
}

}  // namespace
}  // namespace torvelin::adapter
