// The `config` commands: show, change, compare, check and edit the layered configuration.

#include "cmd/torvelin/config_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <set>

#include "cmd/torvelin/child_process.h"
#include "cmd/torvelin/root.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/schema.h"
#include "internal/config/validate.h"

// Builds the "config" command group and the functions its commands run. Parsing fills one
// ConfigFlags owned by the caller; the run functions hold a reference to it and read it only when
// they are called. Commands that need merged values go through LoadConfig, which combines paths,
// environment and overrides for config::Load. Commands that change a file go through
// ResolveLayerPath, which picks the file of a single layer. Failures are returned as errors for
// the caller to report.
extern char** environ;

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

}  // namespace

// An empty path flag counts as not given and falls back to the default source. The project path
// has no fallback, so it stays empty unless the flag supplies it.
LoadOpts CurrentLoadOpts(const ConfigFlags& f) {
  config::Sources defaults = config::DefaultSources();
  LoadOpts o;
  o.SystemPath = f.SystemPath.empty() ? defaults.System : f.SystemPath;
  o.UserPath = f.UserPath.empty() ? defaults.User : f.UserPath;
  o.ProjectPath = f.ProjectPath;
  // environ is an array of "NAME=value" strings ended by a null pointer. The entries are copied
  // unfiltered; the first test covers a null environ.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) o.Env.emplace_back(*e);
  o.Overrides = f.ConfigSet;
  return o;
}

// Reads the flags and the environment anew on each call. The arguments follow the layers'
// precedence, lowest first.
base::Result<config::Effective> LoadConfig(const ConfigFlags& f) {
  LoadOpts o = CurrentLoadOpts(f);
  return config::Load(o.SystemPath, o.UserPath, o.ProjectPath, o.Env, o.Overrides);
}

// The file of one of the three editable layers; the name must be exactly "system", "user" or
// "project".
base::Result<std::string> ResolveLayerPath(const ConfigFlags& f, std::string_view layer) {
  if (layer == "system") {
    return f.SystemPath.empty() ? config::DefaultSources().System : f.SystemPath;
  }
  if (layer == "user") {
    // The default user path can be empty when no home directory is known. That is an error here
    // because the caller needs a file to work on, while CurrentLoadOpts passes the empty path on.
    std::string path = f.UserPath.empty() ? config::DefaultSources().User : f.UserPath;
    if (path.empty()) {
      return std::unexpected(base::NewError("config: cannot resolve user-config path (no $HOME?)"));
    }
    return path;
  }
  if (layer == "project") {
    if (f.ProjectPath.empty()) {
      return std::unexpected(
          base::NewError("config: --project-path is required when --layer=project"));
    }
    return f.ProjectPath;
  }
  // Reached for names such as "User" too, since the comparison is exact. An empty name would also
  // end here, which is why the set and unset commands replace it first.
  return std::unexpected(Errorf("config: unknown layer {}", base::Quote(layer)));
}

namespace {

// Cells separated by tabs, each column padded to its widest cell plus two blanks.
class Table {
 public:
  // text_ must be declared before tw_, which is given its address and appends to it. A copied or
  // moved Table would leave the writer pointing at the old object's text.
  Table() : tw_(&text_, 0, 0, 2, ' ') {}
  void Row(const std::string& line) { tw_.Write(line + "\n"); }
  void WriteTo(std::ostream& out) {
    // Column widths depend on the widest cell, so the text is complete only after the flush. With
    // the cells "KEY" and "a.bc", the column is 4 + 2 = 6 wide.
    tw_.Flush();
    out << text_;
  }

 private:
  std::string text_;
  base::TabWriter tw_;
};

// An empty key selects the full table, so "--key=" lists everything just like leaving the flag
// out.
Error RunShow(Invocation& inv, const ConfigFlags& f, const std::string& key) {
  TV_ASSIGN_OR_RETURN_ERR(config::Effective cfg, LoadConfig(f));
  if (!key.empty()) {
    config::Lookup v = cfg.Get(key);
    // Ok, not an empty Value, marks a missing key: a key set to the empty string is still printed.
    if (!v.Ok) return Errorf("config: key {} is not defined", base::Quote(key));
    inv.Out << key << " = " << v.Value << "   (from " << v.From.String() << ")\n";
    return {};
  }
  Table t;
  t.Row("KEY\tVALUE\tFROM");
  for (const std::string& k : cfg.Keys()) {
    config::Lookup v = cfg.Get(k);
    t.Row(k + "\t" + v.Value + "\t" + v.From.String());
  }
  t.WriteTo(inv.Out);
  return {};
}

Error RunDiff(Invocation& inv, const ConfigFlags& f) {
  TV_ASSIGN_OR_RETURN_ERR(config::Effective defaults, config::DefaultsEffective());
  TV_ASSIGN_OR_RETURN_ERR(config::Effective cfg, LoadConfig(f));
  // The union takes in keys that exist on one side only, and the set yields each key once, in
  // sorted order.
  std::set<std::string> keys;
  for (const std::string& k : defaults.Keys()) keys.insert(k);
  for (const std::string& k : cfg.Keys()) keys.insert(k);
  Table t;
  t.Row("KEY\tDEFAULT\tEFFECTIVE\tFROM");
  int rows = 0;
  for (const std::string& k : keys) {
    config::Lookup def = defaults.Get(k);
    config::Lookup eff = cfg.Get(k);
    // A row is left out only if the key has a shipped default, still comes from the shipped layer
    // and has the same value. A key that a higher layer sets to its default value therefore keeps
    // its row, which shows the layer that set it.
    if (def.Ok && eff.From == config::kLayerShipped && eff.Value == def.Value) continue;
    // With a default of 5 and a user file saying 7, the row reads 5, 7 and the user layer. A key
    // without a shipped default shows "(unset)" in the second column.
    t.Row(k + "\t" + (def.Ok ? def.Value : "(unset)") + "\t" + eff.Value + "\t" +
          eff.From.String());
    ++rows;
  }
  t.WriteTo(inv.Out);
  inv.Out << "\n" << rows << " keys differ from shipped defaults.\n";
  return {};
}

Error RunValidate(Invocation& inv) {
  // The command is registered with ArgRule::Exactly(1), so the first argument exists whenever this
  // runs.
  const std::string& file = inv.Args[0];
  // Handled by hand instead of through the macro so that the error gets the "validate:" prefix.
  auto data = base::ReadFile(file);
  if (!data) return Errorf("validate: {}", base::W(data.error()));
  TV_ASSIGN_OR_RETURN_ERR(config::SchemaReport report, config::ValidateBody(*data));
  // Unlisted entries are warnings: they are printed whether or not problems follow and do not make
  // the command fail.
  for (const std::string& w : report.Unlisted) inv.Err << "WARN: " << w << "\n";
  if (!report.Problems.empty()) {
    // Every problem is printed before the error is returned, so one run shows them all; the error
    // itself carries only their count and the file.
    for (const std::string& p : report.Problems) inv.Err << "ERR : " << p << "\n";
    return Errorf("validate: {} schema violation(s) in {}", report.Problems.size(), file);
  }
  inv.Out << "ok: " << file << " passes schema validation (" << report.Unlisted.size()
          << " warning(s))\n";
  return {};
}

// VISUAL is tried before EDITOR. A variable that is set but empty counts as unset, and "vi" is the
// last resort.
std::string EditorName() {
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "vi";
}

Error RunEdit(Invocation& inv, const ConfigFlags& f) {
  TV_ASSIGN_OR_RETURN_ERR(std::string path, ResolveLayerPath(f, "user"));
  // Must come before the editor starts; if it fails, no editor is opened.
  TV_TRY_ERR(config::EnsureUserFile(path));
  // The whole value names the program; it is not split into words.
  const std::string editor = EditorName();
  // The child writes to the terminal on its own, so text still held in our buffers would otherwise
  // appear after the editor's output.
  inv.Out.flush();
  inv.Err.flush();
  // base::W keeps the child's error inside the new one, so an exit code attached to it can still
  // be found by whoever handles the result.
  if (Error err = RunChild({editor, path})) {
    return Errorf("config edit: {} exited with: {}", editor, base::W(err));
  }
  // Read only after the editor has ended, to check what was saved. A failed check reports the
  // error but does not undo the edit; the file stays as the user left it.
  TV_ASSIGN_OR_RETURN_ERR(std::string data, base::ReadFile(path));
  if (Error err = config::Validate(data)) {
    return Errorf("config edit: file did not parse after edit: {}", base::W(err));
  }
  inv.Out << "ok: user config is valid\n";
  return {};
}

}  // namespace

// The flags and run functions keep pointers and references to the given ConfigFlags, so it must
// live as long as the command tree is in use.
void AddConfigCommands(Command& root, ConfigFlags& flags) {
  Command& group = root.Add("config", "Show and edit the layered configuration");
  group.Long =
      "Show and edit the layered configuration.\n\n"
      "Settings come from six layers, lowest precedence first:\n"
      "  1. shipped  the defaults file embedded in the program\n"
      "  2. system   /etc/torvelin/config.toml\n"
      "  3. user     ~/.torvelin/config.toml\n"
      "  4. project  the project's config file under the project root (--project-path)\n"
      "  5. env      environment variables of the form TORVELIN_<KEY>=<value>\n"
      "  6. cli      --config-set key=value entries\n\n"
      "Every effective value records the layer that set it, so `config show` can explain\n"
      "where a value comes from.";
  // Persistent, so these flags work both before and after the sub-command's word and share one
  // target for the whole group.
  FlagSet& pf = group.PersistentFlags();
  pf.String("system-path", &flags.SystemPath,
            "override the system-layer config path (default: platform-specific)");
  pf.String("user-path", &flags.UserPath,
            "override the user-layer config path (default: ~/.torvelin/config.toml)");
  pf.String("project-path", &flags.ProjectPath,
            "project-layer config path (no default \u2014 supply when in a project context)");
  pf.StringList("config-set", &flags.ConfigSet,
                "override key=value, repeatable; highest-precedence layer")
      .Short("c");

  // The flag stores only the raw pointer from key.get(). The copy captured by the run function
  // keeps the string alive once this function returns, so replacing that run function would leave
  // the flag with a dangling target.
  auto key = std::make_shared<std::string>();
  Command& show = group.Add("show", "Print the effective merged config with provenance per key",
                            ArgRule::None(),
                            [&flags, key](Invocation& inv) { return RunShow(inv, flags, *key); });
  show.Flags().String("key", key.get(), "print only this key (otherwise list every effective key)");

  // Each pass creates its own layer string, so the --layer of "set" and that of "unset" do not
  // share a value.
  for (bool set : {true, false}) {
    auto layer = std::make_shared<std::string>("user");
    Command& c =
        set ? group.Add("set <key> <value>",
                        "Write a key=value pair to the named layer (default: user)",
                        ArgRule::Exactly(2),
                        [&flags, layer](Invocation& inv) -> Error {
                          // "--layer=" gives an empty string, which is read as the default layer
                          // here because ResolveLayerPath would reject it.
                          std::string name = layer->empty() ? "user" : *layer;
                          TV_ASSIGN_OR_RETURN_ERR(std::string path, ResolveLayerPath(flags, name));
                          // The confirmation is printed only after this succeeds; on failure the
                          // macro returns the error first.
                          TV_TRY_ERR(config::SetKey(path, inv.Args[0], inv.Args[1]));
                          inv.Out << "wrote " << inv.Args[0] << " = " << inv.Args[1] << "   (in "
                                  << name << " layer at " << path << ")\n";
                          return {};
                        })
            : group.Add("unset <key>", "Remove a key from the named layer (default: user)",
                        ArgRule::Exactly(1), [&flags, layer](Invocation& inv) -> Error {
                          std::string name = layer->empty() ? "user" : *layer;
                          TV_ASSIGN_OR_RETURN_ERR(std::string path, ResolveLayerPath(flags, name));
                          TV_TRY_ERR(config::UnsetKey(path, inv.Args[0]));
                          inv.Out << "removed " << inv.Args[0] << " from " << name << " layer at "
                                  << path << "\n";
                          return {};
                        });
    // Both commands get the same flag. The pointer stays valid through the copy of layer held by
    // the run function, and the initial "user" serves as the default.
    c.Flags().String("layer", layer.get(), "target layer (system|user|project)");
  }

  group.Add("diff", "Show keys where the effective value differs from the shipped default",
            ArgRule::None(), [&flags](Invocation& inv) { return RunDiff(inv, flags); });
  group.Add("validate <file>", "Range-check a TOML file against the embedded schema",
            ArgRule::Exactly(1), RunValidate);
  group.Add("edit", "Open the user-layer config in $EDITOR (or $VISUAL); re-validate on save",
            ArgRule::None(), [&flags](Invocation& inv) { return RunEdit(inv, flags); });
  group.Add("schema", "Print the embedded configuration schema as JSON", ArgRule::None(),
            [](Invocation& inv) -> Error {
              // The schema text can fail to load, and that error is returned before anything is
              // printed.
              TV_ASSIGN_OR_RETURN_ERR(std::string json, config::SchemaJSON());
              inv.Out << json << "\n";
              return {};
            });
  group.Add("docs", "Print the configuration schema as human-readable Markdown", ArgRule::None(),
            [](Invocation& inv) {
              // Has no failure path. The lambda returns a named Error() because its return type is
              // deduced, which a bare {} would not allow.
              inv.Out << config::SchemaMarkdown();
              return Error();
            });
}

}  // namespace torvelin::cli
