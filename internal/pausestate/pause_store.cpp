#include "internal/pausestate/pause_store.h"

#include <sys/types.h>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"

namespace torvelin::pausestate {
namespace {

constexpr mode_t kFileMode = 0644;  // readable by other users, like the tray's own process
constexpr mode_t kDirMode = 0755;

bool InForce(const AdapterState& s, base::Time t) {
  return s.Paused && (s.Until.IsZero() || s.Until.After(t));
}

bool Expired(const AdapterState& s, base::Time t) {
  return s.Paused && !s.Until.IsZero() && !s.Until.After(t);
}

}  // namespace

std::set<std::string> InForcePauses(const State& s, base::Time t) {
  std::set<std::string> out;
  if (InForce(s.Global, t)) out.insert("");
  if (s.Adapters) {
    for (const auto& [name, a] : *s.Adapters) {
      if (InForce(a, t)) out.insert(name);
    }
  }
  return out;
}

std::string DefaultPath(std::string_view state_dir) {
  return base::filepath::Join({state_dir, "sync-pause.json"});
}

base::Result<State> Store::LoadLocked() {
  if (Path.empty()) return std::unexpected(base::NewError("pausestate: empty path"));
  auto data = base::ReadFile(Path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return State{};
    return std::unexpected(base::Errorf("pausestate: read {}: {}", Path, base::W(data.error())));
  }
  State s;
  if (data->empty()) return s;
  if (base::Error err = base::DecodeJson(*data, &s)) {
    return std::unexpected(base::Errorf("pausestate: parse {}: {}", Path, base::W(err)));
  }
  return s;
}

base::Error Store::SaveLocked(const State& s) {
  // Times are written in UTC, also those read from a file written elsewhere.
  State out = s;
  out.Global.Until = out.Global.Until.UTC();
  if (out.Adapters) {
    for (auto& [name, a] : *out.Adapters) a.Until = a.Until.UTC();
  }
  base::JsonWriteOptions options;
  options.Indent = true;
  auto data = base::EncodeJson(out, options);
  if (!data) return base::Errorf("pausestate: marshal: {}", base::W(data.error()));
  if (base::Error err = atomicfile::WriteFile(Path, *data, kFileMode)) {
    return base::Errorf("pausestate: write {}: {}", Path, base::W(err));
  }
  return {};
}

base::Time Store::PauseEnd(base::Duration d) {
  if (d <= base::Duration::zero()) return base::Time();
  return clock_->Now().UTC().Add(d);
}

base::Error Store::Change(const std::function<bool(State&)>& change) {
  std::lock_guard lock(mu_);
  // A first look without the lock: a file that cannot be read or parsed fails the change before
  // anything is created, and a change that finds nothing to do (a resume of an agent the file
  // does not list, a clean-up with nothing expired) ends here, as if it had run just before any
  // concurrent change. Otherwise the file is read again and changed under the lock.
  TV_ASSIGN_OR_RETURN_ERR(State probe, LoadLocked());
  if (!change(probe)) return {};
  // The folder is made before the lock, so that it gets its own mode rather than the lock
  // folder's owner-only one.
  std::string dir = base::filepath::Dir(Path);
  if (base::Error err = base::MkdirAll(dir, kDirMode)) {
    return base::Errorf("pausestate: mkdir {}: {}", dir, base::W(err));
  }
  return sharedfile::Update(
      Path,
      [&]() -> base::Error {
        TV_ASSIGN_OR_RETURN_ERR(State s, LoadLocked());
        return change(s) ? SaveLocked(s) : base::Error();
      },
      LockTimeout);
}

base::Result<State> Store::Load() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

base::Error Store::PauseGlobal(base::Duration d) {
  return Change([&](State& s) {
    s.Global = AdapterState{true, PauseEnd(d)};
    return true;
  });
}

base::Error Store::ResumeGlobal() {
  return Change([](State& s) {
    s.Global = AdapterState{};
    return true;
  });
}

base::Error Store::PauseAdapter(const std::string& agent, base::Duration d) {
  return Change([&](State& s) {
    if (!s.Adapters) s.Adapters.emplace();
    (*s.Adapters)[agent] = AdapterState{true, PauseEnd(d)};
    return true;
  });
}

base::Error Store::ResumeAdapter(const std::string& agent) {
  return Change([&](State& s) {
    if (!s.Adapters) return false;
    s.Adapters->erase(agent);
    return true;
  });
}

Store::Status Store::IsPaused(std::string_view agent, base::Time t) {
  std::lock_guard lock(mu_);
  auto s = LoadLocked();
  if (!s) return {};
  if (InForce(s->Global, t)) return {true, "global"};
  if (s->Adapters) {
    auto it = s->Adapters->find(std::string(agent));
    if (it != s->Adapters->end() && InForce(it->second, t)) return {true, "adapter"};
  }
  return {};
}

base::Error Store::CleanExpired(base::Time t) {
  return Change([t](State& s) {
    bool changed = false;
    if (Expired(s.Global, t)) {
      s.Global = AdapterState{};
      changed = true;
    }
    if (s.Adapters) {
      changed |=
          std::erase_if(*s.Adapters, [t](const auto& e) { return Expired(e.second, t); }) > 0;
    }
    return changed;
  });
}

}  // namespace torvelin::pausestate
