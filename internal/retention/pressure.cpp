/*
 * Measures how many bytes a store holds, compares the total with configured limits, and frees
 * space when a limit is passed. CheckPressure walks the tree and sorts file sizes into a
 * StoreSize, which ComputePressureState turns into thresholds and flags; EmergencyQuotaGate
 * applies the same byte conversion to a size it gets from its caller. RunPressureSweep sets the
 * pin tags, then hands the work to a single-use PressureSweep, whose phases share one report. That
 * report is returned even when a phase fails, so partial work stays visible.
 */
#include "internal/retention/pressure.h"

#include <fcntl.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/platform/unique_fd.h"
#include "internal/retention/eviction.h"
#include "internal/retention/gc_run.h"
#include "internal/retention/prune.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/core/records.h"

namespace torvelin::retention {

namespace {

constexpr std::string_view kPressureEvictReason = "pressure";

// Visits every entry below the folder root that is not a directory, without following links, in
// no fixed order. visit gets the entry's folder fd, its path relative to root and its listing
// entry, and returns false to stop the walk. on_error gets each failure to open or list a folder
// (root included) and returns it to end the walk, or success to pass the folder over.
template <class Visit, class OnError>
base::Error WalkFiles(const std::string& root, Visit&& visit, OnError&& on_error) {
  // This descriptor stays open for the whole walk, and every folder, the root included, is opened
  // relative to it.
  auto root_fd = platform::OpenDirPath(root);
  if (!root_fd) return on_error(root_fd.error());
  // "." stands for the root itself. Its children are named without a "./" prefix, so the first
  // component of a path such as "events/a" is what AreaOf compares.
  std::vector<std::string> pending = {"."};
  while (!pending.empty()) {
    // The path is moved out before pop_back destroys the element, and before the loop below pushes
    // subfolders onto the same vector.
    std::string rel = std::move(pending.back());
    pending.pop_back();
    // Folders are opened from the root one at a time, so a deep or wide tree holds one fd.
    auto dir = platform::OpenBeneath(root_fd->get(), rel, O_RDONLY | O_DIRECTORY);
    if (!dir) {
      TV_TRY_ERR(on_error(dir.error()));
      continue;
    }
    platform::DirListing listing = platform::ReadDirFd(dir->get());
    if (listing.Err) {
      TV_TRY_ERR(on_error(listing.Err));
      // The entries read before the failure are still walked.
    }
    for (const platform::DirEntry& entry : listing.Entries) {
      std::string child = rel == "." ? entry.Name : rel + "/" + entry.Name;
      if (entry.Kind == platform::NodeKind::kDirectory) {
        pending.push_back(std::move(child));
      } else if (!visit(dir->get(), child, entry)) {
        // An early stop returns the same empty error as a finished walk, so a caller that needs to
        // know the difference must record it in its visitor.
        return base::Error();
      }
    }
  }
  return base::Error();
}

enum class Area { kEvents, kCompacted, kBlobs, kOther };

// The area of a file by its path relative to the store root.
Area AreaOf(std::string_view rel) {
  // With no slash, substr(0, npos) yields the whole path and second stays empty. Thus
  // "events/.compacted/x" is kCompacted, "events/a/b" is kEvents and a top-level "notes" is
  // kOther.
  size_t slash = rel.find('/');
  std::string_view first = rel.substr(0, slash);
  std::string_view second;
  if (slash != std::string_view::npos) {
    std::string_view rest = rel.substr(slash + 1);
    second = rest.substr(0, rest.find('/'));
  }
  if (first == "events") return second == ".compacted" ? Area::kCompacted : Area::kEvents;
  if (first == "blobs") return Area::kBlobs;
  return Area::kOther;
}

// Total grows together with exactly one area, which keeps it equal to the sum of the four.
void AddToArea(StoreSize& size, Area area, std::int64_t bytes) {
  size.Total += bytes;
  switch (area) {
    case Area::kEvents:
      size.Events += bytes;
      break;
    case Area::kCompacted:
      size.Compacted += bytes;
      break;
    case Area::kBlobs:
      size.Blobs += bytes;
      break;
    case Area::kOther:
      size.Other += bytes;
      break;
  }
}

// "a/b.txt" gives "b.txt". CheckPressure needs the bare name because the walk passes the
// descriptor of the entry's own folder, not of the root.
std::string_view BaseName(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

std::int64_t GigabytesToBytes(double gigabytes) {
  // For example, 1.5 gives 1610612736. Both range tests must precede the cast, since converting a
  // double outside the int64 range is undefined behaviour.
  const double bytes = gigabytes * kBytesPerGB;
  // 2^63 is the first double past the int64 range; the negated test also catches NaN.
  if (!(bytes < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is itself a valid int64, so including it in the test gives the same result as the cast
  // would.
  if (bytes <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(bytes);  // truncates toward zero
}

PressureCheck CheckPressure(const std::string& root, std::int64_t limit) {
  PressureCheck out;
  auto root_info = platform::Lstat(root);
  if (root_info && !root_info->IsDir()) {
    // A root that is not a folder (a file, a link) is one file of its own size.
    AddToArea(out.Size, Area::kOther, root_info->Size);
  } else if (root_info) {
    base::Error err = WalkFiles(
        root,
        [&](int dirfd, const std::string& rel, const platform::DirEntry&) {
          // The entry is examined again here for its size; one that has vanished or become a
          // folder since the listing adds nothing.
          auto info = platform::StatBeneath(dirfd, BaseName(rel));
          if (info && !info->IsDir()) AddToArea(out.Size, AreaOf(rel), info->Size);
          return true;
        },
        [](const base::Error&) { return base::Error(); });
    (void)err;  // every failure is passed over
  }
  // Without the first test, a limit of 0 would report even an empty store as over.
  out.Over = limit > 0 && out.Size.Total >= limit;
  return out;
}

PressureState ComputePressureState(const StoreSize& size, const Config& settings) {
  PressureState st;
  st.Bytes = size.Total;
  st.ReclaimableBytes = size.Compacted;
  st.PinnedBytes = size.Total - size.Compacted;
  st.EventLogBytes = size.Events;
  // The negated comparison also returns early for a NaN cap.
  if (!(settings.StoreMaxGB > 0)) return st;
  st.MaxBytes = GigabytesToBytes(settings.StoreMaxGB);
  if (settings.StoreHighWatermark > 0) {
    st.HighWatermarkBytes = GigabytesToBytes(settings.StoreHighWatermark * settings.StoreMaxGB);
    st.OverHighWatermark = st.Bytes >= st.HighWatermarkBytes;
    // Only compacted archives count as reclaimable here. With a 10 GB cap and a watermark of 0.5
    // the mark is 5 GB: a 6 GB store with 2 GB of archives pins 4 GB and can get below it, while
    // one with 0.5 GB of archives pins 5.5 GB and cannot.
    st.WatermarkUnreachable = st.PinnedBytes >= st.HighWatermarkBytes;
  }
  if (settings.StoreEmergencyQuota > 0) {
    st.EmergencyBytes = GigabytesToBytes(settings.StoreEmergencyQuota * settings.StoreMaxGB);
    st.OverEmergency = st.Bytes >= st.EmergencyBytes;
  }
  return st;
}

IngestGate EmergencyQuotaGate(const Config& settings, std::function<std::int64_t()> size_source) {
  // A missing size source is turned away here because calling an empty std::function throws.
  if (settings.StoreMaxGB <= 0 || settings.StoreEmergencyQuota <= 0 || !size_source) {
    return [] { return base::Error(); };
  }
  // The limit is fixed when the gate is made. The gate keeps no reference to settings, so changed
  // settings take effect only through a new gate.
  const std::int64_t limit = GigabytesToBytes(settings.StoreEmergencyQuota * settings.StoreMaxGB);
  return [limit, size_source = std::move(size_source)]() -> base::Error {
    return size_source() >= limit ? ErrStoreEmergencyQuota : base::Error();
  };
}

ForcedSnapshots ForceSnapshotsAll(const base::Context& ctx, tcf::Store& store, base::Clock& clock) {
  ForcedSnapshots out;
  if (base::Error err = ctx.Err()) {
    out.Err = err;
    return out;
  }
  // The filter accepts every kind and the callback ignores the last event, so neither age nor kind
  // holds a snapshot back.
  out.Err = ForEachSnapshotCandidate(
      store, [](std::string_view) { return true; },
      [&](std::string_view kind, const tcf::Artifact& artifact, const tcf::Event&) {
        if (CreateSnapshot(ctx, store, kind, artifact.ArtifactID, clock)) ++out.Created;
      });
  return out;
}

base::Result<bool> BlobStoreHasFiles(const blobstore::Store& blobs) {
  if (blobs.Root.empty()) return false;
  auto root_info = platform::Lstat(blobs.Root);
  if (!root_info) {
    if (base::Is(root_info.error(), base::ErrNotExist)) return false;
    return std::unexpected(root_info.error());
  }
  // A root that is itself a regular file counts as holding one; a link or other special node does
  // not.
  if (!root_info->IsDir()) return root_info->IsRegular();
  bool found = false;
  base::Error err = WalkFiles(
      blobs.Root,
      [&](int, const std::string&, const platform::DirEntry& entry) {
        // The walk stops at the first regular file, so a later entry cannot reset found to false.
        found = entry.Kind == platform::NodeKind::kRegular;
        return !found;
      },
      // A folder that vanished during the walk holds nothing.
      [](const base::Error& e) { return base::Is(e, base::ErrNotExist) ? base::Error() : e; });
  if (err) return std::unexpected(err);
  return found;
}

namespace {

// Runs the phases of one sweep. It stores references to its constructor arguments, still_over
// included, so they must outlive the object.
class PressureSweep {
 public:
  PressureSweep(const base::Context& ctx, tcf::Store& store, const blobstore::Store& blobs,
                const std::function<bool()>& still_over, const Config& settings,
                base::Logger& logger, base::Clock& clock)
      : ctx_(ctx),
        store_(store),
        blobs_(blobs),
        still_over_(still_over),
        settings_(settings),
        logger_(logger),
        clock_(clock) {}

  base::Error Run() {
    if (settings_.AttachmentsOnly) {
      auto has_files = BlobStoreHasFiles(blobs_);
      if (!has_files) return has_files.error();
      if (*has_files) {
        TV_TRY_ERR(SweepEvictAttachments(ctx_, store_, blobs_, settings_.AttachmentMinAge,
                                         kPressureEvictReason, "pressure sweep",
                                         /*dry_run=*/false, report_, logger_, clock_));
        TV_TRY_ERR(SweepGCBlobs(ctx_, store_, blobs_, report_, clock_));
        // The context is tested before the size, so a cancellation during the attachment phase is
        // returned as an error even if the store is no longer over.
        TV_TRY_ERR(ctx_.Err());
        if (!StillOver()) return base::Error();
      }
    }
    // -1 skips both snapshots and pruning; any other value, 0 included, goes ahead.
    if (settings_.KeepLastNSnapshots != -1) {
      // Snapshots come before pruning because each prune cuts at the newest snapshot, and a fresh
      // one moves that cut forward.
      TV_TRY_ERR(SweepSnapshots());
      TV_TRY_ERR(ctx_.Err());
      if (StillOver()) TV_TRY_ERR(SweepPrune());
    }
    return base::Error();
  }

  // Non-const so that RunPressureSweep can move the report out once Run has returned.
  GCReport& Report() { return report_; }

 private:
  // A test that is missing, like one that cannot measure, keeps the sweep going.
  bool StillOver() const { return !still_over_ || still_over_(); }

  base::Error SweepSnapshots() {
    ForcedSnapshots forced = ForceSnapshotsAll(ctx_, store_, clock_);
    TV_TRY_ERR(forced.Err);
    // The whole phase adds one entry: 12 snapshots across several kinds still give a single line
    // with an empty artifact id.
    if (forced.Created >= 1) report_.Add({tcf::kKindConversation, "", kGCOpSnapshot, "", 0});
    return base::Error();
  }

  base::Error SweepPrune() {
    for (std::string_view kind : tcf::kAllKinds) {
      auto artifacts = store_.ListArtifacts(kind);
      if (!artifacts) return artifacts.error();
      for (const tcf::Artifact& artifact : *artifacts) {
        // Tested before each artifact, so cancellation takes effect between prunes, and entries
        // already added stay in the report.
        TV_TRY_ERR(ctx_.Err());
        const std::string& id = artifact.ArtifactID;
        auto pruned = PruneArtifact(ctx_, store_, kind, id, base::Time(), logger_, clock_);
        if (!pruned) {
          logger_.Warn("pressure sweep: prune failed",
                       {{"kind", kind}, {"artifact", id}, {"err", pruned.error()}});
          continue;
        }
        // A prune that moved nothing succeeds without leaving an entry.
        if (pruned->Moved >= 1) report_.Add({std::string(kind), id, kGCOpPruneEvents, "", 0});
      }
    }
    return base::Error();
  }

  const base::Context& ctx_;
  tcf::Store& store_;
  const blobstore::Store& blobs_;
  const std::function<bool()>& still_over_;
  const Config& settings_;
  base::Logger& logger_;
  base::Clock& clock_;
  GCReport report_;
};

}  // namespace

GCRunResult RunPressureSweep(const base::Context& ctx, tcf::Store& store,
                             const blobstore::Store& blobs, const std::function<bool()>& still_over,
                             const Config& settings, base::Logger& logger, base::Clock& clock) {
  // The tags must be in place before the sweep starts, because pruning leaves pinned artifacts
  // alone.
  SetPinTags(store, settings.PinTags);
  PressureSweep sweep(ctx, store, blobs, still_over, settings, logger, clock);
  base::Error err = sweep.Run();
  return GCRunResult{std::move(sweep.Report()), std::move(err)};
}

}  // namespace torvelin::retention
