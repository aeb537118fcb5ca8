/*
 * Turns the remembered session writes into one JSON document and back. Encoding copies each usable
 * tail into a flat disk record with its digests as hex text, sorts the records and adds the
 * rollout positions. Decoding runs the other way and checks each record by itself, while the
 * positions are read by a separate function that parses the same text again. Both decoders answer
 * a document they can't parse, or one of another version, with an empty result instead of an
 * error.
 */
#include "internal/adapter/codex/session_tails.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json_record.h"

namespace torvelin::adapter::codex {
namespace {

// One tail flattened for JSON. The encoder fills it by position, so the member order must match
// its initializer list: swapping two neighbours of one type, such as Dev and Ino, would still
// compile and store wrong values.
struct TailDisk {
  std::string Path, ArtifactID, Branch;
  uint64_t Dev = 0, Ino = 0;
  int64_t Size = 0, ModNano = 0;
  std::string TailSHA256;
  int64_t Turns = 0;
  std::string TurnsSHA256;
  bool Paginated = false;
  int64_t NextOrdinal = 0;
  std::string NativeID;
  std::string StoreHead, TurnsTitle;
  static constexpr auto Fields() {
    using base::Field;
    using R = TailDisk;
    return std::tuple{Field("path", &R::Path),
                      Field("artifact", &R::ArtifactID),
                      Field("branch", &R::Branch),
                      Field("dev", &R::Dev),
                      Field("ino", &R::Ino),
                      Field("size", &R::Size),
                      Field("mod_nano", &R::ModNano),
                      Field("tail_4k_sha256", &R::TailSHA256),
                      Field("turns", &R::Turns),
                      Field("turns_chain_sha256", &R::TurnsSHA256),
                      Field("paginated", &R::Paginated, base::kOmitEmpty),
                      Field("next_ordinal", &R::NextOrdinal, base::kOmitEmpty),
                      Field("native_id", &R::NativeID, base::kOmitEmpty),
                      Field("store_head", &R::StoreHead, base::kOmitEmpty),
                      Field("turns_title", &R::TurnsTitle, base::kOmitEmpty)};
  }
};

struct TailsDisk {
  int Version = 0;
  std::vector<TailDisk> Tails;
  std::vector<RolloutPosition> Positions;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &TailsDisk::Version), Field("tails", &TailsDisk::Tails),
                      Field("positions", &TailsDisk::Positions, base::kOmitEmpty)};
  }
};

std::string Hex(const base::Sha256Digest& d) {
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// A SHA-256 digest is 32 bytes, so only 64 hex digits pass: 62 digits decode to 31 bytes and are
// refused before out is touched.
bool FromHex(std::string_view text, base::Sha256Digest& out) {
  auto bytes = base::HexDecode(text);
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

base::Result<std::string> EncodeCodexSessionTails(const CodexSessionTails& tails,
                                                  const std::vector<RolloutPosition>& positions) {
  TailsDisk disk;
  disk.Version = kCodexSessionTailsVersion;
  disk.Positions = positions;
  for (const auto& [path, t] : tails) {
    if (!t.Valid || !t.Format.Known) continue;
    disk.Tails.push_back(TailDisk{path, t.ArtifactID, t.Branch, t.Info.ID.Dev, t.Info.ID.Ino,
                                  t.Info.Size, t.Info.MtimeNs, Hex(t.TailDigest), t.Turns,
                                  Hex(t.TurnsDigest), t.Format.Paginated, t.Format.NextOrdinal,
                                  t.Format.NativeID, t.StoreHead, t.TurnsTitle});
  }
  // The map has no fixed order. Sorting gives equal tails equal bytes, which SaveSessionWrites
  // needs to skip a save by comparing digests.
  std::sort(disk.Tails.begin(), disk.Tails.end(),
            [](const TailDisk& a, const TailDisk& b) { return a.Path < b.Path; });
  return base::EncodeJson(disk);
}

CodexSessionTails DecodeCodexSessionTails(std::string_view data) {
  TailsDisk disk;
  if (base::DecodeJson(data, &disk) || disk.Version != kCodexSessionTailsVersion) return {};
  CodexSessionTails out;
  for (auto& d : disk.Tails) {
    CodexSessionTail t;
    // A bad record is dropped alone and the others still load; its session is then read whole at
    // the next write.
    if (d.Path.empty() || d.ArtifactID.empty() || d.Size < 0 || d.Turns < 0 ||
        !FromHex(d.TailSHA256, t.TailDigest) || !FromHex(d.TurnsSHA256, t.TurnsDigest)) {
      continue;
    }
    t.ArtifactID = std::move(d.ArtifactID);
    t.Branch = std::move(d.Branch);
    t.Info.ID.Dev = d.Dev;
    t.Info.ID.Ino = d.Ino;
    // The mode isn't stored; OpenSession accepts regular files only.
    t.Info.ID.Mode = S_IFREG;
    t.Info.Size = d.Size;
    t.Info.MtimeNs = d.ModNano;
    t.Turns = d.Turns;
    // Not stored either, since the encoder skips tails whose form is unknown.
    t.Format.Known = true;
    t.Format.Paginated = d.Paginated;
    t.Format.NextOrdinal = d.NextOrdinal;
    t.Format.NativeID = std::move(d.NativeID);
    t.StoreHead = std::move(d.StoreHead);
    t.TurnsTitle = std::move(d.TurnsTitle);
    t.Valid = true;
    // If a path occurs twice, the later record wins.
    out[std::move(d.Path)] = std::move(t);
  }
  return out;
}

std::vector<RolloutPosition> DecodeCodexRolloutPositions(std::string_view data) {
  TailsDisk disk;
  if (base::DecodeJson(data, &disk) || disk.Version != kCodexSessionTailsVersion) return {};
  return std::move(disk.Positions);
}

}  // namespace torvelin::adapter::codex
