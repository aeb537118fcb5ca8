#include <array>

#include "internal/adapter/kilo/kilo.h"

namespace torvelin::adapter::kilo {
namespace {

constexpr char kRoot[] = "";  // every Kilo root, whatever its name
constexpr std::array<std::string_view, 3> kExcluded = {
    "auth.json",
    "log",
    "telemetry-id",
};

}  // namespace

const BackupRules kBackupRules{.ExcludedBelow = ExcludeBelowNamedRoot<kRoot, kExcluded>};

}  // namespace torvelin::adapter::kilo
