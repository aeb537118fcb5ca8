// secret: the secret store by hand. One argument names a global secret (a value under the store
// root with its sidecar in .meta), two name a per-artifact secret (artifact id, key name). No
// command prints a value unless asked with get --reveal.

#include <algorithm>
#include <optional>
#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/transfer_cmds.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/daemon/control.h"
#include "internal/secrets/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// Builds the secret and list-secrets commands and runs each against a store opened on the parsed
// secrets root. Registration binds the command-line flags to one shared TransferFlags; after
// parsing, the chosen run function reads that object, opens its own store and picks the global or
// the per-artifact call by the number of arguments. Store failures come back as errors before a
// success line is written. Set and rotate obtain the value first and report its size only. The two
// row types here exist for the JSON form of the listing.
struct PairRow {
  std::string ArtifactID;
  std::string Key;
  // The texts given to base::Field are the names a reader of list --json sees, so changing one
  // changes the output format even when the member keeps its name.
  static constexpr auto Fields() {
    return std::tuple{base::Field("ArtifactID", &PairRow::ArtifactID),
                      base::Field("Key", &PairRow::Key)};
  }
};

// Both halves are optional so that "nothing stored" (unset) stays distinct from "stored, but
// filtered away" (an empty list). RunList sets each half only when it has reason to.
struct SecretListing {
  std::optional<std::vector<secrets::Meta>> Global;
  std::optional<std::vector<PairRow>> PerArtifact;
  static constexpr auto Fields() {
    return std::tuple{base::Field("global", &SecretListing::Global),
                      base::Field("perArtifact", &SecretListing::PerArtifact)};
  }
};

// Called from inside the run functions, never at registration, because flags.SecretsRoot holds the
// user's choice only once parsing has ended.
secrets::Store Open(const TransferFlags& flags) { return secrets::Store(flags.SecretsRoot); }

// Gathers both layouts, then writes either one JSON object or up to two tables. The --artifact
// filter touches the pairs alone: global names are listed whatever artifact is asked for.
Error RunList(Invocation& inv, const TransferFlags& flags) {
  const secrets::Store store = Open(flags);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<secrets::Pair> pairs, store.ListAll());
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> names, store.ListGlobal());
  // Keeps the sidecar of a global secret from showing up as a per-artifact secret. It has to run
  // before any_pairs is taken, or a store holding nothing but sidecars would count as having
  // pairs.
  std::erase_if(pairs, secrets::IsSidecarPair);
  // Taken before the --artifact filter on purpose. With the single pair a1/K stored and --artifact
  // a2, any_pairs is true while pairs ends up empty, so the JSON carries an empty perArtifact list
  // instead of an unset one.
  const bool any_pairs = !pairs.empty();
  if (!flags.Artifact.empty()) {
    std::erase_if(pairs, [&](const secrets::Pair& p) { return p.ArtifactID != flags.Artifact; });
  }
  // Orders by artifact first and by key within it, so a/z comes before b/a. std::tie compares
  // through references and copies no strings.
  std::sort(pairs.begin(), pairs.end(), [](const secrets::Pair& a, const secrets::Pair& b) {
    return std::tie(a.ArtifactID, a.Key) < std::tie(b.ArtifactID, b.Key);
  });
  std::sort(names.begin(), names.end());
  if (flags.Json) {
    SecretListing out;
    if (!names.empty()) {
      out.Global.emplace();
      for (const std::string& n : names) {
        // A sidecar that can't be read doesn't fail the listing: the entry falls back to a Meta
        // with just its name filled in, so the secret still appears.
        auto meta = store.ReadMeta(n);
        secrets::Meta unread;
        unread.Name = n;
        out.Global->push_back(meta ? *meta : unread);
      }
    }
    if (any_pairs) {
      out.PerArtifact.emplace();
      for (const secrets::Pair& p : pairs) out.PerArtifact->push_back({p.ArtifactID, p.Key});
    }
    base::JsonWriteOptions opts;
    opts.Indent = true;
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(out, opts));
    inv.Out << text << "\n";
    return {};
  }
  // Looks at the filtered pairs, unlike the JSON branch: if --artifact matches nothing and there
  // are no global names, the text form says there are no secrets.
  if (names.empty() && pairs.empty()) {
    inv.Out << "(no secrets)\n";
    return {};
  }
  std::string text;
  if (!names.empty()) {
    text += "Global-name secrets:\n";
    base::TabWriter tw(&text, 0, 2, 2, ' ');
    tw.Write("  NAME\tSYNC\tUSED BY (#)\n");
    for (const std::string& n : names) {
      auto meta = store.ReadMeta(n);
      // An unreadable sidecar shows as "off" with 0 users here, the counterpart of the name-only
      // entry in the JSON form.
      const bool on = meta && meta->SyncEnabled;
      const size_t used = meta ? meta->UsedByTools.size() : 0;
      tw.Write("  " + n + "\t" + (on ? "on" : "off") + "\t" + std::to_string(used) + "\n");
    }
    // Flushed before the blank line is appended, so that rows the writer still holds reach text
    // ahead of it and not after.
    tw.Flush();
    text += "\n";
  }
  if (!pairs.empty()) {
    text += "Per-artifact secrets:\n";
    base::TabWriter tw(&text, 0, 2, 2, ' ');
    tw.Write("  ARTIFACT-ID\tNAME\n");
    for (const secrets::Pair& p : pairs) tw.Write("  " + p.ArtifactID + "\t" + p.Key + "\n");
    tw.Flush();
  }
  inv.Out << text;
  return {};
}

// Resolves the value before the store is opened, so a failed read of the file or of stdin leaves
// the stored secret as it was.
Error RunSet(Invocation& inv, const TransferFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::string value, ResolveSecretValue(inv, flags.Value, flags.FromFile));
  const secrets::Store store = Open(flags);
  // The command is registered with ArgRule::Range(1, 2), so there are one or two arguments here
  // and Args[1] exists once this branch is passed. RunGet, RunDelete and RunRotate rely on the
  // same rule.
  if (inv.Args.size() == 1) {
    TV_TRY_ERR(store.PutGlobal(inv.Args[0], value));
    inv.Out << "wrote global " << inv.Args[0] << " (" << value.size() << " bytes)\n";
    return {};
  }
  TV_TRY_ERR(store.Put(inv.Args[0], inv.Args[1], value));
  inv.Out << "wrote " << inv.Args[0] << "/" << inv.Args[1] << " (" << value.size() << " bytes)\n";
  return {};
}

// Reads the value even without --reveal: that is how a missing secret turns into an error and how
// the size is known.
Error RunGet(Invocation& inv, const TransferFlags& flags) {
  const secrets::Store store = Open(flags);
  auto value =
      inv.Args.size() == 1 ? store.GetGlobal(inv.Args[0]) : store.Get(inv.Args[0], inv.Args[1]);
  if (!value) return value.error();
  if (!flags.Reveal) {
    inv.Out << "(present; " << value->size() << " bytes — pass --reveal to print)\n";
    return {};
  }
  inv.Out << *value;
  // Ends the output with a newline only if the value lacks one: "abc" and "abc\n" print alike, and
  // an empty value prints a bare newline. The empty() test must come first, since back() on an
  // empty string is undefined.
  if (value->empty() || value->back() != '\n') inv.Out << "\n";
  return {};
}

Error RunDelete(Invocation& inv, const TransferFlags& flags) {
  const secrets::Store store = Open(flags);
  if (inv.Args.size() == 1) {
    TV_TRY_ERR(store.DeleteGlobal(inv.Args[0]));
    inv.Out << "deleted global " << inv.Args[0] << "\n";
    return {};
  }
  TV_TRY_ERR(store.Delete(inv.Args[0], inv.Args[1]));
  inv.Out << "deleted " << inv.Args[0] << "/" << inv.Args[1] << "\n";
  return {};
}

// Replaces a value but never creates one. For a global secret that rule is left to RotateGlobal;
// for a pair it is kept here, by a Get ahead of the Put.
Error RunRotate(Invocation& inv, const TransferFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::string value, ResolveSecretValue(inv, flags.Value, flags.FromFile));
  const secrets::Store store = Open(flags);
  if (inv.Args.size() == 1) {
    TV_TRY_ERR(store.RotateGlobal(inv.Args[0], value));
    inv.Out << "rotated global " << inv.Args[0] << " (" << value.size() << " bytes)\n";
    return {};
  }
  // Put is also what 'set' uses to create a pair, so without this check a mistyped key would
  // create a new secret. A failed Get stops the rotation, and its cause is appended to the
  // message.
  if (auto current = store.Get(inv.Args[0], inv.Args[1]); !current) {
    return Errorf("rotate: secret {}/{} does not exist (use 'set' to create): {}", inv.Args[0],
                  inv.Args[1], base::W(current.error()));
  }
  TV_TRY_ERR(store.Put(inv.Args[0], inv.Args[1], value));
  inv.Out << "rotated " << inv.Args[0] << "/" << inv.Args[1] << " (" << value.size() << " bytes)\n";
  return {};
}

// Stores the flag first and only then turns to the daemon, so that the daemon finds the new
// setting when it acts on the request. Once the flag is stored the command succeeds whatever the
// daemon answers; the outcome is only reported as text.
Error RunSyncFlag(Invocation& inv, const TransferFlags& flags, bool enabled) {
  TV_TRY_ERR(Open(flags).SetSyncEnabled(inv.Args[0], enabled));
  inv.Out << "global " << inv.Args[0] << ": syncEnabled=" << (enabled ? "true" : "false") << "\n";
  if (!enabled) return {};
  // The servers' copies were written without the value: a running daemon writes them again now
  // (a stopped one does at its next start).
  auto socket = DaemonControlSocket();
  // Without a socket path there is nobody to ask, and the line already printed is the whole
  // answer.
  if (!socket) return {};
  daemon::Request req;
  req.Command = "refanout-tools";
  // The five-second limit keeps the command from hanging on a daemon that does not answer.
  auto res = daemon::SendCommandWithTimeout(*socket, std::chrono::seconds(5), req);
  if (!res) {
    inv.Out << "the daemon is not running: it writes the servers using it at its next start\n";
    return {};
  }
  if (!res->OK) {
    inv.Out << "the daemon did not write the servers using it now (" << res->Error
            << "): it does at its next start\n";
    return {};
  }
  inv.Out << "the daemon writes the servers using it into your agents again\n";
  return {};
}

Error RunListSecrets(Invocation& inv, const TransferFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> names, Open(flags).ListForArtifact(inv.Args[0]));
  if (names.empty()) {
    inv.Out << "(no secrets for this artifact)\n";
    return {};
  }
  std::sort(names.begin(), names.end());
  inv.Out << "Secret key names for artifact " << inv.Args[0] << " (" << names.size() << "):\n";
  for (const std::string& n : names) inv.Out << "  " << n << "\n";
  return {};
}

}  // namespace

// Both TransferFlags and the command tree outlive this call: the run functions keep a reference to
// flags, so the caller must keep that object alive until the tree has run.
void AddSecretCommands(Command& root, TransferFlags& flags) {
  Command& g = root.Add("secret", "Manage secret values referenced by tool artifacts");
  g.Long =
      "Manage the local secrets store under ~/.torvelin/secrets/. Secret values live on this "
      "device only and never enter the canonical event chain; tool artifacts refer to them as "
      "${secret:<name>}.\n\n"
      "Two layouts coexist:\n"
      "  global-name   <secrets-root>/<name>, with the side file .meta/<name>.json (createdAt, "
      "updatedAt, usedByTools, syncEnabled)\n"
      "  per-artifact  <secrets-root>/<artifact-id>/<name>, kept from an earlier version and used "
      "internally by the MCP adapter pipeline to keep tool-scoped values apart\n\n"
      "A single argument names a global secret; two arguments (artifact id first) select the "
      "per-artifact path.\n\n"
      "Subcommands:\n"
      "  list          list every secret on disk; never prints values\n"
      "  set           set a value (stdin by default; --value or --from-file)\n"
      "  get           read a value (prints '(present)' unless --reveal)\n"
      "  delete        remove one secret\n"
      "  rotate        replace the value of an existing secret\n"
      "  sync-enable   mark a global-name secret as syncEnabled\n"
      "  sync-disable  clear the syncEnabled flag of a global-name secret";
  // Persistent, so every sub-command of secret accepts it without registering it again.
  g.PersistentFlags().String("secrets-root", &flags.SecretsRoot, "Secrets store root directory");
  // Adapts a two-argument run function to the one-argument form a Command takes. The inner lambda
  // copies fn, a parameter that is gone once run returns, but refers to flags so that it sees the
  // parsed values.
  const auto run = [&flags](Error (*fn)(Invocation&, const TransferFlags&)) {
    return [&flags, fn](Invocation& inv) { return fn(inv, flags); };
  };
  // The reference stays valid while more commands are added, because a Command holds its children
  // through unique_ptr and growing the vector moves only the pointers.
  Command& list =
      g.Add("list", "List every secret on disk (global + per-artifact); never prints values",
            ArgRule::None(), run(RunList));
  list.Flags().Bool("json", &flags.Json, "emit machine-readable JSON");
  list.Flags().String("artifact", &flags.Artifact,
                      "filter per-artifact entries to a single artifact-id");
  // Shared by set and rotate, which both hand these two variables to ResolveSecretValue.
  const auto value_flags = [&flags](Command& c) {
    c.Flags().String("value", &flags.Value,
                     "literal value (alternative to stdin; visible in process listing)");
    c.Flags().String("from-file", &flags.FromFile, "load the value verbatim from a file");
  };
  Command& set = g.Add("set <name> | <artifact-id> <name>",
                       "Set a secret value (stdin by default; --value or --from-file)",
                       ArgRule::Range(1, 2), run(RunSet));
  set.Long =
      "With one argument, writes a global-name secret to ~/.torvelin/secrets/<name> and updates "
      "its side file ~/.torvelin/secrets/.meta/<name>.json. With two, writes the per-artifact "
      "location ~/.torvelin/secrets/<artifact-id>/<name>.\n\n"
      "The value comes from --value, else from --from-file, else from stdin. Stdin is read "
      "hidden when it is a terminal; piped input is taken verbatim with one trailing newline "
      "removed. A value may hold at most 16 MiB, the most a bundle restore accepts for one "
      "secret.";
  value_flags(set);
  g.Add("get <name> | <artifact-id> <name>", "Read a secret value (--reveal to print)",
        ArgRule::Range(1, 2), run(RunGet))
      .Flags()
      .Bool("reveal", &flags.Reveal,
            "print the raw secret value (default prints '(present)' only)");
  g.Add("delete <name> | <artifact-id> <name>", "Remove one secret", ArgRule::Range(1, 2),
        run(RunDelete));
  value_flags(g.Add("rotate <name> | <artifact-id> <name>",
                    "Replace the value of an existing secret (refuses to create new)",
                    ArgRule::Range(1, 2), run(RunRotate)));
  // The sync commands need a third argument, enabled, so they can't go through run and bind it in
  // a lambda of their own.
  g.Add("sync-enable <name>", "Mark a global-name secret as syncEnabled in its sidecar",
        ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunSyncFlag(inv, flags, true); });
  g.Add("sync-disable <name>", "Clear the syncEnabled flag on a global-name secret",
        ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunSyncFlag(inv, flags, false); });

  Command& ls = root.Add("list-secrets <artifact-id>",
                         "List secret key names for an artifact (never prints values)",
                         ArgRule::Exactly(1), run(RunListSecrets));
  ls.Long =
      "List the secret key names stored for a tool artifact. Secret values are never printed,\n"
      "only the names.";
  // list-secrets hangs off the root, not off secret, so it doesn't inherit the persistent flag and
  // registers its own, bound to the same variable.
  ls.Flags().String("secrets-root", &flags.SecretsRoot, "Secrets store root directory");
}

}  // namespace torvelin::cli
