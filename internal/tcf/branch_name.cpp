/*
 * Reduces a free-form branch name to lower-case letters, digits and single hyphens, at most 64
 * bytes long, and rejects what still fails the pattern. For example, " Feature/Foo__bar!" becomes
 * "feature-foo-bar".
 */
#include "internal/tcf/branch_name.h"

#include <re2/re2.h>

#include "internal/base/text.h"

namespace torvelin::tcf {
namespace {

// Compiled once on first use and never freed, so no destructor runs at process exit.
const re2::RE2& BranchNameRE() {
  static const re2::RE2* re = new re2::RE2(BranchNamePattern);
  return *re;
}

bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; }
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void TrimTrailingHyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

base::Result<std::string> NormalizeBranchName(std::string_view name) {
  if (name.empty()) return std::unexpected(base::NewError("tcf: branch name cannot be empty"));
  if (name == MainBranch) return std::string(MainBranch);

  // Only ASCII letters and digits survive, so the lower-cased text is walked byte by byte:
  // every byte of a multi-byte character is dropped.
  std::string lowered = base::ToLower(name);
  std::string out;
  out.reserve(lowered.size());
  for (char c : lowered) {
    if (IsSeparator(c)) {
      // Skipping a separator at the start or after a hyphen prevents leading and doubled hyphens.
      if (!out.empty() && out.back() != '-') out.push_back('-');
    } else if (IsNameChar(c)) {
      out.push_back(c);
    }
  }
  TrimTrailingHyphens(out);
  if (out.size() > 64) {
    out.resize(64);
    // The cut can expose a hyphen: 63 letters, "-" and "x" are cut to 64 bytes, then trimmed to
    // 63.
    TrimTrailingHyphens(out);
  }
  if (!re2::RE2::FullMatch(out, BranchNameRE())) {
    return std::unexpected(base::Errorf("tcf: invalid branch name {} (must match {})",
                                        base::Quote(name), BranchNamePattern));
  }
  return out;
}

}  // namespace torvelin::tcf
