// Codex rollout rows: scanning and decoding are incremental, so a rollout read in two stretches
// (the first not final, the second continuing where the first consumed up to) gives the same
// rows and events as one final reading; the encode cache, which reads a grown rollout from where
// it stopped, gives the same events as a fresh cache over the whole file. SessionReadyForImport
// never crashes and answers alike over bytes and over a reader. The form the session writer
// finds in a rollout does not depend on a last line still being written, and rows appended in
// that form keep the file in it (the ordinals of a paginated one running on).
//
// Input: two bytes choosing the split offset, then the rollout bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/split_input.h"
#include "fuzz/scratch.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/encode_cache.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/codex/session_writer.h"
#include "internal/base/json.h"

using namespace torvelin;
namespace cx = adapter::codex;

namespace {

template <class T>
std::string JSON(const T& v) {
  auto raw = base::EncodeJson(v);
  FUZZ_CHECK(raw.has_value(), "does not encode: " + raw.error().Message());
  return *raw;
}

// The rows ScanRows hands on, each with its absolute end offset, as one text.
struct Scanned {
  std::string rows;
  cx::RowScan scan;
};
Scanned Scan(std::string_view data, size_t base, bool final) {
  Scanned out;
  out.scan = cx::ScanRows(data, final, [&](const cx::RawCodexRow& row, size_t end) {
    out.rows += std::to_string(base + end) + ":" + JSON(row) + "\n";
    return true;
  });
  return out;
}

void WriteFile(const std::string& path, std::string_view data, bool append) {
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  FUZZ_CHECK(f.good(), "write " + path);
}

std::string SnapshotJSON(const base::Result<cx::RolloutSnapshot>& s) {
  if (!s) return "error: " + s.error().Message();
  return JSON(s->Portable) + "\n" + JSON(s->Legacy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::ReadSplitInput(data, size);
  if (!in) return 0;
  const std::string_view text = in->text;
  const size_t split = in->split;
  const std::string where = "split at " + std::to_string(split);

  // Row scan: the first stretch is not final, the second continues at its resume offset.
  Scanned whole = Scan(text, 0, true);
  FUZZ_CHECK(whole.scan.Resume <= text.size() && !whole.scan.Incomplete, "final scan state");
  Scanned first = Scan(text.substr(0, split), 0, false);
  FUZZ_CHECK(first.scan.Resume <= split, where + ": resume out of range");
  if (!first.scan.Stopped) {
    Scanned rest = Scan(text.substr(first.scan.Resume), first.scan.Resume, true);
    FUZZ_CHECK(first.rows + rest.rows == whole.rows, where + ": scanned rows differ");
    FUZZ_CHECK(rest.scan.Stopped == whole.scan.Stopped, where + ": stop differs");
  } else {
    // A value that does not decode in the prefix does not decode in the whole either.
    FUZZ_CHECK(whole.scan.Stopped && first.rows == whole.rows,
               where + ": prefix stopped alone: rows [" + first.rows + "], whole stopped=" +
                   std::to_string(whole.scan.Stopped) + " rows [" + whole.rows + "]");
  }

  // The stream decoder, fed in two stretches, against one final feed.
  for (bool legacy : {false, true}) {
    cx::RolloutStreamDecoder one(legacy, std::nullopt);
    one.Feed(text, true);
    cx::RolloutStreamDecoder two(legacy, std::nullopt);
    size_t used = two.Feed(text.substr(0, split), false);
    FUZZ_CHECK(used <= split, where + ": consumed past the stretch");
    two.Feed(text.substr(used), true);
    FUZZ_CHECK(one.State().Generated == two.State().Generated &&
                   one.State().Known == two.State().Known,
               where + ": generated state differs");
    FUZZ_CHECK(JSON(one.TakePortable()) == JSON(two.TakePortable()),
               where + ": portable events differ");
    FUZZ_CHECK(JSON(one.TakeLegacy()) == JSON(two.TakeLegacy()), where + ": legacy events differ");
  }

  // The encode cache over a rollout that grows from the prefix to the whole text.
  fuzz::Scratch& scratch = fuzz::Scratch::Get();
  const std::string path = scratch.Path("rollout.jsonl");
  WriteFile(path, text.substr(0, split), false);
  cx::ConvEncodeCache grown;
  (void)grown.SnapshotFileMode(path, true);
  WriteFile(path, text.substr(split), true);
  std::string inc = SnapshotJSON(grown.SnapshotFileMode(path, true));
  cx::ConvEncodeCache fresh;
  FUZZ_CHECK(inc == SnapshotJSON(fresh.SnapshotFileMode(path, true)),
             where + ": grown cache differs from a fresh one");

  // The form of the rollout for appending.
  const size_t lf = text.rfind('\n');
  const std::string complete(lf == std::string_view::npos ? std::string_view()
                                                          : text.substr(0, lf + 1));
  const cx::CodexRolloutFormat form = cx::CodexRolloutFormatOf(text);
  const cx::CodexRolloutFormat form_complete = cx::CodexRolloutFormatOf(complete);
  FUZZ_CHECK(form.Known == form_complete.Known && form.Paginated == form_complete.Paginated &&
                 form.NextOrdinal == form_complete.NextOrdinal &&
                 form.NativeID == form_complete.NativeID,
             "the form depends on a partial last line");
  if (form.Known) {
    const std::string rows = cx::TranscodeCodexTurnAppend({{"user", "u"}, {"assistant", "a"}},
                                                          "sid", 1, base::Time::Unix(0, 0), form);
    const int64_t added = static_cast<int64_t>(std::count(rows.begin(), rows.end(), '\n'));
    const cx::CodexRolloutFormat after = cx::CodexRolloutFormatOf(complete + rows);
    FUZZ_CHECK(after.Known && after.Paginated == form.Paginated,
               "appended rows changed the rollout's form");
    FUZZ_CHECK(!form.Paginated || after.NextOrdinal == form.NextOrdinal + added,
               "appended ordinals do not run on");
  }

  // Readiness over bytes and over a reader that hands out small stretches.
  auto in_memory = cx::SessionReadyForImport(text);
  size_t pos = 0;
  const size_t step = split == 0 ? 1 : split;
  auto streamed = cx::SessionReadyForImport([&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, step, text.size() - pos});
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  });
  FUZZ_CHECK(in_memory.has_value() == streamed.has_value() &&
                 (!in_memory || *in_memory == *streamed),
             where + ": readiness differs between bytes and a reader");
  return 0;
}
