#include "internal/tcf/core/branch_name.h"

#include "internal/base/text.h"

namespace torvelin::tcf {
namespace {

bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; }
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether s matches BranchNamePattern: a letter or digit, then at most 63 letters, digits and
// hyphens.
bool MatchesBranchNamePattern(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsNameChar(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsNameChar(c) && c != '-') return false;
  }
  return true;
}

void TrimTrailingHyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

base::Result<std::string> NormalizeBranchName(std::string_view name) {
  if (name.empty()) return std::unexpected(base::NewError("tcf: branch name cannot be empty"));
  if (name == kMainBranch) return std::string(kMainBranch);

  // Only ASCII letters and digits survive, so the lower-cased text is walked byte by byte:
  // every byte of a multi-byte character is dropped.
  std::string lowered = base::ToLower(name);
  std::string out;
  out.reserve(lowered.size());
  for (char c : lowered) {
    if (IsSeparator(c)) {
      if (!out.empty() && out.back() != '-') out.push_back('-');
    } else if (IsNameChar(c)) {
      out.push_back(c);
    }
  }
  TrimTrailingHyphens(out);
  if (out.size() > 64) {
    out.resize(64);
    TrimTrailingHyphens(out);
  }
  if (!MatchesBranchNamePattern(out)) {
    return std::unexpected(base::Errorf("tcf: invalid branch name {} (must match {})",
                                        base::Quote(name), kBranchNamePattern));
  }
  return out;
}

}  // namespace torvelin::tcf
