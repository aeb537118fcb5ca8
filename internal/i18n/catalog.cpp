/*
 * Builds one text map per locale from embedded TOML files and looks keys up along a chain of
 * fallbacks. The free T goes through ProcessCatalogs, which on first use joins the embedded files
 * with the locale that DetectLocale reads from the environment. Files that can't be used are
 * dropped without an error, and a key found nowhere comes back marked, so a lookup does not report
 * failure.
 */
#include "internal/i18n/catalog.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <exception>

namespace torvelin::i18n {
namespace {

constexpr std::string_view kFallbackLocale = "en-US";
constexpr std::string_view kSuffix = ".toml";

// The texts of one catalog file, or false when it is not a flat table of strings.
bool DecodeFlat(std::string_view content, std::map<std::string, std::string, std::less<>>& out) {
  toml::table table;
  try {
    table = toml::parse(content);
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& [key, node] : table) {
    const auto* text = node.as_string();
    // One table, array, number or other non-string value rejects the whole file. out may already
    // hold earlier entries, which Build discards with its local map.
    if (text == nullptr) return false;
    out.emplace(std::string(key.str()), text->get());
  }
  return true;
}

const Catalogs& ProcessCatalogs() {
  // Function-local statics are built once, and other threads wait until that has finished; the
  // result is never changed afterwards, so lookups need no lock.
  static const Catalogs kCatalogs = Catalogs::Build(
      EmbeddedCatalogs(),
      DetectLocale([](const char* name) -> const char* { return std::getenv(name); }));
  return kCatalogs;
}

}  // namespace

std::string DetectLocale(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"LC_MESSAGES", "LC_ALL", "LANG"}) {
    const char* raw = getenv(name);
    if (raw == nullptr) continue;
    std::string_view value(raw);
    // Compared before the cut at the dot, so C.UTF-8 passes and gives C.
    if (value.empty() || value == "C" || value == "POSIX") continue;
    std::string locale(value.substr(0, value.find('.')));
    for (char& c : locale) {
      if (c == '_') c = '-';
    }
    return locale;
  }
  return std::string(kFallbackLocale);
}

Catalogs Catalogs::Build(std::span<const CatalogFile> files, std::string locale) {
  Catalogs c;
  c.locale_ = std::move(locale);
  for (const CatalogFile& f : files) {
    if (f.Name.size() <= kSuffix.size() || !f.Name.ends_with(kSuffix)) continue;
    Texts texts;
    if (!DecodeFlat(f.Content, texts)) continue;
    // de.toml is stored as de; a later file of the same name replaces the earlier one.
    c.catalogs_.insert_or_assign(std::string(f.Name.substr(0, f.Name.size() - kSuffix.size())),
                                 std::move(texts));
  }
  return c;
}

// The pointer leads into the catalog's own map, so it must not outlive this object. An empty text
// counts as found.
const std::string* Catalogs::Find(std::string_view locale, std::string_view key) const {
  auto cat = catalogs_.find(locale);
  if (cat == catalogs_.end()) return nullptr;
  auto text = cat->second.find(key);
  return text == cat->second.end() ? nullptr : &text->second;
}

std::string Catalogs::T(std::string_view key) const {
  if (const std::string* s = Find(locale_, key)) return *s;
  // de-AT is tried whole, then as de. A dash at position 0, as in -DE, leaves no language to try.
  if (size_t dash = locale_.find('-'); dash != std::string::npos && dash > 0) {
    if (const std::string* s = Find(std::string_view(locale_).substr(0, dash), key)) return *s;
  }
  if (const std::string* s = Find(kFallbackLocale, key)) return *s;
  return "⟨" + std::string(key) + "⟩";
}

std::string T(std::string_view key) { return ProcessCatalogs().T(key); }

namespace internal {
std::string Sprintf(std::string_view format, fmt::printf_args args) {
  try {
    // fmt throws when the arguments don't fit the placeholders; the catch below turns that into
    // the plain text.
    return fmt::vsprintf(fmt::string_view(format.data(), format.size()), args);
  } catch (const std::exception&) {
    return std::string(format);
  }
}
}  // namespace internal

}  // namespace torvelin::i18n
