/*
 * Builds the merged configuration by applying sources from the weakest to the strongest, so that
 * precedence is nothing more than the order of the Set calls. Load starts from DefaultsEffective,
 * sends each layer file through ApplyTOML, then lets ApplyEnv and the overrides write on top. The
 * first hard error abandons the partly built result. DefaultSources works out the usual file
 * paths, and EnsureUserFile creates a starting file for the user to edit.
 */
#include "internal/config/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/schema.h"
#include "internal/config/shipped_defaults.h"
#include "internal/config/toml_text.h"

namespace torvelin::config {
namespace {

constexpr std::string_view kEnvPrefix = "TORVELIN_";

// Both views point into the string given to SplitKV, so they must not outlive it; callers copy
// them before storing.
struct KV {
  std::string_view Key, Value;
};
// Splits at the first "="; fails when there is none or nothing before it.
std::optional<KV> SplitKV(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return KV{entry.substr(0, eq), entry.substr(eq + 1)};
}

// Tries an exact schema match first and falls back to a known section prefix; entries that fit
// neither are skipped without an error. When two entries reach the same key, the later one in env
// wins.
void ApplyEnv(Effective& cfg, const std::vector<std::string>& env) {
  // Built once, on the first call, and never freed, so it stays valid until the process ends. The
  // schema is needed because an underscore in a variable name may stand for a dot or for itself.
  static const auto* snake_to_key = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    for (const SchemaEntry& e : Schema()) {
      std::string snake = e.Key;
      for (char& c : snake) {
        if (c == '.') c = '_';
      }
      // If two schema keys had the same underscore form, emplace would keep the first one.
      m->emplace(std::move(snake), e.Key);
    }
    return m;
  }();
  static const std::vector<std::string> kSections = KnownSchemaSections();

  for (const std::string& entry : env) {
    auto kv = SplitKV(entry);
    if (!kv) continue;
    // The size test drops a bare "TORVELIN_", which would leave an empty suffix.
    if (!kv->Key.starts_with(kEnvPrefix) || kv->Key.size() <= kEnvPrefix.size()) continue;
    std::string suffix = base::ToLower(kv->Key.substr(kEnvPrefix.size()));
    if (auto it = snake_to_key->find(suffix); it != snake_to_key->end()) {
      cfg.Set(it->second, std::string(kv->Value), kLayerEnv);
      continue;
    }
    // An unknown field of a known section: TORVELIN_DAEMON_FOO_BAR sets daemon.foo_bar.
    const std::string* best = nullptr;
    // Picks the longest section that is followed by "_" and at least one more character, so
    // "daemon_" alone matches nothing.
    for (const std::string& section : kSections) {
      if (suffix.size() > section.size() + 1 && suffix.starts_with(section) &&
          suffix[section.size()] == '_' && (best == nullptr || section.size() > best->size())) {
        best = &section;
      }
    }
    if (best == nullptr) continue;
    // Just the underscore after the section becomes a dot: "daemon_foo_bar" gives "daemon" plus
    // "foo_bar".
    cfg.Set(*best + "." + suffix.substr(best->size() + 1), std::string(kv->Value), kLayerEnv);
  }
}

// Decodes text as TOML and stores every value under its dotted key at layer.
base::Error ApplyTOML(Effective& cfg, std::string_view text, Layer layer) {
  auto table = ParseTOML(text);
  // Parsing finishes before anything is stored, so a syntax error leaves cfg unchanged.
  if (!table) return base::Errorf("parse: {}", base::W(table.error()));
  FlattenTOML(cfg, *table, layer);
  return {};
}

}  // namespace

base::Result<Effective> DefaultsEffective() {
  Effective cfg;
  if (base::Error err = ApplyTOML(cfg, ShippedDefaultsTOML(), kLayerShipped)) {
    return std::unexpected(base::Errorf("config: shipped defaults: {}", base::W(err)));
  }
  return cfg;
}

base::Result<Effective> Load(const std::string& system_path, const std::string& user_path,
                             const std::string& project_path, const std::vector<std::string>& env,
                             const std::vector<std::string>& overrides) {
  TV_ASSIGN_OR_RETURN(Effective cfg, DefaultsEffective());

  const struct {
    const std::string& Path;
    Layer Level;
  } files[] = {{system_path, kLayerSystem}, {user_path, kLayerUser}, {project_path, kLayerProject}};
  // The array order is the precedence: each file overwrites the keys set by those before it.
  for (const auto& f : files) {
    if (f.Path.empty()) continue;
    auto text = base::ReadFile(f.Path);
    if (!text) {
      // Other read failures, such as the path being a directory, stop the load instead of silently
      // dropping a layer.
      if (base::Is(text.error(), base::ErrNotExist)) continue;
      return std::unexpected(base::Errorf("config: read {} layer {}: {}", f.Level.String(), f.Path,
                                          base::W(text.error())));
    }
    if (base::Error err = ApplyTOML(cfg, *text, f.Level)) {
      return std::unexpected(
          base::Errorf("config: {} layer {}: {}", f.Level.String(), f.Path, base::W(err)));
    }
  }

  if (!env.empty()) ApplyEnv(cfg, env);

  for (const std::string& entry : overrides) {
    auto kv = SplitKV(entry);
    if (!kv) {
      return std::unexpected(
          base::Errorf("config: --config-set expected key=value, got {}", base::Quote(entry)));
    }
    // The key is neither trimmed nor checked against the schema, and a repeated key keeps its last
    // value.
    cfg.Set(std::string(kv->Key), std::string(kv->Value), kLayerCLI);
  }
  return cfg;
}

Sources DefaultSources() {
  Sources s;
  s.System = "/etc/torvelin/config.toml";
  // Without a usable HOME, User stays empty, and Load skips an empty path.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    s.User = std::string(home) + "/.torvelin/config.toml";
  }
  return s;
}

base::Error EnsureUserFile(const std::string& path) {
  constexpr std::string_view kTemplate =
      "# Torvelin user config (override shipped defaults here).\n"
      "# See `torvelin config show` for the full list of keys.\n";
  // The temporary file goes into the target's own folder because a hard link cannot cross file
  // systems.
  const std::string dir = base::filepath::Dir(path);
  TV_TRY_ERR(base::MkdirAll(dir, 0755));
  // Written whole under a private name, then linked into place: link never replaces, so a file
  // the user made meanwhile stays, and no reader sees half the template.
  const std::string tmp =
      base::filepath::Join({dir, ".config.toml.new-" + std::to_string(::getpid())});
  // The process id keeps concurrent processes apart, O_TRUNC clears a leftover of the same name,
  // and O_NOFOLLOW refuses a symbolic link there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathError("open", tmp, errno);
  bool ok =
      ::write(fd, kTemplate.data(), kTemplate.size()) == static_cast<ssize_t>(kTemplate.size());
  int write_errno = errno;
  // Flushed before link makes the content visible under its final name.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::PathError("write", tmp, write_errno);
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved before unlink, which may change errno.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  // EEXIST counts as success: something is already at path and stays as it is.
  if (rc != 0 && link_errno != EEXIST) return base::PathError("link", path, link_errno);
  return {};
}

}  // namespace torvelin::config
