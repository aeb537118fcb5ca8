/*
 * Connects the generic database access table to the Hermes adapter. The functions take the general
 * adapter type, check that it really is the Hermes one, and then build a Watcher or pass the
 * import on to the adapter.
 */
#include "internal/adapter/hermes/db/hermesdb.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/hermes/watch/watcher.h"

namespace torvelin::adapter::hermes::watch {
namespace {

std::unique_ptr<DatabaseWatch> NewWatch(adapter::Adapter& a, DatabaseWatchConfig in) {
  // Any other adapter gives a null watch, not an error, so a caller must test the pointer before
  // using it.
  auto* hermes = dynamic_cast<hermes::Adapter*>(&a);
  if (hermes == nullptr) return nullptr;
  Config cfg;
  cfg.Adapter = hermes;
  cfg.Store = in.Store;
  cfg.DBPath = std::move(in.DBPath);
  cfg.Interval = in.Interval;
  cfg.Direction = std::move(in.Direction);
  cfg.StateFile = std::move(in.StateFile);
  cfg.Logger = in.Logger;
  cfg.OnImported = std::move(in.OnImported);
  cfg.Clock = in.Clock;
  return std::make_unique<Watcher>(std::move(cfg));
}

base::Result<std::vector<std::string>> ImportConversations(adapter::Adapter& a,
                                                           const base::Context& ctx,
                                                           tcf::Store& store,
                                                           const std::string& db_path,
                                                           double mark) {
  auto* hermes = dynamic_cast<hermes::Adapter*>(&a);
  // Unlike NewWatch, this can report the wrong adapter type as an error, since its result has room
  // for one.
  if (hermes == nullptr) {
    return std::unexpected(base::NewError("hermes: adapter not available"));
  }
  return hermes->ImportConversationsFromDB(ctx, store, db_path, mark);
}

}  // namespace

const DatabaseAccess kDatabaseAccess{
    .Validate = db::Validate,
    .Watch = NewWatch,
    .ImportConversations = ImportConversations,
};

}  // namespace torvelin::adapter::hermes::watch
