/*
 * Turns the arguments into a ParsedFlags and builds the usage text, both driven by the kFlags
 * table. ParseFlags looks a name up with Find, and the entry's Kind decides how its value is read;
 * TextField or DurationField then gives the member to write. DefaultText reads the same members
 * from a fresh Flags, so the usage shows the defaults that parsing starts from.
 */
#include "cmd/torvelintray/flags.h"

#include <optional>
#include <string_view>

#include "internal/base/text.h"

namespace torvelin::tray {

namespace {

enum class Kind { kText, kDuration, kSwitch };

struct FlagDef {
  std::string_view Name;
  Kind Type;
  std::string_view Help;
};

// In name order, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"active-window", Kind::kDuration, "snapshot age below which the icon shows the Active state"},
    {"conflicts-root", Kind::kText,
     "conflicts store root (default: torvelin's own default, <state-dir>/conflicts)"},
    {"interval", Kind::kDuration, "polling interval passed to `torvelin status --watch`"},
    {"log-dir", Kind::kText,
     "daemon log directory exposed via the Open Logs menu (default ~/.torvelin/logs)"},
    {"paused-threshold", Kind::kDuration, "deprecated quiet threshold retained for compatibility"},
    {"state-dir", Kind::kText,
     "daemon state directory containing torvelind.sock (default: torvelin's own default, "
     "~/.torvelin/state)"},
    {"torvelin", Kind::kText, "path to the torvelin CLI (resolved via $PATH if relative)"},
    {"version", Kind::kSwitch, "print the tray binary version and exit"},
};

const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// Names not tested here fall through to ConflictsRoot, so a new kText flag needs its own line or
// it would overwrite that field.
std::string* TextField(Flags& f, std::string_view name) {
  if (name == "torvelin") return &f.Torvelin;
  if (name == "log-dir") return &f.LogDir;
  if (name == "state-dir") return &f.StateDir;
  return &f.ConflictsRoot;
}

// As in TextField, the last return takes whatever is left: a new kDuration flag without a line
// here would set PausedThreshold.
base::Duration* DurationField(Flags& f, std::string_view name) {
  if (name == "interval") return &f.Interval;
  if (name == "active-window") return &f.ActiveWindow;
  return &f.PausedThreshold;
}

// The default as the usage shows it; empty for a zero default.
std::string DefaultText(const FlagDef& def) {
  Flags defaults;
  switch (def.Type) {
    case Kind::kText: {
      const std::string& v = *TextField(defaults, def.Name);
      return v.empty() ? "" : base::Quote(v);
    }
    case Kind::kDuration:
      return base::FormatDuration(*DurationField(defaults, def.Name));
    case Kind::kSwitch:
      return "";
  }
  return "";
}

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Starts from a fresh ParsedFlags, so an error result carries default values, not the flags read
// before it.
ParsedFlags Fail(std::string error) {
  ParsedFlags p;
  p.Action = ParsedFlags::Outcome::kError;
  p.Error = std::move(error);
  return p;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  Flags& flags = parsed.Values;
  for (size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags, as does an empty string, which
    // the length test also keeps from being indexed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::optional<std::string> value;
    // For "--interval=5s" name is "interval=5s": the value "5s" is copied out first, then name
    // shrinks to "interval". Only the first "=" splits, so a value may hold more of them.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        parsed.Action = ParsedFlags::Outcome::kHelp;
        return parsed;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    const std::string dash_name = "-" + std::string(name);
    if (def->Type == Kind::kSwitch) {
      // A switch reads a value only after "=": in "--version false" it is set to true, and "false"
      // then stops the loop as a non-flag.
      std::optional<bool> on = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!on) {
        return Fail("invalid boolean value " + base::Quote(*value) + " for " + dash_name +
                    ": parse error");
      }
      flags.Version = *on;
      continue;
    }
    if (!value) {
      if (i == args.size()) return Fail("flag needs an argument: " + dash_name);
      // i already points past the flag, and the next argument is taken whatever it looks like:
      // "--log-dir --version" sets LogDir to "--version".
      value = args[i++];
    }
    if (def->Type == Kind::kText) {
      *TextField(flags, name) = *value;
      continue;
    }
    base::Result<base::Duration> d = base::ParseDuration(*value);
    if (!d)
      return Fail("invalid value " + base::Quote(*value) + " for flag " + dash_name +
                  ": parse error");
    // Zero itself is refused too; paused-threshold, which has no effect, may hold any duration
    // that parses.
    if (*d <= base::Duration::zero() && name != "paused-threshold") {
      return Fail("invalid value " + base::Quote(*value) + " for flag " + dash_name +
                  ": must be positive");
    }
    *DurationField(flags, name) = *d;
  }
  return parsed;
}

std::string Usage() {
  std::string out = "Usage of torvelintray:\n";
  for (const FlagDef& def : kFlags) {
    out += "  --" + std::string(def.Name);
    if (def.Type == Kind::kText) out += " string";
    if (def.Type == Kind::kDuration) out += " duration";
    out += "\n    \t" + std::string(def.Help);
    if (std::string d = DefaultText(def); !d.empty()) out += " (default " + d + ")";
    out += "\n";
  }
  return out;
}

}  // namespace torvelin::tray
