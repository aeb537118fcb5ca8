// What an adapter plug-in imported, recorded in the canonical store, and the payload an export
// hands it.

#include <algorithm>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/plugin/proxy/adapter_proxy.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::plugin::proxy {

namespace {

// Whether path lies below folder (both clean and absolute).
bool Below(const std::string& folder, const std::string& path) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The agent whose "create" event began the artifact's log ("" when none is found). Pruning may
// have moved that event out of the active log; only then is the moved part read too.
base::Result<std::string> Creator(const tcf::Store& store, const tcf::Kind& kind,
                                  const std::string& id) {
  TV_ASSIGN_OR_RETURN(tcf::FoundEvent first, store.ReadFirstEvent(kind, id));
  if (first.Found && first.Header.Type == tcf::kEventTypeCreate) {
    return first.Header.Provenance.SourceAgent;
  }
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> all, store.ReadEventsIncludingCompacted(kind, id));
  for (const tcf::Event& ev : all) {
    if (ev.Type == tcf::kEventTypeCreate) return ev.Provenance.SourceAgent;
  }
  return std::string();
}

}  // namespace

base::Result<std::string> Reconciler::Apply(const base::Context& ctx,
                                            const proto::ImportedItem& item,
                                            const std::string& caused_by) const {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  auto source = base::filepath::Abs(item.SourcePath);
  if (!source) {
    return std::unexpected(
        base::Errorf("plugin/proxy: resolve source path: {}", base::W(source.error())));
  }
  // A plug-in answers for its own files only: an item of a kind it did not declare, or one
  // naming a file outside the folder it was asked about, would reach into another agent's
  // artifacts (and from there into every agent the rules route them to).
  if (std::find(Kinds.begin(), Kinds.end(), item.Kind) == Kinds.end()) {
    return std::unexpected(base::Errorf("plugin/proxy: plugin {} did not declare kind {}",
                                        base::Quote(PluginName), base::Quote(item.Kind)));
  }
  auto folder = base::filepath::Abs(Folder);
  if (!folder || !Below(*folder, *source)) {
    return std::unexpected(base::Errorf("plugin/proxy: source path {} lies outside {}",
                                        base::Quote(*source), base::Quote(Folder)));
  }
  TV_ASSIGN_OR_RETURN(std::optional<tcf::Artifact> found,
                      Store.FindBySourcePath(item.Kind, *source));

  const base::Time now = (Clock != nullptr ? *Clock : base::RealClock()).Now().UTC();
  tcf::Artifact art;
  const char* type = tcf::kEventTypeCreate;
  std::string parent;
  if (found) {
    TV_ASSIGN_OR_RETURN(std::string creator, Creator(Store, item.Kind, found->ArtifactID));
    if (creator != PluginName) {
      return std::unexpected(
          base::Errorf("plugin/proxy: artifact {} at {} was not created by plugin {}",
                       found->ArtifactID, base::Quote(*source), base::Quote(PluginName)));
    }
    art = std::move(*found);
    art.UpdatedAt = now;
    type = tcf::kEventTypeUpdate;
    parent = art.HeadEventHash;
  } else {
    art.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    art.ArtifactID = tcf::NewID();
    art.Kind = item.Kind;
    art.Scope = item.Scope;
    art.Name = item.Name;
    art.SourcePath = *source;
    art.CreatedAt = art.UpdatedAt = now;
  }
  TV_TRY(Store.WriteArtifact(art));

  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = art.ArtifactID;
  ev.Type = type;
  ev.Timestamp = now;
  ev.Provenance = tcf::Provenance{DeviceID, PluginName, "", PluginVersion, caused_by};
  ev.Payload = item.Payload;
  ev.ParentHash = parent;
  if (base::Error err = Store.AppendEvent(item.Kind, std::move(ev))) {
    // No artifact is left without its first event; an existing one keeps its new update time.
    if (!found) (void)Store.DeleteArtifact(item.Kind, art.ArtifactID);
    return std::unexpected(err);
  }
  return art.ArtifactID;
}

base::Result<std::string> ReplayCurrentPayload(std::span<const tcf::Event> events) {
  if (events.empty()) return std::unexpected(base::NewError("plugin/proxy: no events to replay"));
  const base::RawJSON* current = nullptr;
  for (const tcf::Event& ev : events) {
    if (ev.Type == tcf::kEventTypeCreate || ev.Type == tcf::kEventTypeUpdate ||
        ev.Type == tcf::kEventTypeResolution) {
      current = &ev.Payload;
    }
  }
  if (current == nullptr || current->empty()) {
    return std::unexpected(
        base::NewError("plugin/proxy: no create/update/resolution events in log"));
  }
  return current->Bytes;
}

}  // namespace torvelin::plugin::proxy
