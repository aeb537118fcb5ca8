#pragma once
// Adapter plug-ins: programs in folders of the state directory's plugins folder, each described
// by its plugin.json, started as child processes and used through the adapter plug-in proxy as
// additional adapters. A plug-in is trusted by its place in the user's own state directory; no
// signature or digest is checked.
//
// Each plug-in runs in its own process group with its folder as working directory and the
// daemon's environment; everything it writes to its standard error is logged ("plugin stderr").
// A plug-in is known by one name: the name it answers initialize with must be its manifest's,
// may not be a reserved name (a built-in adapter or a disabled one) and may not be the name of
// a plug-in already loaded. A plug-in that dies while loaded is not restarted: its proxy's
// calls fail from then on.

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/manifest.h"
#include "internal/plugin/proto/message.h"
#include "internal/plugin/proxy/adapter_proxy.h"
#include "internal/plugin/proxy/stream.h"

namespace torvelin::plugin::manager {

// A plug-in folder with a valid adapter manifest.
struct Discovered {
  proto::Manifest Manifest;
  std::string Dir;
  std::string Executable;  // the manifest's, joined to Dir when relative
};

// Logs what a plug-in writes to its standard error: each chunk read is one "plugin stderr" record
// (info; name, line), not split into lines, without one trailing line feed; a chunk that is only
// a line feed logs nothing.
class StderrLogger {
 public:
  StderrLogger(base::Logger& lg, std::string name) : lg_(lg), name_(std::move(name)) {}
  // Accepts all of bytes.
  size_t Write(std::string_view bytes);

 private:
  base::Logger& lg_;
  std::string name_;
};

// A loaded plug-in as the status shows it: State is "running", or "exited (<how>)" once its
// process has ended ("exit status 3", "signal: killed").
struct PluginStatus {
  std::string Name;
  std::string Version;
  std::string State;
};

struct ManagerOptions {
  // Runs the deadlines below and the proxies'; null is the real clock. Must outlive the manager.
  base::Clock* Clock = nullptr;
  // How long a plug-in has to answer initialize before it is killed.
  base::Duration InitializeTimeout = std::chrono::seconds(5);
  // How long a plug-in has to exit once its input is closed before it is killed.
  base::Duration CloseTimeout = std::chrono::seconds(3);
  // The proxies' call deadlines (their clock is the one above).
  base::Duration QueryTimeout = std::chrono::seconds(5);
  base::Duration TransferTimeout = std::chrono::seconds(30);
  // The environment of every plug-in ("NAME=value"); empty: this process's.
  std::vector<std::string> Env;
};

class Manager {
 public:
  // plugins_dir is the folder whose sub-folders are plug-ins (a relative one is taken from the
  // working directory now); device_id goes to every plug-in in initialize (the daemon leaves it
  // empty). lg must outlive the manager.
  Manager(base::Logger& lg, std::string device_id, std::string daemon_version,
          std::string plugins_dir, ManagerOptions options = {});
  // Closes whatever is still loaded.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The plug-in folders in name order with a valid adapter manifest. A missing plugins folder
  // has none; any other failure to list it is "plugin/manager: read plugins dir <q>: <cause>".
  // A folder without plugin.json is passed over silently; one whose manifest cannot be read,
  // parsed or validated, and one of a remote plug-in, are logged and passed over.
  base::Result<std::vector<Discovered>> Discover();

  // Starts every discovered plug-in whose name is not reserved and not yet loaded and returns
  // their proxies in load order. Never fails: every problem is logged and that plug-in left out.
  // A plug-in is killed when ctx ends.
  std::vector<std::shared_ptr<adapter::Adapter>> Load(const base::Context& ctx,
                                                      const std::set<std::string>& reserved);

  // The name, version and abi version of each loaded plug-in, in load order.
  std::vector<proto::InitializeResult> Loaded();
  // Each loaded plug-in with its state, in load order. A plug-in that exits while loaded is
  // reaped at once and logged then ("plugin/manager: plugin exited while loaded"; warn; name,
  // error); it stays listed, as exited, until Close.
  std::vector<PluginStatus> Statuses();

  // Closes every plug-in in load order: its input is closed, it gets close_timeout to exit and is
  // then killed; a plug-in that exits with an error is logged. A second Close does nothing.
  // Always succeeds.
  [[nodiscard]] base::Error Close();

 private:
  struct Plugin;

  base::Result<std::shared_ptr<Plugin>> Spawn(const base::Context& ctx, const Discovered& d);
  void CloseOne(Plugin& p);
  // Starts the task that waits for p's exit (p is in loaded_ and outlives the task).
  void WatchExit(Plugin& p);

  base::Logger& lg_;
  std::string device_id_;
  std::string daemon_version_;
  std::string plugins_dir_;
  ManagerOptions options_;
  base::Clock& clock_;

  base::Mutex mu_;
  std::vector<std::shared_ptr<Plugin>> loaded_ TV_GUARDED_BY(mu_);
  bool closed_ TV_GUARDED_BY(mu_) = false;
};

}  // namespace torvelin::plugin::manager
