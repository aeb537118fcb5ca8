#include "internal/anonymize/scrub.h"

#include <re2/re2.h>

#include <memory>

namespace torvelin::anonymize {

namespace {

constexpr std::string_view kHomeReplacement = "~";
constexpr std::string_view kEmailReplacement = "[REDACTED-EMAIL]";
constexpr std::string_view kSecretReplacement = "[REDACTED-SECRET]";
constexpr size_t kMaxSampleBytes = 80;

struct Patterns {
  std::unique_ptr<RE2> Email;
  std::vector<std::unique_ptr<RE2>> Secrets;
};

std::unique_ptr<RE2> Compile(const char* pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // The buffers are arbitrary bytes and the patterns ASCII: matching byte by byte gives the same
  // matches as UTF-8 decoding would, without any decoding of invalid sequences.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return std::make_unique<RE2>(pattern, opts);
}

// Compiled on first use, once per process.
const Patterns& GetPatterns() {
  static const Patterns* patterns = [] {
    auto* p = new Patterns;
    p->Email = Compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
    // In this order: personal access and OAuth tokens of the code host, chat-workspace tokens,
    // secret API keys, cloud access key IDs, then long hexadecimal words. Only the last is held
    // to word boundaries; the others match inside longer strings too.
    for (const char* s :
         {R"(ghp_[A-Za-z0-9]{36,})", R"(gho_[A-Za-z0-9]{36,})", R"(xox[baprs]-[A-Za-z0-9\-]{10,})",
          R"(sk-[A-Za-z0-9]{32,})", R"(AKIA[A-Z0-9]{16})", R"(\b[0-9a-fA-F]{40,}\b)"}) {
      p->Secrets.push_back(Compile(s));
    }
    return p;
  }();
  return *patterns;
}

std::string SampleOf(std::string_view found) {
  if (found.size() <= kMaxSampleBytes) return std::string(found);
  return std::string(found.substr(0, kMaxSampleBytes)) + "\u2026";
}

// One pattern step: every non-overlapping leftmost-first match of buf is recorded (offsets in
// buf) and replaced.
std::string ScrubRegexp(const std::string& buf, const RE2& re, std::string_view replacement,
                        std::string_view kind, std::vector<Match>& matches) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  re2::StringPiece m;
  const std::string_view text(buf);
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (m.empty()) {  // cannot happen with the patterns above; never loop on an empty match
      pos = end + 1;
      continue;
    }
    matches.push_back(Match{std::string(kind), static_cast<std::int64_t>(start),
                            static_cast<std::int64_t>(m.size()),
                            SampleOf(std::string_view(m.data(), m.size()))});
    out.append(text, copied, start - copied);
    out.append(replacement);
    copied = end;
    pos = end;
  }
  if (copied == 0) return buf;
  out.append(text, copied);
  return out;
}

}  // namespace

ScrubResult Scrub(std::string_view data, std::string_view home_dir, bool scrub_emails,
                  bool scrub_secrets) {
  ScrubResult result;
  std::string buf;
  if (!home_dir.empty()) {
    size_t copied = 0;
    for (size_t at = data.find(home_dir); at != std::string_view::npos;
         at = data.find(home_dir, at + home_dir.size())) {
      result.Matches.push_back(Match{"path", static_cast<std::int64_t>(at),
                                     static_cast<std::int64_t>(home_dir.size()),
                                     std::string(home_dir)});
      buf.append(data, copied, at - copied);
      buf.append(kHomeReplacement);
      copied = at + home_dir.size();
    }
    buf.append(data, copied);
  } else {
    buf.assign(data);
  }
  const Patterns& patterns = GetPatterns();
  if (scrub_emails) {
    buf = ScrubRegexp(buf, *patterns.Email, kEmailReplacement, "email", result.Matches);
  }
  if (scrub_secrets) {
    for (const auto& re : patterns.Secrets) {
      buf = ScrubRegexp(buf, *re, kSecretReplacement, "secret", result.Matches);
    }
  }
  result.Data = std::move(buf);
  return result;
}

}  // namespace torvelin::anonymize
