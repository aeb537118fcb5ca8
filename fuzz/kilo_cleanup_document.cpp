// The clean-up's check of an import document before it deletes anything from Kilo's database:
// the input is the document's fields, one a line (session ID, slug, version, then per message its
// ID, part ID, the part's session ID and message ID). Nothing crashes; a document the check
// accepts names only identifiers that this system generates for its own session, so the clean-up
// can never be pointed at another session or at rows Kilo made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/adapter/kilo/sessions.h"

using namespace torvelin;
namespace kilo = adapter::kilo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= input.size();) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    lines.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 3) return 0;
  kilo::KiloExportFile doc;
  doc.SessionID = lines[0];
  doc.Slug = lines[1];
  doc.Version = lines[2];
  for (size_t i = 3; i + 3 < lines.size(); i += 4) {
    kilo::KiloExportTurn t;
    t.ID = lines[i];
    t.PartID = lines[i + 1];
    t.PartSessionID = lines[i + 2];
    t.PartMessageID = lines[i + 3];
    doc.Messages.push_back(std::move(t));
  }
  if (kilo::ValidateKiloCleanupDocument(doc)) return 0;
  FUZZ_CHECK(doc.SessionID.size() == 32 && doc.SessionID.starts_with("ses_tvln") &&
                 doc.Version == "torvelin-sync" && doc.Slug.starts_with("torvelin-"),
             "accepted a document that is not this system's: " + doc.SessionID);
  auto ids = kilo::KiloCleanupDesiredIDs(doc);
  if (!ids) return 0;
  const std::string seed = doc.SessionID.substr(8, 16);
  for (const std::string& id : ids->Messages) {
    FUZZ_CHECK(id.starts_with("msg_tvln") && id.find(seed) != std::string::npos &&
                   kilo::KiloOwnsMessageID(doc.SessionID, id),
               "desired message not owned: " + id);
  }
  for (const std::string& id : ids->Parts) {
    FUZZ_CHECK(id.starts_with("prt_tvln") && kilo::KiloOwnsPartID(doc.SessionID, id),
               "desired part not owned: " + id);
  }
  for (const auto& m : doc.Messages) {
    FUZZ_CHECK(m.PartSessionID == doc.SessionID && m.PartMessageID == m.ID,
               "accepted a part of another session or message");
  }
  return 0;
}
