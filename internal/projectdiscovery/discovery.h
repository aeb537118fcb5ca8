#pragma once
// Candidate project folders harvested from the agents' own records of where the user works.
//
// Every agent adapter that can report the folders it has seen is a HarvestSource. A harvest asks
// each source, keeps only folders that are safe project candidates (an existing real directory
// that is not a volume root, not under the state directory or an agent's data folder, not inside
// a repository's metadata or node_modules), merges the reports of several agents for one physical
// folder, and marks the folders that are repositories. The Cache keeps the latest harvest for
// readers and refreshes the agent lists of registered projects.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/platform/node.h"
#include "internal/project/registry.h"

namespace torvelin::projectdiscovery {

// What a source of project folders offers (an agent adapter that reports them).
class HarvestSource {
 public:
  virtual ~HarvestSource() = default;
  // The agent name recorded for the folders it reports.
  virtual std::string Name() const = 0;
  // The folders the agent has seen, with the time it last saw activity there.
  virtual base::Result<std::vector<adapter::ProjectPresence>> ProjectDirs() = 0;
  // Keeps what the source learnt from the files it reads (PresenceMemory) in file across a
  // restart; a source that reads no file of its own ignores it.
  virtual void KeepPresenceMemoryIn(const std::string& file) { (void)file; }
};

// A file as one look at it saw it: which file it is, its size and modification time.
struct FileStamp {
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::int64_t Size = 0;
  std::int64_t ModNano = 0;

  static FileStamp Of(const platform::FileInfo& info);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// What a source learnt from each of its files about where the agent has worked (the folder and
// time one of its rows names, or that it names none), by the file's stamp: a file whose stamp is
// unchanged is not opened again, in this run or, once KeepIn named a file, after a restart. A
// file modified within kSettle of the read that learnt from it is read again at the next walk
// (a write in the same clock tick leaves the stamp as it was). Safe from several tasks.
class PresenceMemory {
 public:
  using Learnt = std::optional<adapter::ProjectPresence>;
  static constexpr base::Duration kSettle = std::chrono::seconds(2);
  static constexpr int kVersion = 1;

  // Loads what file holds (nothing when it is missing, unreadable or of another form) and saves
  // there from now on.
  void KeepIn(const std::string& file);
  // What was learnt from path when its stamp is still this one; nothing when it must be read.
  std::optional<Learnt> Recall(const std::string& path, const FileStamp& now);
  // What reading path (as stamp shows the file that was read) learnt, at read_at.
  void Learn(const std::string& path, const FileStamp& stamp, Learnt learnt, base::Time read_at);
  // What the writer of path knows the file it wrote names, stamp showing the file right after
  // that write: its own stamp, so no settling applies (a later write alters it).
  void Wrote(const std::string& path, const FileStamp& stamp, Learnt learnt);
  // The writer of path appended to it, which was as before shows and is now as after shows: a
  // folder named by a row in front of the appended bytes is still the answer. An answer that no
  // row names one is not carried (an appended row may name one).
  void Grew(const std::string& path, const FileStamp& before, const FileStamp& after);
  // Ends a walk over every file: what it neither recalled nor learnt is forgotten, and the file
  // is written when what it holds changed.
  [[nodiscard]] base::Error EndWalk();

 private:
  struct Entry {
    FileStamp Stamp;
    Learnt Seen;
    bool Walked = false;
  };
  base::Mutex mu_;
  std::string file_ TV_GUARDED_BY(mu_);
  std::unordered_map<std::string, Entry> entries_ TV_GUARDED_BY(mu_);
  bool changed_ TV_GUARDED_BY(mu_) = false;
};

struct DiscoveredFolder {
  std::string Path;                 // absolute, as the first source reported it (links kept)
  std::vector<std::string> Agents;  // every reporting source, sorted, unique
  std::int64_t LastActive = 0;      // newest report, Unix seconds; 0 when none is later
  bool IsGitRepo = false;           // project detection found a repository (git or Mercurial)

  friend bool operator==(const DiscoveredFolder&, const DiscoveredFolder&) = default;
};

struct ResolvedCandidate {
  std::string Path;  // clean, absolute, every link resolved
  project::FileIdentity Identity;
};

struct PathPolicy {
  std::string StateDir;                    // the first excluded root
  std::vector<std::string> ExcludedRoots;  // empty entries are ignored

  base::Result<ResolvedCandidate> ResolveCandidate(const std::string& candidate) const;
};

// Harvests every source in order. A failing source or a refused candidate is skipped; nothing is
// reported. Newest first.
std::vector<DiscoveredFolder> HarvestAll(const std::vector<HarvestSource*>& sources,
                                         const std::string& state_dir,
                                         const std::vector<std::string>& excluded_roots);

// The latest harvest. Snapshot may run beside a harvest.
class Cache {
 public:
  // A copy of the latest list; none before the first harvest.
  std::optional<std::vector<DiscoveredFolder>> Snapshot() const;
  // Harvests, replaces the list, then refreshes the agents of every registered project whose
  // folder was discovered (registry may be null; refresh failures are ignored).
  void Reharvest(const std::vector<HarvestSource*>& sources, project::Registry* registry,
                 const std::string& state_dir, const std::vector<std::string>& excluded_roots);
  // Reharvest at once and then on every tick of interval until ctx is done.
  void Run(const base::Context& ctx, const std::vector<HarvestSource*>& sources,
           project::Registry* registry, const std::string& state_dir, base::Duration interval,
           const std::vector<std::string>& excluded_roots, base::Clock& clock = base::RealClock());

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::vector<DiscoveredFolder>> discovered_;
};

}  // namespace torvelin::projectdiscovery
