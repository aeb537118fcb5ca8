#pragma once
// The MCP-settings import and export that every agent adapter runs over its own file shape.
// Import: the servers of the native file become the canonical set, each environment value is
// replaced by its secret reference and moved into the secret store, and the set is appended to
// the tool artifact of that file (created on first import). Export: the artifact's current set
// with every reference filled in again from the secret store; writing it is the adapter's
// business (a whole file, or a merge into a file that holds other settings).
//
// Errors carry the adapter's prefix ("claudecode: ", "codex: ").

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mcp/canonical.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// What the sidecar of a secret name says of its travel: whether the user let the value leave the
// file it was read from (`secret sync-enable`), and the tool artifacts holding a value under it.
struct SecretUse {
  bool SyncEnabled = false;
  std::vector<std::string> UsedByTools;
};

// The secret store as the tool settings use it. Of() takes any store offering all four views;
// one whose GetStore() reads sidecars (ReadMeta) also tells each name's use.
struct ToolSecretAccess {
  SecretsReader* Reader = nullptr;
  SecretsReconciler* Reconciler = nullptr;
  SecretsWriter* Writer = nullptr;
  SecretsUnlinker* Unlinker = nullptr;
  // A name's use; sync off and no tools when there is no sidecar, or it cannot be read.
  std::function<SecretUse(const std::string& name)> Use;

  template <class V>
  static ToolSecretAccess Of(V* views) {
    if (views == nullptr) return {};
    ToolSecretAccess out{views, views, views, views, nullptr};
    if constexpr (requires { views->GetStore().ReadMeta(std::string()); }) {
      out.Use = [views](const std::string& name) {
        auto meta = views->GetStore().ReadMeta(name);
        return meta ? SecretUse{meta->SyncEnabled, meta->UsedByTools} : SecretUse{};
      };
    }
    return out;
  }
  explicit operator bool() const { return Reader && Reconciler && Writer && Unlinker; }
};

// A context whose tool exports add to names the secrets they kept out of the file they wrote
// (sync off, read from another file), for the engine to tell the user. names outlives every
// export made with the context.
base::Context WithWithheldSecrets(const base::Context& ctx, std::vector<std::string>* names);

// One agent's MCP settings file: the prefix of its errors (without ": "), its reader, and
// whether a file that reads holds the MCP-server section at all.
struct ToolSettingsShape {
  std::string_view Prefix;
  std::function<base::Result<mcp::Canonical>(std::string_view bytes)> Read;
  std::function<bool(std::string_view bytes)> HasServerSection;
  // Whether a server read from the file is, in the file's own form, the artifact's current
  // server of that name (the defaults an agent's form spells out are no edit); such a server is
  // imported as the current one. Null: only an equal server is.
  std::function<bool(const mcp::Server& read, const mcp::Server& current)> SameServer = nullptr;
};

// Imports the MCP servers of the file at path. Unchanged payload and secrets append nothing and
// give the existing artifact. A file without any MCP-server section that no artifact stands for
// yet is passed over (no ids, no error): an agent's general settings file is not an empty server
// set, which the fan-out would write over every other agent's servers. Once the file has an
// artifact, a removed section imports as the empty set, so that deleting every server syncs. A new
// artifact is removed again, with the secrets just written, when a later step fails; an existing
// one keeps its refreshed record. Errors:
// "<p>: import cancelled: <cause>", "<p>: ImportTool requires a SecretsStore (call New() or set
// Adapter.SecretsStore)", "<p>: resolve path: <cause>", "<p>: read %s: <cause>", "<p>: <cause>"
// (reader, encoder, secret store), "<p>: encode tool payload: <cause>"; store errors unwrapped.
base::Result<std::vector<std::string>> ImportToolSettings(
    const base::Context& ctx, tcf::Store& store, const ToolSecretAccess& secrets,
    const std::string& path, const ToolSettingsShape& shape, const ProvenanceArgs& prov);

// The tool artifact's current server set with its secrets expanded for the file at dest_path. A
// secret's value leaves the file it was read from only when its sync is on (`secret
// sync-enable`): with sync off, dest gets the value only where dest is the file of a tool holding
// one, and otherwise the server without that entry (the names withheld are noted to the context,
// WithWithheldSecrets). Errors: "<p>: export cancelled: <cause>", "<p>: ExportTool requires a
// SecretsStore", "<p>: tool artifact %s has Format "<text>" (expected "<text>") — re-import ...",
// "<p>: list secrets: <cause>", "<p>: get secret %s: <cause>", "<p>: <cause>" (replay, decode,
// missing secrets).
base::Result<mcp::Canonical> ExpandedToolSettings(const base::Context& ctx, const tcf::Store& store,
                                                  const ToolSecretAccess& secrets,
                                                  const std::string& artifact_id,
                                                  std::string_view prefix,
                                                  const std::string& dest_path);

// How an agent's settings file takes a server set: existing is the file's text (nullopt when
// there is no file); the result is the whole file to write.
using ToolSettingsMerge = std::function<base::Result<std::string>(
    const std::optional<std::string>& existing, const mcp::Canonical& set)>;

// Writes the tool artifact's current server set, secrets expanded, into the settings file at
// dest_path: the file is read at place, merged, and written through WriteSecretConfig only while
// it still holds what was read (ErrDestinationChanged otherwise). A file that already reads as
// this set (by shape.Read, each server equal or shape.SameServer) is left as it is. A file that
// exists but cannot be read or merged is left as it is and the export fails. Errors: those of
// ExpandedToolSettings, "<p>: resolve path: <cause>", "<p>: read %s: <cause>", the merge's,
// WriteSecretConfig's.
[[nodiscard]] base::Error ExportToolSettings(
    const base::Context& ctx, const tcf::Store& store, const ToolSecretAccess& secrets,
    const std::string& artifact_id, const std::string& dest_path, const ToolSettingsShape& shape,
    const PlaceInference& place_of, const ToolSettingsMerge& merge);

}  // namespace torvelin::adapter
