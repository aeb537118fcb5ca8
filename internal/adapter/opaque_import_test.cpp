/*
 * Drives the opaque import through a real store and real files, then checks the events and records
 * left behind. Most tests put a file under the fixture's root, import it with the memory encoder
 * and read the result back through the store. The cases cover the create, unchanged and update
 * paths, two imports racing on one save, failures at successive steps, files the reader refuses,
 * and the scope and project given to a new record. The store's ingest gate is the lever for
 * stopping or failing an import at its append. Later steps in a test often build on records and
 * files left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/context_values.h"
#include "internal/adapter/opaque.h"
#include "internal/base/clock.h"
#include "internal/project/identity.h"
#include "internal/project/registry.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::adapter {
namespace {

using testutil::EncodeMemory;
using testutil::TestProvenance;

class OpaqueImportTest : public testutil::StoreFixture {};

// Follows one file through the three outcomes of an import: no record yet (create), same payload
// (the last event's ID is returned and nothing is appended), different payload (update on the same
// artifact).
TEST_F(OpaqueImportTest, SameFileTwiceAppendsOneEventThenAChangeUpdates) {
  const std::string path = Put("notes/MEMORY.md", "# notes <a> & b\n");
  // The cause travels in the context, not in the provenance arguments. It must come back as
  // CausedBy on the created event, while the later import with a plain background context must
  // record an empty one.
  auto ctx = WithCausedBy(base::Background(), "cause-hash");
  auto first = ImportOpaqueWithHeadEvent(ctx, *store_, tcf::kKindMemory, path, EncodeMemory,
                                         TestProvenance());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->IDs.size(), 1u);
  const std::string id = first->IDs[0];

  // The record is now found by its source path and the encoded payload equals that of the last
  // event, so the import returns before it reaches the append.
  auto second = ImportOpaqueWithHeadEvent(ctx, *store_, tcf::kKindMemory, path, EncodeMemory,
                                          TestProvenance());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->IDs, first->IDs);
  EXPECT_EQ(second->HeadEventID, first->HeadEventID);

  auto events = Events(tcf::kKindMemory, id);
  ASSERT_EQ(events.size(), 1u);
  const tcf::Event& created = events[0];
  EXPECT_EQ(created.EventID, first->HeadEventID);
  EXPECT_EQ(created.Type, tcf::kEventTypeCreate);
  // A create event has no predecessor: the parent is filled in only when a record was already
  // found.
  EXPECT_EQ(created.ParentHash, "");
  EXPECT_EQ(created.Branch, "");
  EXPECT_EQ(created.Provenance,
            (tcf::Provenance{"device-1", "claude-code", "unknown", "0.14.2", "cause-hash"}));
  EXPECT_EQ(created.Payload, *EncodeMemory("# notes <a> & b\n"));

  auto record = store_->ReadArtifact(tcf::kKindMemory, id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Name, "MEMORY.md");
  EXPECT_EQ(record->SourcePath, path);
  EXPECT_EQ(record->TcfSchemaVersion, "1.0");
  EXPECT_TRUE(record->CreatedAt.Equal(created.Timestamp));
  // Without inference callbacks: scope "project" and no project.
  EXPECT_EQ(record->Scope, tcf::kScopeProject);
  EXPECT_FALSE(record->Project.has_value());

  testing::WriteFileOrDie(path, "# notes, changed\n");
  auto third = ImportOpaque(base::Background(), *store_, tcf::kKindMemory, path, EncodeMemory,
                            TestProvenance());
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(*third, first->IDs);
  events = Events(tcf::kKindMemory, id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, tcf::kEventTypeUpdate);
  // The update's parent comes from RefreshMainBranchHead. The last event has an empty branch,
  // which counts as main, and is no baseline, so its own hash is the head.
  EXPECT_EQ(events[1].ParentHash, events[0].Hash);
  EXPECT_EQ(events[1].Provenance.CausedBy, "");
  // VerifyChain gives an error, so false here means that the chain holds.
  EXPECT_FALSE(tcf::VerifyChain(events));
}

// A save imported twice at once (the watcher's import and the read of the file before an inbound
// write into it): the second import finds the save the first one is committing and appends
// nothing. The first is held at its append (the store's ingest gate) while the second runs.
TEST_F(OpaqueImportTest, TwoImportsOfOneSaveAtOnceAppendOneEvent) {
  const std::string path = Put("notes/MEMORY.md", "before\n");
  auto first = ImportOpaque(base::Background(), *store_, tcf::kKindMemory, path, EncodeMemory,
                            TestProvenance());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  testing::WriteFileOrDie(path, "saved\n");
  std::future<base::Result<OpaqueImport>> second;
  std::atomic<bool> held = false;
  store_->IngestGate = [&]() -> base::Error {
    // The gate can run for both imports. Only the first call sees false and starts the second
    // import; a later call passes straight through, so the gate never starts a third.
    if (held.exchange(true)) return {};
    // The second import needs a thread of its own, because the first holds the path's lock while
    // it sits in this gate. The future is kept outside the lambda: one from std::async blocks in
    // its destructor, and destroying it here would wait for an import that is itself waiting for
    // that lock.
    second = std::async(std::launch::async, [&] {
      return ImportOpaqueWithHeadEvent(base::Background(), *store_, tcf::kKindMemory, path,
                                       EncodeMemory, TestProvenance());
    });
    // Before the fix the second import appends meanwhile; with it, it waits for this one.
    (void)second.wait_for(std::chrono::milliseconds(300));
    // The wait above is bounded, so the gate returns even though the second import is still
    // blocked. An empty error lets the first append go on, after which its lock is released.
    return {};
  };
  auto one = ImportOpaqueWithHeadEvent(base::Background(), *store_, tcf::kKindMemory, path,
                                       EncodeMemory, TestProvenance());
  // If the gate never ran, the future has no shared state and get() below would be invalid, hence
  // the fatal assertion.
  ASSERT_TRUE(held);
  // Joined before the gate is cleared, so that the gate is not changed while the other thread may
  // still call it.
  auto two = second.get();
  store_->IngestGate = nullptr;
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  const auto events = Events(tcf::kKindMemory, first->at(0));
  // One event for "before" and one for "saved"; a duplicate commit of the save would make three.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Payload, *EncodeMemory("saved\n"));
  EXPECT_EQ(one->HeadEventID, events[1].EventID);
  EXPECT_EQ(two->HeadEventID, events[1].EventID);
}

// Fails an import at four successive points: the context check, the read, the encoding and the
// append. All share one store, so the empty listing at the end speaks for all four.
TEST_F(OpaqueImportTest, ErrorsLeaveNoRecord) {
  const std::string path = Put("a/MEMORY.md", "x\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled =
      ImportOpaque(ctx, *store_, tcf::kKindMemory, path, EncodeMemory, TestProvenance());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "adapter: import cancelled: context canceled");

  auto missing = ImportOpaque(base::Background(), *store_, tcf::kKindMemory, root_ + "/none.md",
                              EncodeMemory, TestProvenance());
  ASSERT_FALSE(missing.has_value());
  // The added prefix wraps the cause, so it can still be matched by identity as well as by text.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_TRUE(missing.error().Message().starts_with("adapter: read " + root_ + "/none.md: "));

  // Encoding runs before the record is created, so this failure has nothing to undo.
  auto bad_encode = ImportOpaque(
      base::Background(), *store_, tcf::kKindMemory, path,
      [](std::string_view) -> base::Result<base::RawJSON> {
        return std::unexpected(base::NewError("boom"));
      },
      TestProvenance());
  ASSERT_FALSE(bad_encode.has_value());
  EXPECT_EQ(bad_encode.error().Message(), "adapter: encode payload: boom");

  // A refused append removes the record the import had just written.
  store_->IngestGate = [] { return base::NewError("quota"); };
  auto refused = ImportOpaque(base::Background(), *store_, tcf::kKindMemory, path, EncodeMemory,
                              TestProvenance());
  ASSERT_FALSE(refused.has_value());
  auto all = store_->ListArtifacts(tcf::kKindMemory);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

// A file the agent-file reader refuses is not imported: nothing reaches the store, and the error
// names the file and why.
TEST_F(OpaqueImportTest, RefusedFilesAreNotImported) {
  Put("outside/secret.txt", "secret\n");
  Put("project/notes.md", "notes\n");
  ASSERT_EQ(
      ::symlink((root_ + "/outside/secret.txt").c_str(), (root_ + "/project/CLAUDE.md").c_str()),
      0);
  // A FIFO is no regular file, and a plain open for reading would block until a writer came.
  ASSERT_EQ(::mkfifo((root_ + "/project/AGENTS.md").c_str(), 0600), 0);
  // The byte e9 opens a three-byte UTF-8 sequence, but a newline follows it, so the text is not
  // valid UTF-8.
  const std::string latin1 = Put("project/MEMORY.md", "caf\xe9\n");
  // The relative target resolves against the link's own folder, so it stays inside the project.
  ASSERT_EQ(::symlink("notes.md", (root_ + "/project/LINKED.md").c_str()), 0);
  ProvenanceArgs prov = TestProvenance();
  prov.FilePlace = [this](const std::string&) { return agentfile::Confined(root_ + "/project"); };
  for (const char* name : {"CLAUDE.md", "AGENTS.md", "MEMORY.md"}) {
    SCOPED_TRACE(name);
    const std::string path = root_ + "/project/" + name;
    auto got =
        ImportOpaque(base::Background(), *store_, tcf::kKindMemory, path, EncodeMemory, prov);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), agentfile::ErrRefused)) << got.error().Message();
    EXPECT_TRUE(got.error().Message().starts_with("adapter: read " + path +
                                                  ": agentfile: refused " + path + ": "))
        << got.error().Message();
  }
  // Listed before the permitted link is imported, since that import does add a record.
  auto all = store_->ListArtifacts(tcf::kKindMemory);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  // A link inside the project is read where it leads.
  auto linked = ImportOpaque(base::Background(), *store_, tcf::kKindMemory,
                             root_ + "/project/LINKED.md", EncodeMemory, prov);
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(linked->size(), 1u);
}

// Scope and project of a new file: the inference, the registry, and the folder the file lies in.
// A project's file never becomes global because its folder has no version control (it would
// replace the user's global memory or MCP servers); a file below a project folder is not that
// project's (it would replace the project's own file).
TEST_F(OpaqueImportTest, PlacementOfNewFiles) {
  // A git working tree without a remote: detected with a path-derived ID and VCS "git".
  const std::string repo = root_ + "/repo";
  Put("repo/.git/config", "[core]\n");
  const std::string plain = root_ + "/plain";
  const std::string global_dir = root_ + "/shared";
  ASSERT_FALSE(base::MkdirAll(plain + "/sub", 0755));
  ASSERT_FALSE(base::MkdirAll(global_dir, 0755));

  project::RegistryOptions opts;
  opts.LockTimeout = base::Duration(0);
  auto reg = project::NewRegistry(root_ + "/state/projects.json", opts);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  project::Entry local;
  local.ID = "codehost/team/plain app";
  local.Path = plain;
  local.VCS = "none";
  ASSERT_FALSE((*reg)->Add(local));
  // Copied from the local entry, so it keeps VCS "none"; only the ID, path and scope differ.
  project::Entry global = local;
  global.ID = "shared";
  global.Path = global_dir;
  global.Scope = "global";
  ASSERT_FALSE((*reg)->Add(global));

  struct Case {
    std::string Name;
    std::string Rel;
    std::string Inferred;  // "" = no scope inference
    bool WithRegistry;
    std::string WantScope;
    std::string WantProject;  // "" = none; "REGISTERED", "REPO", or the folder (relative)
  };
  // Each row uses a path of its own. Placement happens only when a record is created, so a
  // repeated path would find the earlier record and test nothing.
  const Case cases[] = {
      {"registered local project claims its folder", "plain/a.md", "project", true, "project",
       "REGISTERED"},
      {"and its agent folders", "plain/.claude/skills/x/SKILL.md", "project", true, "project",
       "REGISTERED"},
      {"no inference means project", "plain/b.md", "", true, "project", "REGISTERED"},
      {"a sub-folder is a project of its own", "plain/sub/c.md", "project", true, "project",
       "plain/sub"},
      {"global answer is kept", "plain/d.md", "global", true, "global", ""},
      {"unregistered plain folder stays a project", "plain/e.md", "project", false, "project",
       "plain"},
      {"settings of a plain folder stay a project", "plain/.codex/config.toml", "project", false,
       "project", "plain"},
      {"global registry scope keeps the inferred repo", "repo/f.md", "project", true, "project",
       "REPO"},
      {"a repository's skill belongs to the repository", "repo/.agents/skills/y/SKILL.md",
       "project", true, "project", "REPO"},
      {"a folder inside a repository is its own", "repo/sub/g.md", "project", true, "project",
       "repo/sub"},
      {"global registry entry over a plain folder", "shared/h.md", "project", true, "project",
       "shared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Put(c.Rel, c.Name);
    ProvenanceArgs prov = TestProvenance();
    if (!c.Inferred.empty()) prov.InferScope = [&](const std::string&) { return c.Inferred; };
    prov.InferProject = DefaultInferProject;
    if (c.WithRegistry) prov.Registry = reg->get();
    auto ids =
        ImportOpaque(base::Background(), *store_, tcf::kKindMemory, path, EncodeMemory, prov);
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    auto record = store_->ReadArtifact(tcf::kKindMemory, ids->at(0));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Scope, c.WantScope);
    if (c.WantProject.empty()) {
      EXPECT_FALSE(record->Project.has_value());
      continue;
    }
    ASSERT_TRUE(record->Project.has_value());
    if (c.WantProject == "REGISTERED") {
      EXPECT_EQ(record->Project->ID, local.ID);
      EXPECT_EQ(record->Project->Path, plain);
    } else if (c.WantProject == "REPO") {
      EXPECT_EQ(record->Project->VCS, "git");
      EXPECT_EQ(record->Project->Path, repo);
    } else {
      // The expected ID derives from the absolute folder. For "plain/sub" it comes from that
      // sub-folder, not from the registered parent, whose ID would show that the parent had
      // wrongly claimed the file.
      const std::string folder = root_ + "/" + c.WantProject;
      EXPECT_EQ(record->Project->Path, folder);
      EXPECT_EQ(record->Project->VCS, "none");
      EXPECT_EQ(record->Project->ID, project::PathDerivedID(folder));
    }
  }
}

// A null registry is a valid argument: the answer is the project scope, with Found false to tell
// it from a registered project.
TEST(ResolveRegisteredScope, NoRegistryAnswersUnregisteredProject) {
  auto r = ResolveRegisteredScope(nullptr, "/x");
  EXPECT_EQ(r.Scope, "project");
  EXPECT_FALSE(r.Found);
}

}  // namespace
}  // namespace torvelin::adapter
