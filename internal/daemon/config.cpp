#include "internal/daemon/config.h"

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/json_kind.h"
#include "internal/sharedfile/update.h"

namespace torvelin::daemon {

namespace {

constexpr std::string_view kFirstRunWebNotice =
    "torvelin: now ships with a local web UI. Click the tray icon \u2192 Open Torvelin, or run "
    "`torvelin web open`. Disable with `torvelin web disable`.\n";

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<std::string>();
    return std::unexpected(base::Errorf("daemon: read config {}: {}", path, base::W(data.error())));
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

base::Result<Config> LoadConfig(const std::string& path) {
  TV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadConfigFile(path));
  Config cfg;
  if (!data) return cfg;
  if (base::Error err = base::DecodeJson(*data, &cfg)) {
    return std::unexpected(base::Errorf("daemon: parse config {}: {}", path, base::W(err)));
  }
  return cfg;
}

base::Error WriteConfig(const std::string& path, const Config& cfg) {
  base::Result<std::string> text = base::EncodeJson(cfg, base::JsonWriteOptions{.Indent = true});
  if (!text) return base::Errorf("daemon: marshal config: {}", base::W(text.error()));
  return atomicfile::WriteFile(path, *text, 0600);
}

namespace {

// Whether data (the file's bytes) has the top-level key "web", the file read as an object of raw
// values: null is an empty object, any other non-object a type failure.
base::Result<bool> HasWebKey(const std::string& path, std::string_view data) {
  base::Result<base::JsonValue> doc = base::ParseJson(data);
  if (doc && !doc->IsObject() && !doc->IsNull()) {
    doc = std::unexpected(base::NewError(
        fmt::format("json: cannot unmarshal {} into value of type object", base::KindWord(*doc))));
  }
  if (!doc) {
    return std::unexpected(base::Errorf("daemon: parse config {}: {}", path, base::W(doc.error())));
  }
  for (const base::JsonMember& m : doc->Members()) {
    if (m.Key == "web") return true;
  }
  return false;
}

}  // namespace

base::Error UpdateConfig(const std::string& path,
                         const std::function<base::Error(Config&)>& change) {
  return sharedfile::Update(path, [&]() -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(Config cfg, LoadConfig(path));
    TV_TRY_ERR(change(cfg));
    return WriteConfig(path, cfg);
  });
}

base::Result<bool> ConfigHasWebSection(const std::string& path) {
  TV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadConfigFile(path));
  if (!data) return false;
  return HasWebKey(path, *data);
}

base::Result<bool> EmitFirstRunWebNotice(const std::string& path, platform::Writer& out) {
  // A fresh install (no file) and a file that has the section never see the notice. The quick
  // look without the lock keeps a fresh start from creating the lock file.
  {
    TV_ASSIGN_OR_RETURN(std::optional<std::string> data, ReadConfigFile(path));
    if (!data) return false;
    TV_ASSIGN_OR_RETURN(bool has_web, HasWebKey(path, *data));
    if (has_web) return false;
  }
  bool due = false;
  TV_TRY(sharedfile::Update(path, [&]() -> base::Error {
    // Looked at again under the lock: another program may have added the section meanwhile.
    TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> data, ReadConfigFile(path));
    if (!data) return {};
    TV_ASSIGN_OR_RETURN_ERR(bool has_web, HasWebKey(path, *data));
    if (has_web) return {};
    TV_ASSIGN_OR_RETURN_ERR(Config cfg, LoadConfig(path));
    cfg.Web = WebConfig{};
    TV_TRY_ERR(WriteConfig(path, cfg));
    due = true;
    return {};
  }));
  if (!due) return false;
  TV_TRY(out.Write(kFirstRunWebNotice));
  return true;
}

base::LogLevel LogLevelFromConfig(std::string_view level) {
  if (level == "debug") return base::LogLevel::kDebug;
  if (level == "warn") return base::LogLevel::kWarn;
  if (level == "error") return base::LogLevel::kError;
  return base::LogLevel::kInfo;
}

}  // namespace torvelin::daemon
