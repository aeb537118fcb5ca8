/*
 * Stores each conflict as an indented JSON file named after its artifact ID, and decides whether
 * two events hold the same content. A public operation checks the ID, takes the store's mutex,
 * ensures and opens the directory, then works through helpers that take no lock themselves. Reads
 * come in two forms: the full record under a size limit, and a summary without payloads. A missing
 * record travels as the wrapped ErrNoConflictRecorded, which callers test with base::Is to tell it
 * from a real failure.
 */
#include "internal/conflicts/conflicts.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/privatefs/root.h"
#include "internal/safepath/safepath.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::conflicts {

namespace {

constexpr privatefs::DirPolicy kDirPolicy{
    .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true};
constexpr std::string_view kExt = ".json";

// The ID becomes a file name, so it must pass as a single path component first: "b" gives
// "b.json", while "a/b" is refused.
base::Result<std::string> ConflictRel(const std::string& id) {
  if (auto err = safepath::ValidateStoreComponent(id)) return std::unexpected(err);
  return id + std::string(kExt);
}

// The whole record, when it is below kRecordLimit.
base::Result<std::string> ReadRecordBytes(platform::File& f) {
  // The size test relies on ReadLimited returning more than its limit when the file is longer.
  // With kRecordLimit - 1 as the limit, a file of exactly kRecordLimit bytes comes back at that
  // size and is refused, not parsed as a truncated record.
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(f, kRecordLimit - 1));
  if (static_cast<int64_t>(data.size()) >= kRecordLimit) {
    return std::unexpected(base::NewError("conflicts: record exceeds limit"));
  }
  return data;
}

// The JSON names must match those of Head, because both types read the same files. Preview and
// payload are left out, so summaries do not carry them.
struct HeadSummary {
  std::string SourceAgent;
  std::string EventID;
  std::string ContentSHA256;
  double AbsTimestamp = 0;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("sourceAgent", &HeadSummary::SourceAgent),
                      Field("eventId", &HeadSummary::EventID),
                      Field("contentSha256", &HeadSummary::ContentSHA256),
                      Field("absTimestamp", &HeadSummary::AbsTimestamp)};
  }
};

struct ConflictSummaryFile {
  std::string ArtifactID;
  std::string Kind;
  std::vector<HeadSummary> Heads;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("artifactId", &ConflictSummaryFile::ArtifactID),
                      Field("kind", &ConflictSummaryFile::Kind),
                      Field("heads", &ConflictSummaryFile::Heads)};
  }
};

// Opens the record of id read-only; the texts of the missing and unreadable cases.
base::Result<platform::File> OpenRecord(const privatefs::Root& root, const std::string& id,
                                        const std::string& rel) {
  // Absence is kept apart from every other failure: ClearIf and List treat it as a normal outcome,
  // but report or mark the rest.
  auto f = root.OpenReadRegularRepair(rel);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) {
      return std::unexpected(
          base::Errorf("conflicts: {} for {}", base::W(ErrNoConflictRecorded), id));
    }
    return std::unexpected(base::Errorf("conflicts: read {}: {}", id, base::W(f.error())));
  }
  return f;
}

base::Result<Conflict> ReadFull(const privatefs::Root& root, const std::string& id) {
  TV_ASSIGN_OR_RETURN(std::string rel, ConflictRel(id));
  TV_ASSIGN_OR_RETURN(platform::File f, OpenRecord(root, id, rel));
  TV_ASSIGN_OR_RETURN(std::string data, ReadRecordBytes(f));
  Conflict c;
  if (auto err = base::DecodeJson(data, &c)) {
    return std::unexpected(base::Errorf("conflicts: parse {}: {}", id, base::W(err)));
  }
  return c;
}

// Unlike ReadFull, a long file is cut and not refused. A short record padded with spaces to
// kRecordLimit still gives its summary, whereas a first value that runs past the limit is cut and
// fails to parse.
base::Result<Conflict> ReadSummary(const privatefs::Root& root, const std::string& id) {
  TV_ASSIGN_OR_RETURN(std::string rel, ConflictRel(id));
  TV_ASSIGN_OR_RETURN(platform::File f, OpenRecord(root, id, rel));
  // Only the first value matters here, and it must lie within the limit of every record: what
  // follows it is never read, however long the file.
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(f, kRecordLimit));
  data.resize(std::min<size_t>(data.size(), kRecordLimit));
  ConflictSummaryFile s;
  base::JsonReadOptions opts;
  // After the first value the buffer may hold padding or a severed piece of something else, which
  // must not fail the decode.
  opts.AllowTrailingData = true;
  if (auto err = base::DecodeJson(data, &s, opts)) {
    return std::unexpected(base::Errorf("conflicts: parse {}: {}", id, base::W(err)));
  }
  Conflict c{s.ArtifactID, s.Kind, {}};
  for (auto& h : s.Heads) {
    c.Heads.push_back(Head{h.SourceAgent, h.EventID, h.ContentSHA256, h.AbsTimestamp, {}, {}});
  }
  return c;
}

// A file that is already gone counts as removed, so clearing twice succeeds.
base::Error RemoveRecord(const privatefs::Root& root, const std::string& id,
                         const std::string& rel) {
  base::Error err = root.RemoveRegular(rel);
  if (err && !base::Is(err, base::ErrNotExist)) {
    return base::Errorf("conflicts: clear {}: {}", id, base::W(err));
  }
  return {};
}

// Compares by position, so the same heads in another order differ. Two empty lists are equal.
bool SameHeads(const std::vector<Head>& a, const std::vector<Head>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].SameHead(b[i])) return false;
  }
  return true;
}

std::optional<std::vector<tcf::TextTurn>> TextTurns(const tcf::Event& e) {
  auto p = tcf::DecodeConversationPayload(e);
  if (!p) return std::nullopt;
  return tcf::ConversationTextTurns(*p);
}

// Both payloads must decode: two identical but undecodable payloads are not equivalent.
bool EquivalentConversation(const tcf::Event& a, const tcf::Event& b) {
  auto ta = TextTurns(a), tb = TextTurns(b);
  return ta && tb && *ta == *tb;
}

}  // namespace

// Adds whole characters while they fit in kPreviewBytes. With 199 ASCII bytes and then a 3-byte
// character, cut stands at 199, 199 + 3 exceeds 200, and the preview ends there. The ellipsis
// comes on top of the limit.
std::string PayloadPreview(std::string_view payload) {
  if (payload.size() <= kPreviewBytes) return std::string(payload);
  size_t cut = 0;
  while (cut < payload.size()) {
    size_t n = base::DecodeRune(payload.substr(cut)).Size;
    if (cut + n > kPreviewBytes) break;
    cut += n;
  }
  return std::string(payload.substr(0, cut)) + "…";
}

Head HeadFromEvent(const tcf::Event& ev) {
  Head h;
  h.SourceAgent = ev.Provenance.SourceAgent;
  h.EventID = ev.EventID;
  h.ContentSHA256 = ev.Hash;
  // Whole seconds plus the remaining nanoseconds as a fraction: 10.5 s past the epoch gives 10 +
  // 500000000 / 1e9.
  h.AbsTimestamp = static_cast<double>(ev.Timestamp.UnixSeconds()) +
                   static_cast<double>(ev.Timestamp.UnixNanos() % 1000000000) / 1e9;
  h.PayloadPreview = PayloadPreview(ev.Payload.Bytes);
  h.FullPayload = ev.Payload;
  return h;
}

bool SemanticallyEquivalent(std::string_view kind, const tcf::Event& a, const tcf::Event& b) {
  if (kind == tcf::kKindMemory) {
    auto pa = tcf::DecodeMemoryPayload(a), pb = tcf::DecodeMemoryPayload(b);
    return pa && pb && pa->Content == pb->Content;
  }
  if (kind == tcf::kKindSkill) {
    auto pa = tcf::DecodeSkillPayload(a), pb = tcf::DecodeSkillPayload(b);
    return pa && pb && pa->Content == pb->Content;
  }
  if (kind == tcf::kKindTool) {
    auto pa = tcf::DecodeToolPayload(a), pb = tcf::DecodeToolPayload(b);
    return pa && pb && pa->Content == pb->Content;
  }
  if (kind == tcf::kKindConversation) return EquivalentConversation(a, b);
  return false;
}

base::Error Store::Init() {
  if (auto err = privatefs::EnsureDir(Root, kDirPolicy)) {
    return base::Errorf("conflicts: mkdir {}: {}", Root, base::W(err));
  }
  return {};
}

namespace {
// Runs at the start of every locked operation, so Init need not have been called and a directory
// deleted in between is created again, even by a read.
base::Result<privatefs::Root> OpenDir(const std::string& root) {
  if (auto err = privatefs::EnsureDir(root, kDirPolicy)) {
    return std::unexpected(base::Errorf("conflicts: mkdir {}: {}", root, base::W(err)));
  }
  return privatefs::OpenRoot(root, kDirPolicy);
}
}  // namespace

// Encoding and the ID check come before the lock and the directory, so a payload that is not JSON
// or a bad ID leaves the disk untouched.
base::Error Store::Record(const Conflict& c) {
  auto data = base::EncodeJson(c, base::JsonWriteOptions{.EscapeHtml = true, .Indent = true});
  if (!data) return base::Errorf("conflicts: marshal: {}", base::W(data.error()));
  auto rel = ConflictRel(c.ArtifactID);
  if (!rel) return rel.error();
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenDir(Root));
  base::Error err = root.WriteFile(*rel, *data, privatefs::FilePolicy{});
  (void)root.Close();
  return err;
}

base::Result<Conflict> Store::Get(const std::string& artifact_id) {
  // ReadFull checks the ID as well, but only after OpenDir; checking here keeps a bad ID from
  // creating the directory.
  if (auto err = safepath::ValidateStoreComponent(artifact_id)) return std::unexpected(err);
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir(Root));
  auto c = ReadFull(root, artifact_id);
  (void)root.Close();
  return c;
}

base::Error Store::Clear(const std::string& artifact_id) {
  auto rel = ConflictRel(artifact_id);
  if (!rel) return rel.error();
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenDir(Root));
  base::Error err = RemoveRecord(root, artifact_id, *rel);
  (void)root.Close();
  return err;
}

// Only builds the path: it takes no lock and does not look whether the file exists. A refused ID
// gives "".
std::string Store::RecordPath(const std::string& artifact_id) const {
  auto rel = ConflictRel(artifact_id);
  if (!rel) return {};
  return Root + "/" + *rel;
}

// The mutex is held across the comparison and the removal, so no other call on this Store can
// replace the record between them.
base::Result<bool> Store::ClearIf(const Conflict& c) {
  auto rel = ConflictRel(c.ArtifactID);
  if (!rel) return std::unexpected(rel.error());
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir(Root));
  auto stored = ReadFull(root, c.ArtifactID);
  // Stays false both when there is no record and when the stored heads differ; neither is an
  // error.
  base::Result<bool> out = false;
  if (!stored) {
    if (!base::Is(stored.error(), ErrNoConflictRecorded)) out = std::unexpected(stored.error());
  } else if (SameHeads(stored->Heads, c.Heads)) {
    if (auto err = RemoveRecord(root, c.ArtifactID, *rel)) {
      out = std::unexpected(err);
    } else {
      out = true;
    }
  }
  (void)root.Close();
  return out;
}

base::Result<std::vector<Conflict>> Store::List() { return List(false); }
base::Result<std::vector<Conflict>> Store::ListSummaries() { return List(true); }

// One bad file does not fail the listing: it becomes an entry marked Unreadable.
base::Result<std::vector<Conflict>> Store::List(bool summaries) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir(Root));
  platform::DirListing listing = root.ReadDir(".");
  std::vector<Conflict> out;
  if (listing.Err) {
    (void)root.Close();
    if (base::Is(listing.Err, base::ErrNotExist)) return out;
    return std::unexpected(base::Errorf("conflicts: list {}: {}", Root, base::W(listing.Err)));
  }
  for (const auto& ent : listing.Entries) {
    // Skips directories even when named like a record, and files with another ending, such as the
    // resolve lock.
    if (ent.Kind == platform::NodeKind::kDirectory || !ent.Name.ends_with(kExt)) continue;
    std::string id = ent.Name.substr(0, ent.Name.size() - kExt.size());
    auto c = summaries ? ReadSummary(root, id) : ReadFull(root, id);
    if (c) {
      out.push_back(std::move(*c));
    } else if (!base::Is(c.error(), ErrNoConflictRecorded)) {
      // With nothing usable parsed, the ID comes from the file name. A file that vanished since
      // the directory was read is dropped instead.
      out.push_back(Conflict{id, "", {}, true});
    }
  }
  (void)root.Close();
  // Readable records sort by the ID inside the file, unreadable ones by the ID from the file name.
  std::stable_sort(out.begin(), out.end(), [](const Conflict& a, const Conflict& b) {
    return a.ArtifactID < b.ArtifactID;
  });
  return out;
}

}  // namespace torvelin::conflicts
