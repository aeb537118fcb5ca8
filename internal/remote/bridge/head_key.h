#pragma once
// The branch and head names of the remote bookkeeping: every record about a local head is keyed by
// its artifact and its branch, the branch normalised so that events on an empty or unusable branch
// name share the main branch's records.

#include <string>
#include <string_view>

#include "internal/tcf/core/branch_name.h"  // MainBranch

namespace torvelin::remote::bridge {

// The store's normalised form of name, or "main" for an empty name and one the store refuses.
std::string NormalizeBranchName(std::string_view name);

// The artifact ID, one zero byte and the normalised branch.
std::string HeadKey(std::string_view artifact_id, std::string_view branch);

}  // namespace torvelin::remote::bridge
