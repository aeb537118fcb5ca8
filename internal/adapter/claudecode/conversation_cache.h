#pragma once
// The conversation encode cache: remembers, per transcript path, how far the file was parsed
// and the parse state there, so that a transcript that grows by appends is re-read only from the
// remembered byte offset. Two small samples (the head and the 256 bytes before the offset)
// detect a rewritten or truncated file, which is then parsed in full.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/quiet_caches.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::adapter::claudecode {

struct ConvEncodeEntry {
  std::mutex Mu;          // held for the whole inspection of the path
  int64_t PrefixLen = 0;  // bytes of the file parsed: the end offset of the last parse
  uint64_t HeadHash = 0;  // FNV-1a 64 of the first min(prefixLen, 4096) bytes
  uint64_t TailHash = 0;  // FNV-1a 64 of the 256 bytes before prefixLen
  ClaudeCanonicalState State;
  // The text turns of State.events[0, TurnsOf) (tcf::ExtractTextTurns, which takes each event on
  // its own): the parse only appends events, so only the turns of new ones are extracted.
  TextTurnList Turns;
  size_t TurnsOf = 0;
  // How many leading turns of Turns agree with the thread they were compared with last
  // (CompareFileTurns). Both lists only grow at their ends while kept: Turns until it is
  // cleared, the thread while it is the same shared list. So the next comparison of that thread
  // starts there instead of at the first turn.
  std::weak_ptr<const TextTurnList> ComparedThread;
  size_t AgreedTurns = 0;
  int64_t Bytes = 0;  // prefixLen at the last accounting: the size charged to the cache
  uint64_t Tick = 0;  // clock value of the last use
  // A later parse went on from PrefixLen over appended rows: a transcript being written, not one
  // read once. Guarded by the cache's mutex, as Bytes and Tick are.
  bool Grew = false;
  // State.Events holds the file's events from EventsBase on, parsed from byte HeldFrom: an entry
  // restored from a saved parse position holds none of the events before it, and serves only
  // InspectTail until a whole parse replaces it.
  size_t EventsBase = 0;
  int64_t HeldFrom = 0;
  // Counts the parses from the file's start (and restores): a store match belongs to one.
  uint64_t Generation = 0;
  // The store's conversation, at the log's event StoreHead, folds to exactly the file's first
  // MatchedEvents events, as the import that made or found it so recorded; "" when unknown. The
  // log's size and modification time then tell a later import that nothing was appended since.
  std::string StoreHead;
  size_t MatchedEvents = 0;
  int64_t LogSize = -1;
  int64_t LogModNano = 0;
  // The file's visible chain (its row graph) was last found to be its first LinearEvents events'
  // text turns exactly, every turn row on it and no fork, with the graph read to LinearGraphEnd
  // (the line feed of the row the parse ended at) and the chain ending at LinearChainEnd; no
  // "last-prompt" row. LinearGraphEnd 0: not known. Rows appended later only extend it while
  // they hang below that end (ExtendLinearGraph), so the chain is not read again for them.
  int64_t LinearGraphEnd = 0;
  size_t LinearEvents = 0;
  std::string LinearChainEnd;
};

// What a restart keeps of a transcript's parse and of its store match (ConvEncodeEntry): where
// the parse stopped, the samples that prove the prefix unchanged, the parse state, and the store
// head the prefix's events fold to.
struct ConvParsePosition {
  std::string Path;
  int64_t PrefixLen = 0;
  uint64_t HeadHash = 0;
  uint64_t TailHash = 0;
  int64_t Events = 0;
  std::string SessionID;
  std::string LastCWD;
  bool HasExplicitThreadStamp = false;
  std::string StoreHead;
  int64_t LogSize = -1;
  int64_t LogModNano = 0;
  // ConvEncodeEntry's linear chain, kept only when it covers every event parsed.
  int64_t LinearGraphEnd = 0;
  std::string LinearChainEnd;

  static constexpr auto Fields() {
    using base::Field;
    using P = ConvParsePosition;
    return std::tuple{Field("path", &P::Path),
                      Field("offset", &P::PrefixLen),
                      Field("head", &P::HeadHash),
                      Field("tail", &P::TailHash),
                      Field("events", &P::Events),
                      Field("session_id", &P::SessionID, base::kOmitEmpty),
                      Field("cwd", &P::LastCWD, base::kOmitEmpty),
                      Field("thread_stamp", &P::HasExplicitThreadStamp, base::kOmitEmpty),
                      Field("store_head", &P::StoreHead),
                      Field("log_size", &P::LogSize),
                      Field("log_mtime", &P::LogModNano),
                      Field("linear_graph_end", &P::LinearGraphEnd, base::kOmitEmpty),
                      Field("linear_chain_end", &P::LinearChainEnd, base::kOmitEmpty)};
  }
};

// Where a transcript's store match stands (ConvEncodeEntry's fields of that name).
struct ConvStoreMatch {
  std::string StoreHead;
  int64_t LogSize = -1;
  int64_t LogModNano = 0;
};

// The events a transcript's parse gave behind its store match.
struct ConvTail {
  ConvStoreMatch Match;
  std::span<const tcf::ConversationEvent> Events;  // the events behind the matched ones
  size_t Total = 0;                                // the file's events, matched ones included
  uint64_t Generation = 0;
};

struct InspectedTranscript {
  std::vector<tcf::ConversationEvent> Events;  // a fresh copy the caller owns
  std::string SessionID;
  std::string LastCWD;
  bool HasExplicitThreadStamp = false;
  bool Complete = false;    // nothing but white space follows the last row parsed
  uint64_t Generation = 0;  // the entry's parse the events belong to (ConvEncodeEntry)
  int64_t End = 0;          // where the parse ended (ConvEncodeEntry::PrefixLen)
  size_t TotalEvents = 0;   // the file's events, those the entry does not hold included
};

// The row graph of a transcript read so far, kept like the entries above: a transcript that grew
// by appends has only its new rows read and added.
struct GraphScanEntry {
  std::mutex Mu;          // held for the whole inspection of the path
  int64_t PrefixLen = 0;  // bytes of whole lines scanned
  uint64_t HeadHash = 0;
  uint64_t TailHash = 0;
  ClaudeGraphScan Scan;
  int64_t Bytes = 0;
  uint64_t Tick = 0;
  bool Wanted = false;  // InspectGraph was asked for it (or WantGraphs named it)
  // A later reading went on from PrefixLen over appended rows: the graph of a transcript being
  // written, not one read once. Reset whenever the graph is scanned from the file's start.
  bool Grew = false;

  // Forgets what was scanned: the next reader scans the file from its start.
  void Forget() {
    Scan = ClaudeGraphScan{};
    PrefixLen = 0;
    Grew = false;
  }
};

// The transcript was rewritten while StreamFile read it: the events handed on are not one
// reading of the file.
inline const base::Error ErrChangedUnderStream =
    base::NewError("claude-code: conversation changed while it was streamed");
inline const base::Error ErrConversationNotRegular =
    base::NewError("claude-code: conversation is not a regular file");

struct InspectedGraph {
  ClaudeVisibleLeaf Leaf;
  bool Complete = false;  // nothing but white space follows the last whole line
  bool Empty = true;      // the file holds no bytes
  int64_t End = 0;        // bytes of whole lines the graph holds
  bool Marked = false;    // a "last-prompt" row names the leaf
};

// Parse positions kept for transcripts whose entries were let go (and saved for a restart). A
// position spares reading the bytes before it: those sparing kLongParsePositionBytes or more are
// kept apart, so that a home of more short transcripts than kKeptParsePositions does not drop a
// long one's position (its next row would read it whole again). Of the short ones the most
// recently used stay; of the long ones those that spare the most.
inline constexpr size_t kKeptParsePositions = 256;
inline constexpr size_t kKeptLongParsePositions = 256;
inline constexpr int64_t kLongParsePositionBytes = 1048576;
struct ConvKeptPositions {
  size_t Short = kKeptParsePositions;
  size_t Long = kKeptLongParsePositions;
  int64_t LongBytes = kLongParsePositionBytes;
};

// The budgets count the file bytes each entry parsed. An entry whose transcript never grew since
// it was read whole (most of a first start's) is held to max_cold_bytes with the others like it;
// all entries together to max_bytes. The entry used last always stays.
class ConvEncodeCache : public QuietCache {
 public:
  ConvEncodeCache(size_t max_entries, int64_t max_bytes, int64_t max_cold_bytes = 0,
                  ConvKeptPositions kept = {})
      : max_entries_(max_entries),
        max_bytes_(max_bytes),
        max_cold_bytes_(max_cold_bytes),
        kept_(kept) {
    RegisterQuietCache(this);
  }
  ~ConvEncodeCache() override { UnregisterQuietCache(this); }
  ConvEncodeCache(const ConvEncodeCache&) = delete;
  ConvEncodeCache& operator=(const ConvEncodeCache&) = delete;

  // Lets go of the entries of transcripts read and not grown since (the cold ones: most of what
  // a first start parsed) that were not used since the last call, whatever the budgets would
  // keep; each keeps its parse position, so that its next rows are read from there, as after a
  // restart, and a reader of its whole list reads the file again. An entry in use stays.
  // The row graphs of such transcripts go the same way (they hold every turn's text): a graph
  // let go is scanned afresh by its next reader, and one that was wanted stays wanted.
  void ReleaseQuiet() override;

  // With visit set, the events are handed to it (under the entry's lock) instead of being copied
  // into the result, whose events then stay empty.
  base::Result<InspectedTranscript> InspectFile(
      const std::string& path,
      const std::function<void(const std::vector<tcf::ConversationEvent>&)>& visit = {});
  // The same handing the text turns of the events to visit (under the entry's lock).
  base::Result<InspectedTranscript> InspectFileTurns(
      const std::string& path, const std::function<void(const TextTurnList&)>& visit);
  // The same comparing the text turns with thread's: compare gets both lists and how many
  // leading turns are known to agree already (0 unless thread is the list compared last and
  // neither list was rebuilt since), and answers how many agree now. thread_head names the store
  // event whose fold thread's turns are: while the file's store match says every event parsed
  // folds to exactly that event, compare gets the thread's own turns as the file's, all agreed,
  // and an entry that does not hold the file's first events is not parsed whole for them.
  base::Result<InspectedTranscript> CompareFileTurns(
      const std::string& path, const std::shared_ptr<const TextTurnList>& thread,
      const std::function<size_t(const TextTurnList& origin, size_t agreed)>& compare,
      const std::string& thread_head = "");
  base::Result<std::vector<tcf::ConversationEvent>> EncodeFile(const std::string& path);
  // Parses the transcript from its start, handing its events to sink a read chunk at a time (moved
  // out: the parse holds one chunk's events at a time, the entry none of them), and leaves the
  // path's entry at the parse's end as one restored from a saved position would be: rows appended
  // later are parsed from there, and a reader of the whole list reads the file again. A failure
  // of sink stops the handing on and is returned, the entry left as it was; so is
  // ErrChangedUnderStream, when the file was changed during the parse other than by rows appended
  // (its samples then differ from the bytes read, or it did not grow).
  // The row graph is built on the way, from the first chunk only unless it is wanted or
  // whole_graph is set (a transcript whose graph is read next).
  base::Result<InspectedTranscript> StreamFile(
      const std::string& path,
      const std::function<base::Error(std::vector<tcf::ConversationEvent>)>& sink,
      bool whole_graph = false);
  // The visible chain of the transcript at path (ParseClaudeVisibleLeaf of its bytes), read from
  // where the last inspection of the same file ended. A malformed graph is an error carrying a
  // ClaudeGraphError; a file that is not a regular file, gone or a link is
  // ErrConversationNotRegular. With visit set, the chain is handed to it (under the entry's lock)
  // instead of being copied into the result, whose leaf then stays empty.
  base::Result<InspectedGraph> InspectGraph(
      const std::string& path, const std::function<void(const ClaudeVisibleLeaf&)>& visit = {});

  // The transcripts whose row graph InspectGraph was asked for (or WantGraphs named), as a
  // restart hands them back to WantGraphs; the parse of a transcript feeds its graph across its
  // read chunks only then (any other from its first chunk only).
  std::vector<std::string> GraphPaths();
  // Marks the paths' graphs as wanted (at most kGraphCacheEntries of them), so that the next
  // parse of each builds its graph on the way.
  void WantGraphs(const std::vector<std::string>& paths);

  // The events parsed behind the path's store match, handed to visit (under the entry's lock);
  // visit is not called when the entry has no match (the caller imports the whole transcript),
  // and a path without one is not even opened. The parse goes on from where the entry stopped,
  // as InspectFile's does.
  base::Result<InspectedTranscript> InspectTail(const std::string& path,
                                                const std::function<void(const ConvTail&)>& visit);
  // Records that the store folds to the first `events` events of the parse of `generation`
  // (InspectTail's, or InspectFile's count of events) at match; a parse from the start since
  // then leaves the entry as it is.
  void RecordStoreMatch(const std::string& path, uint64_t generation, size_t events,
                        ConvStoreMatch match);
  // Records that the file's visible chain, read to graph_end and ending at chain_end, is exactly
  // the text turns of the parse of `generation`, which ended at parse_end with `events` events
  // (ConvEncodeEntry's linear chain); ignored unless the entry still stands there and the graph
  // ends at the line feed of the parse's last row. Once recorded, the path's graph is let go.
  void RecordLinearGraph(const std::string& path, uint64_t generation, int64_t parse_end,
                         size_t events, int64_t graph_end, const std::string& chain_end);
  // Whether the transcript's store match stands at the log as given (its size and modification
  // time) and covers every
  // event parsed, and its visible chain is still exactly its events' text turns: the rows
  // parsed since the chain was last found are read (only they) and must hang below its end as
  // one unforked chain of the same turns. The parse goes on from where the entry stopped first.
  // false when any of it is not so or not known (the caller reads the graph whole).
  base::Result<bool> ExtendLinearGraph(const std::string& path, int64_t log_size,
                                       int64_t log_mod_nano);
  // Whether the transcript's store match stands at the log as given and covers every event
  // parsed, the parse having gone on from where the entry stopped: every row of the file is
  // then in the conversation exactly. false when not so or not known.
  base::Result<bool> MatchesLog(const std::string& path, int64_t log_size, int64_t log_mod_nano);
  // The parse positions of the transcripts whose store match covers every event parsed (an
  // entry's, or one kept when its entry was let go), the most recently used first; and their
  // restoring, for the paths that have no entry yet. A path's next inspection goes on from its
  // position (an entry made from it holds none of the events before it).
  std::vector<ConvParsePosition> ParsePositions();
  void RestoreParsePositions(const std::vector<ConvParsePosition>& positions);

  // For tests: whether the path has an entry, how many entries there are, the file bytes whose
  // events the entries hold, and those whose row graphs the graph entries hold.
  bool HasEntry(const std::string& path);
  size_t EntryCount();
  int64_t HeldBytes();
  int64_t HeldGraphBytes();

 private:
  // InspectFile's steps, the entry handed to use once it holds the file's events.
  // With whole set, an entry that does not hold the file's first events is parsed from the start.
  base::Result<InspectedTranscript> InspectEntry(const std::string& path,
                                                 const std::function<void(ConvEncodeEntry&)>& use,
                                                 bool whole = true);
  // The entry of path, made when missing (from the position kept for it, if any); mu_ not held.
  std::shared_ptr<ConvEncodeEntry> EntryFor(const std::string& path);
  // The entry of path under its lock, and the transcript opened (OpenRegularConversation).
  struct OpenedEntry {
    std::shared_ptr<ConvEncodeEntry> Entry;
    std::unique_lock<std::mutex> Lock;
    int Fd = -1;  // closed with the value
    int64_t Size = 0;
    OpenedEntry() = default;
    OpenedEntry(OpenedEntry&& o) noexcept
        : Entry(std::move(o.Entry)),
          Lock(std::move(o.Lock)),
          Fd(std::exchange(o.Fd, -1)),
          Size(o.Size) {}
    OpenedEntry& operator=(OpenedEntry&&) = delete;
    ~OpenedEntry();
  };
  base::Result<OpenedEntry> OpenEntry(const std::string& path);
  // Charges entry's held bytes to the budgets and lets the least recently used entries over them
  // go (keeping their positions); called with mu_ held and entry's own lock.
  void AccountEntryLocked(const std::string& path, const std::shared_ptr<ConvEncodeEntry>& entry);
  // Whether path's entry (or the position kept for it) holds a linear chain (chain) or a store
  // match: without one the questions about them are answered without opening the file.
  bool Remembers(const std::string& path, bool chain);
  // The graph entry of path, made when missing.
  std::shared_ptr<GraphScanEntry> GraphEntry(const std::string& path);
  // The same for a parse, which does not make it wanted; *wanted tells whether it is.
  std::shared_ptr<GraphScanEntry> ParseGraphEntry(const std::string& path, bool* wanted);
  // Charges entry's bytes to the graph budget and evicts the least recently used graphs over it;
  // called with mu_ held.
  void AccountGraphLocked(const std::string& path, const std::shared_ptr<GraphScanEntry>& entry);
  // An entry made from a kept position; called with mu_ held on an entry nobody else holds.
  static void EntryAtPosition(const ConvParsePosition& pos, uint64_t generation,
                              ConvEncodeEntry& e);
  // Keeps the position of an entry being let go (with its store match when that covers every
  // event parsed; a match recorded later for the same parse still reaches it); mu_ held.
  void KeepPositionLocked(const std::string& path, ConvEncodeEntry& e);
  void PutPositionLocked(ConvParsePosition pos, uint64_t generation);
  struct KeptPosition {
    ConvParsePosition Position;
    uint64_t Tick = 0;
    uint64_t Generation = 0;  // the let-go entry's
  };
  // Calls at_entry with path's entry under its own lock (taken after the cache's is let go), or,
  // for a path whose entry was let go, at_kept with the position kept for it under the cache's
  // lock; gives what the one called gives (R() when the path has neither).
  template <typename R, typename AtEntry, typename AtKept>
  R WithEntryOrKept(const std::string& path, AtEntry at_entry, AtKept at_kept);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ConvEncodeEntry>> m_;
  std::map<std::string, KeptPosition> positions_;  // paths without an entry
  std::map<std::string, std::shared_ptr<GraphScanEntry>> graphs_;
  std::set<std::string> wanted_;  // graphs wanted that have no entry yet
  int64_t graph_bytes_ = 0;
  const size_t max_entries_;
  const int64_t max_bytes_;
  const int64_t max_cold_bytes_;  // 0: no budget of its own
  const ConvKeptPositions kept_;
  int64_t total_bytes_ = 0;
  uint64_t clock_ = 0;
  uint64_t quiet_since_ = 0;  // clock_ at the last ReleaseQuiet
};

inline constexpr size_t kConvCacheEntries = 32;
inline constexpr int64_t kConvCacheBytes = 134217728;
inline constexpr int64_t kConvCacheColdBytes = 8388608;
// Entries used within this many of the cache's last uses are never evicted for the cold budget.
inline constexpr uint64_t kColdKeptUses = 8;
// The graphs hold every turn's text: few of them, for the transcripts being appended to.
inline constexpr size_t kGraphCacheEntries = 4;
inline constexpr int64_t kGraphCacheBytes = 67108864;

// Reads length bytes at offset; bytes past the end of the file read as zero.
base::Result<std::string> ReadConvSampleAt(int fd, int64_t offset, int64_t length);

}  // namespace torvelin::adapter::claudecode
