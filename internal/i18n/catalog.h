#pragma once
// The message catalog: user-facing texts looked up by stable keys, so that a language is added
// by adding one catalog file (catalogs/<locale>.toml, flat key = "text" pairs).

#include <fmt/printf.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace torvelin::i18n {

// The text for key in the user's locale; falls back to the locale's bare language ("de" for
// "de-DE"), then to "en-US", then to the key between "⟨" and "⟩" so that a missing text shows.
// The catalogs and the locale are fixed on the first lookup of the process.
std::string T(std::string_view key);

// T(key) used as a printf-style format (%s, %d) for args. A text whose placeholders do not fit
// the arguments is returned unformatted.
template <class... Args>
std::string Tf(std::string_view key, const Args&... args);

// ---- The pieces behind T, for tests and tools ------------------------------------------------

// One compiled-in catalog file: its name ("en-US.toml") and content.
struct CatalogFile {
  std::string_view Name;
  std::string_view Content;
};
// The files of catalogs/, compiled into the program.
std::span<const CatalogFile> EmbeddedCatalogs();

// The locale from LC_MESSAGES, LC_ALL and LANG, in that order: the first that is set, not empty
// and not exactly "C" or "POSIX", cut at its first "." and with "_" turned into "-"
// ("de_DE.UTF-8" -> "de-DE"). "en-US" when none qualifies. getenv returns null for unset names.
std::string DetectLocale(const std::function<const char*(const char*)>& getenv);

class Catalogs {
 public:
  // Reads every file named "<locale>.toml" (a name longer than ".toml"). A file that is not a
  // flat table of strings is skipped whole; the others still load.
  static Catalogs Build(std::span<const CatalogFile> files, std::string locale);

  const std::string& Locale() const { return locale_; }
  bool HasLocale(std::string_view locale) const { return catalogs_.contains(locale); }
  std::string T(std::string_view key) const;

 private:
  using Texts = std::map<std::string, std::string, std::less<>>;
  const std::string* Find(std::string_view locale, std::string_view key) const;

  std::map<std::string, Texts, std::less<>> catalogs_;
  std::string locale_;
};

namespace internal {
std::string Sprintf(std::string_view format, fmt::printf_args args);
}  // namespace internal

template <class... Args>
std::string Tf(std::string_view key, const Args&... args) {
  return internal::Sprintf(T(key), fmt::make_printf_args(args...));
}

}  // namespace torvelin::i18n
