#include "internal/plugin/manager/manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "internal/agentfile/agentfile.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"

extern char** environ;

namespace torvelin::plugin::manager {

namespace {

// A plug-in's manifest is a small record; anything larger is not one.
constexpr int64_t kMaxManifestBytes = 1 << 20;

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

size_t StderrLogger::Write(std::string_view bytes) {
  std::string_view text = bytes;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!text.empty()) lg_.Info("plugin stderr", {{"name", name_}, {"line", text}});
  return bytes.size();
}

struct Manager::Plugin {
  proto::InitializeResult Init;  // name, version and abi version only
  std::string Dir;
  std::shared_ptr<proxy::ChildStream> Stream;
  std::shared_ptr<proxy::Proxy> Proxy;
  std::thread StderrTask;  // copies the plug-in's standard error into the log
  base::DoneCallback Tie;  // ends the plug-in with Load's context
  // The one waiter on the process: it reaps the plug-in the moment it exits. Ending Kill makes it
  // kill the group and reap it at once; Exited ends once it has reaped.
  std::thread ExitTask;
  base::Context KillCtx;
  std::function<void()> Kill;
  base::Context ExitedCtx;
  std::function<void()> MarkExited;
  // Under the manager's mu_: set by CloseOne, and how the plug-in ended (empty while it runs).
  bool Closing = false;
  std::optional<std::string> Ended;

  ~Plugin() {
    Tie.Reset();
    if (Kill) Kill();
    if (ExitTask.joinable()) ExitTask.join();
    if (Stream) Stream->Close();
    if (StderrTask.joinable()) StderrTask.join();
  }
};

Manager::Manager(base::Logger& lg, std::string device_id, std::string daemon_version,
                 std::string plugins_dir, ManagerOptions options)
    : lg_(lg),
      device_id_(std::move(device_id)),
      daemon_version_(std::move(daemon_version)),
      plugins_dir_(std::move(plugins_dir)),
      options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : base::RealClock()) {
  // A plug-in runs in its own folder: a relative path would name another place from there.
  if (auto abs = base::filepath::Abs(plugins_dir_)) plugins_dir_ = std::move(*abs);
}

Manager::~Manager() { (void)Close(); }

base::Result<std::vector<Discovered>> Manager::Discover() {
  DIR* listing = ::opendir(plugins_dir_.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return std::vector<Discovered>{};
    return std::unexpected(base::Errorf("plugin/manager: read plugins dir {}: {}",
                                        base::Quote(plugins_dir_),
                                        base::W(base::PathError("open", plugins_dir_, errno))));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());

  std::vector<Discovered> out;
  for (const std::string& n : names) {
    const std::string dir = base::filepath::Join({plugins_dir_, n});
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string path = base::filepath::Join({dir, "plugin.json"});
    // Read as any file of an outside origin: a regular file, no link, bounded.
    auto text = agentfile::Read(path, agentfile::Strict(dir), {kMaxManifestBytes, false});
    if (!text) {
      if (!base::Is(text.error(), base::ErrNotExist)) {
        lg_.Warn("plugin/manager: cannot read manifest, skipping",
                 {{"path", path}, {"error", text.error()}});
      }
      continue;
    }
    proto::Manifest m;
    if (base::Error err = base::DecodeJson(text->Data, &m)) {
      lg_.Warn("plugin/manager: malformed manifest JSON, skipping",
               {{"path", path}, {"error", err}});
      continue;
    }
    if (base::Error err = m.Validate()) {
      lg_.Warn("plugin/manager: invalid manifest, skipping",
               {{"path", path}, {"name", m.Name}, {"error", err}});
      continue;
    }
    if (!m.IsAdapter()) {
      lg_.Info("plugin/manager: skipping non-adapter plugin",
               {{"path", path}, {"name", m.Name}, {"kind", m.Kind}});
      continue;
    }
    Discovered d;
    d.Executable = base::filepath::IsAbs(m.Executable) ? m.Executable
                                                       : base::filepath::Join({dir, m.Executable});
    d.Manifest = std::move(m);
    d.Dir = dir;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::shared_ptr<adapter::Adapter>> Manager::Load(
    const base::Context& ctx, const std::set<std::string>& reserved) {
  std::vector<std::shared_ptr<adapter::Adapter>> out;
  auto found = Discover();
  if (!found) {
    lg_.Warn("plugin/manager: discovery failed, no external plugins loaded",
             {{"error", found.error()}});
    return out;
  }
  std::set<std::string> taken;
  for (const Discovered& d : *found) {
    const std::string& name = d.Manifest.Name;
    if (reserved.contains(name)) {
      lg_.Info("plugin/manager: skipping plugin (name reserved by a built-in or disabled)",
               {{"name", name}, {"dir", d.Dir}});
      continue;
    }
    // Two adapters of one name would be one agent to the engine, each writing the other's files.
    if (taken.contains(name)) {
      lg_.Info("plugin/manager: skipping plugin (name already loaded)",
               {{"name", name}, {"dir", d.Dir}});
      continue;
    }
    auto p = Spawn(ctx, d);
    if (!p) {
      lg_.Warn("plugin/manager: plugin failed to load, skipping",
               {{"name", name}, {"dir", d.Dir}, {"error", p.error()}});
      continue;
    }
    taken.insert(name);
    {
      base::MutexLock lock(mu_);
      loaded_.push_back(*p);
    }
    WatchExit(**p);
    out.push_back((*p)->Proxy);
    lg_.Info("plugin/manager: adapter plugin loaded",
             {{"name", (*p)->Init.PluginName}, {"version", (*p)->Init.PluginVersion}});
  }
  return out;
}

base::Result<std::shared_ptr<Manager::Plugin>> Manager::Spawn(const base::Context& ctx,
                                                              const Discovered& d) {
  auto p = std::make_shared<Plugin>();
  p->Dir = d.Dir;
  TV_ASSIGN_OR_RETURN(platform::Pipe err_pipe, platform::MakePipe());
  TV_ASSIGN_OR_RETURN(
      p->Stream, proxy::ChildStream::Start(d.Executable, {d.Executable},
                                           options_.Env.empty() ? ProcessEnv() : options_.Env,
                                           err_pipe.Write.get(), platform::ChildOptions{d.Dir}));
  err_pipe.Write.Reset();  // the child holds its own copy: its end is the end of the stream
  p->StderrTask = std::thread(
      [fd = std::move(err_pipe.Read), out = StderrLogger(lg_, d.Manifest.Name)]() mutable {
        char buf[32 << 10];
        for (;;) {
          ssize_t n = ::read(fd.get(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          out.Write(std::string_view(buf, static_cast<size_t>(n)));
        }
      });
  p->Tie = ctx.OnDone([s = p->Stream] { s->Close(); });

  proxy::AdapterProxyOptions popts{&clock_, options_.QueryTimeout, options_.TransferTimeout};
  auto [init_ctx, cancel] = base::WithTimeout(ctx, clock_, options_.InitializeTimeout);
  auto opened = proxy::Proxy::Open(init_ctx, p->Stream, device_id_, daemon_version_, popts);
  const base::Error timed_out = init_ctx.Err();
  cancel();
  // A plug-in that failed is ended here (Plugin's destructor kills and reaps it).
  if (!opened) return std::unexpected(timed_out ? timed_out : opened.error());
  // The adapter is known by the name it answers with; it must be the one the reserved and
  // loaded names were checked against.
  if ((*opened)->Name() != d.Manifest.Name) {
    return std::unexpected(
        base::Errorf("plugin/manager: plugin answered initialize as {}, its manifest names {}",
                     base::Quote((*opened)->Name()), base::Quote(d.Manifest.Name)));
  }
  p->Init.PluginName = (*opened)->Name();
  p->Init.PluginVersion = (*opened)->Version();
  p->Init.ABIVersion = std::string(proto::kABIVersion);
  p->Proxy = std::move(*opened);
  return p;
}

void Manager::WatchExit(Plugin& p) {
  std::tie(p.KillCtx, p.Kill) = base::WithCancel(base::Background());
  std::tie(p.ExitedCtx, p.MarkExited) = base::WithCancel(base::Background());
  p.ExitTask = std::thread([this, &p] {
    auto exit = p.Stream->WaitExit(p.KillCtx);
    std::string how = !exit ? exit.error().Message() : exit->Text();
    bool closing = false;
    {
      base::MutexLock lock(mu_);
      closing = p.Closing;
      p.Ended = how;
    }
    p.MarkExited();
    // An exit nobody asked for is logged now, not at shutdown; its adapter's calls fail from
    // here on.
    if (!closing) {
      lg_.Warn("plugin/manager: plugin exited while loaded",
               {{"name", p.Init.PluginName}, {"error", how}});
    }
  });
}

std::vector<PluginStatus> Manager::Statuses() {
  base::MutexLock lock(mu_);
  std::vector<PluginStatus> out;
  for (const auto& p : loaded_) {
    out.push_back(PluginStatus{.Name = p->Init.PluginName,
                               .Version = p->Init.PluginVersion,
                               .State = p->Ended ? "exited (" + *p->Ended + ")" : "running"});
  }
  return out;
}

std::vector<proto::InitializeResult> Manager::Loaded() {
  base::MutexLock lock(mu_);
  std::vector<proto::InitializeResult> out;
  for (const auto& p : loaded_) out.push_back(p->Init);
  return out;
}

base::Error Manager::Close() {
  std::vector<std::shared_ptr<Plugin>> plugins;
  {
    base::MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    plugins.swap(loaded_);
  }
  for (const auto& p : plugins) CloseOne(*p);
  return {};
}

void Manager::CloseOne(Plugin& p) {
  const std::string& name = p.Init.PluginName;
  p.Tie.Reset();
  bool ended_before = false;
  {
    base::MutexLock lock(mu_);
    p.Closing = true;
    ended_before = p.Ended.has_value();
  }
  // Adapter plug-ins get no "shutdown" request: the end of their input is the request.
  p.Stream->CloseInput();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock_, options_.CloseTimeout);
  {
    // Whichever comes first: the exit task reaps the plug-in, or the close deadline passes.
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    auto wake = [&] {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    };
    base::DoneCallback on_exit = p.ExitedCtx.OnDone(wake);
    base::DoneCallback on_deadline = ctx.OnDone(wake);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
  }
  const bool killed = !p.ExitedCtx.Done();
  cancel();
  p.Kill();
  if (p.ExitTask.joinable()) p.ExitTask.join();
  std::optional<platform::ChildExit> exit = p.Stream->Exit();
  if (killed) {
    lg_.Warn("plugin/manager: plugin did not exit, killing", {{"name", name}});
  } else if (ended_before) {
    // Logged when it exited.
  } else if (!exit) {
    base::MutexLock lock(mu_);
    lg_.Warn("plugin/manager: plugin exited with error",
             {{"name", name}, {"error", p.Ended.value_or("")}});
  } else if (!exit->Success()) {
    lg_.Warn("plugin/manager: plugin exited with error", {{"name", name}, {"error", exit->Text()}});
  }
  if (p.StderrTask.joinable()) p.StderrTask.join();
}

}  // namespace torvelin::plugin::manager
