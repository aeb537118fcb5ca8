// delete: removes one artifact from the canonical store for good, with every secret the secret
// store keeps for it, after a typed confirmation.

#include <istream>
#include <ostream>

#include "cmd/torvelin/artifact_services.h"
#include "cmd/torvelin/branch_journal.h"
#include "cmd/torvelin/curation_cmds.h"
#include "internal/base/text.h"
#include "internal/secrets/store.h"
#include "internal/tcf/annotate/purge.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

Error RunDelete(Invocation& inv, const CurationFlags& flags) {
  const std::string& id = inv.Args[0];
  // No Init: deleting creates and secures nothing in the store.
  tcf::Store store(flags.Store);
  FoundArtifact found = FindArtifactByID(store, id);
  if (!found.Found) return Errorf("artifact {} not found in canonical store", id);
  secrets::Store secret_store(flags.SecretsRoot);
  auto names = secret_store.ListForArtifact(id);
  if (!names) return Errorf("list secrets for {}: {}", id, base::W(names.error()));

  const tcf::Artifact& a = found.Record;
  inv.Out << "About to delete:\n"
          << "  ID:        " << a.ArtifactID << "\n"
          << "  Kind:      " << a.Kind << "\n"
          << "  Name:      " << a.Name << "\n"
          << "  Scope:     " << a.Scope << "\n";
  if (!names->empty()) {
    inv.Out << "  Secrets:   " << names->size() << " key(s) \u2014 " << JoinTexts(*names, ", ")
            << "\n";
  }
  inv.Out << "This is IRREVERSIBLE. To recover, you'll need a backup.\n";
  if (!flags.Yes) {
    inv.Out << "Type 'delete' to confirm: " << std::flush;
    std::string line;
    // A line must end with its line feed: input closed before it confirms nothing.
    if (!std::getline(inv.In, line) || inv.In.eof()) {
      return Errorf("read confirmation: {}", "EOF");
    }
    if (base::TrimSpace(line) != "delete") {
      inv.Out << "cancelled\n";
      return {};
    }
  }
  // Irreversible means gone from every file of the store, not only from the active log: the
  // compacted history, the branch index and the event-tag sidecar go too.
  TV_TRY_ERR(tcf::PurgeArtifact(store, found.Kind, id));
  if (Error err = secret_store.DeleteForArtifact(id)) {
    return Errorf("delete secrets: {}", base::W(err));
  }
  inv.Out << "deleted " << found.Kind << " artifact " << id << "\n";
  return {};
}

}  // namespace

void AddDeleteCommand(Command& root, CurationFlags& flags) {
  Command& c =
      root.Add("delete <artifact-id>", "Delete an artifact from the canonical store (irreversible)",
               ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunDelete(inv, flags); });
  c.Long =
      "Deletes the artifact and its event history from the canonical store, together with any "
      "secrets associated with it in the secrets store. This is irreversible without a backup. "
      "Asks for confirmation unless --yes is passed (for scripts).";
  c.Flags().String("store", &flags.Store, "Canonical store root directory");
  c.Flags().String("secrets-root", &flags.SecretsRoot, "Secrets store root directory");
  c.Flags().Bool("yes", &flags.Yes, "Skip the confirmation prompt (e.g. for scripts)");
}

}  // namespace torvelin::cli
