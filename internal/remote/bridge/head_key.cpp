/*
 * Builds the lookup key of a local head, passing the branch through one normaliser so that
 * different spellings meet in one record.
 */
#include "internal/remote/bridge/head_key.h"

namespace torvelin::remote::bridge {

std::string NormalizeBranchName(std::string_view name) {
  if (name.empty()) return std::string(tcf::kMainBranch);
  auto normalised = tcf::NormalizeBranchName(name);
  return normalised ? std::move(*normalised) : std::string(tcf::kMainBranch);
}

std::string HeadKey(std::string_view artifact_id, std::string_view branch) {
  std::string key(artifact_id);
  // Appended as a char: the literal "\0" would add nothing.
  key += '\0';
  key += NormalizeBranchName(branch);
  return key;
}

}  // namespace torvelin::remote::bridge
