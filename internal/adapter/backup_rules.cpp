/*
 * Path helpers behind the agents' backup rule hooks: two judge a relative path or a root's last
 * name, two append joined, cleaned paths behind what the caller's list already holds.
 */
#include "internal/adapter/backup_rules.h"

#include "internal/base/paths.h"

namespace torvelin::adapter {

namespace fp = base::filepath;

bool BelowBackupBase(const std::string& rel) {
  // "..cache" passes: only ".." itself and a leading "../" count as climbing out.
  return rel != "." && rel != ".." && !fp::IsAbs(rel) && !rel.starts_with("../");
}

bool BackupRootNamed(const std::string& root, std::string_view name) {
  return fp::Base(root) == name;
}

void AppendBelow(std::vector<std::string>& out, const std::string& base,
                 std::span<const std::string_view> rels) {
  for (std::string_view rel : rels) out.push_back(fp::Clean(fp::Join({base, rel})));
}

void AppendRedactionsBelow(std::vector<BackupRedaction>& out, const std::string& base,
                           std::span<const RedactedFile> rows) {
  for (const RedactedFile& row : rows) {
    out.push_back(BackupRedaction{fp::Clean(fp::Join({base, row.Rel})), row.Kind});
  }
}

}  // namespace torvelin::adapter
