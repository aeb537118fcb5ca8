#include "internal/tcf/conversation/conversation_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using base::RawJSON;
using testutil::NewEvent;

using testutil::Delta;
using testutil::Full;

// The user texts of a payload, in order.
std::vector<std::string> Texts(const ConversationPayload& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Events) out.push_back(e.Content.empty() ? "" : e.Content[0].Text);
  return out;
}

ConversationPayload FullPayload(const std::vector<std::string>& texts) {
  ConversationPayload p;
  EXPECT_FALSE(base::DecodeJson(Full(texts), &p));
  return p;
}

class ConversationStore : public testutil::StoreFixture {
 protected:
  // Appends an event of type with the given payload JSON on branch; returns its hash.
  std::string Add(const std::string& id, const std::string& type, const std::string& payload,
                  const std::string& parent, const std::string& branch = "") {
    Event ev = NewEvent(id, type, parent, branch, ++seq_);
    ev.Payload = RawJSON{payload};
    last_id_ = ev.EventID;
    return Append(kKindConversation, ev);
  }

  std::string NewConversation() { return MakeArtifact(kKindConversation); }

  ConversationHead Head(const std::string& id) {
    auto got = MaterializedConversationHeadFromStore(GetStore(), id);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
    return got ? *got : ConversationHead{};
  }

  // Makes every further read of the log fail: a hit is then the only way to an answer.
  // The record file is written first: its reader can no longer bring it up to the log either.
  void SpoilLog(const std::string& id) {
    ASSERT_FALSE(GetStore().FlushRecords());
    std::string data = torvelin::testing::ReadFileOrDie(LogPath(kKindConversation, id));
    torvelin::testing::WriteFileOrDie(LogPath(kKindConversation, id), data + "not an event\n");
  }

  int seq_ = 0;
  std::string last_id_;
};

TEST_F(ConversationStore, FoldsMainBranchFromTheTailWindow) {
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"old"}), "");
  h = Add(id, "update", Full({"a"}), h);
  const std::string main_head = Add(id, "update", Delta({"b"}), h);
  // A newer branch with its own full state is not part of main's window.
  std::string f = Add(id, "fork", "null", main_head, "side");
  Add(id, "update", Full({"side"}), f, "side");

  auto window = ConversationMaterializationWindow(GetStore(), id);
  ASSERT_TRUE(window.has_value()) << window.error().Message();
  EXPECT_TRUE(window->Complete);
  ASSERT_EQ(window->Events.size(), 2u);  // the full state "a" and the delta
  EXPECT_EQ(window->Events.back().Hash, main_head);

  ConversationHead head = Head(id);
  ASSERT_TRUE(head.Found);
  EXPECT_EQ(Texts(head.Payload), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(head.Head.Hash, main_head);

  auto payload_only = MaterializedConversationPayloadFromStore(GetStore(), id);
  ASSERT_TRUE(payload_only.has_value());
  EXPECT_EQ(Texts(payload_only->Payload), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConversationStore, WindowEndsAtRedactionAndPassesEmptySnapshots) {
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"a"}), "");
  h = Add(id, "redaction", "null", h);
  h = Add(id, "update", Delta({"b"}), h);
  h = Add(id, "snapshot", "null", h);
  h = Add(id, "update", Delta({"c"}), h);

  auto window = ConversationMaterializationWindow(GetStore(), id);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->Complete);
  ASSERT_EQ(window->Events.size(), 4u);
  EXPECT_EQ(window->Events.front().Type, "redaction");
  ConversationHead head = Head(id);
  ASSERT_TRUE(head.Found);
  EXPECT_EQ(head.Payload.Format, kFormatConversationV1);
  EXPECT_EQ(Texts(head.Payload), (std::vector<std::string>{"b", "c"}));

  // An update without a payload does not end the window either: it reaches back to the full
  // state before it.
  const std::string other = NewConversation();
  h = Add(other, "create", Full({"a"}), "");
  Add(other, "update", "null", h);
  window = ConversationMaterializationWindow(GetStore(), other);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->Complete);
  ASSERT_EQ(window->Events.size(), 2u);
  EXPECT_EQ(window->Events.front().Type, "create");
}

TEST_F(ConversationStore, WindowFoldEqualsTheFoldOfTheWholeMainBranch) {
  // The store folds the payloads its window walk decoded; the pure fold of every main-branch
  // event must give the same state and head, null payloads and side branches included.
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"old"}), "");
  h = Add(id, "update", Full({"a"}), h);
  h = Add(id, "update", "null", h);  // an opaque, empty state
  h = Add(id, "update", Delta({"b"}), h);
  std::string f = Add(id, "fork", "null", h, "side");
  Add(id, "update", Delta({"side"}), f, "side");
  h = Add(id, "snapshot", "null", h);
  const std::string main_head = Add(
      id, "resolution",
      Delta({"c"}, R"("attachments":[{"kind":"image","mimeType":"image/png","contentHash":"h1",)"
                   R"("bytes":3}],)"),
      h);

  auto all = GetStore().ReadEvents(kKindConversation, id);
  ASSERT_TRUE(all.has_value());
  std::vector<Event> main;
  for (const Event& e : *all) {
    if (IsMainBranchEvent(e)) main.push_back(e);
  }
  auto want = MaterializedConversationPayload(main);
  ASSERT_TRUE(want.has_value() && want->Found);
  ConversationHead head = Head(id);
  ASSERT_TRUE(head.Found);
  EXPECT_EQ(*EncodePayload(head.Payload), *EncodePayload(want->Payload));
  EXPECT_EQ(Texts(head.Payload), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(head.Payload.Attachments.size(), 1u);
  EXPECT_EQ(head.Head.Hash, main_head);
}

TEST_F(ConversationStore, DeltasOnlyFallBackToCompactedHistory) {
  const std::string id = NewConversation();
  // The full state was moved into the compacted archive.
  Event first = NewEvent(id, "create", "", "", 1);
  first.Payload = RawJSON{Full({"archived"})};
  first.Hash = testutil::HashOf(first);
  auto line = MarshalEvent(first);
  ASSERT_TRUE(line.has_value());
  const std::string dir = Path("events/.compacted/conversations");
  ASSERT_EQ(torvelin::testing::RunCommand("mkdir -p -m 0700 '" + dir + "'"), 0);
  torvelin::testing::WriteFileOrDie(dir + "/lines", *line + "\n");
  ASSERT_EQ(torvelin::testing::RunCommand("gzip -c '" + dir + "/lines' > '" +
                                          Path(CompactedRel(kKindConversation, id)) + "' && rm '" +
                                          dir + "/lines'"),
            0);
  ASSERT_EQ(chmod(Path(CompactedRel(kKindConversation, id)).c_str(), 0600), 0);

  // Without an active log the conversation folds to nothing, archive or not.
  EXPECT_FALSE(Head(id).Found);

  Artifact rec = Record(kKindConversation, id);
  rec.HeadEventHash = first.Hash;
  ASSERT_FALSE(GetStore().WriteArtifact(rec));
  seq_ = 1;
  std::string h = Add(id, "update", Delta({"b"}), first.Hash);
  Add(id, "update", Delta({"c"}), h);

  auto window = ConversationMaterializationWindow(GetStore(), id);
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(window->Complete);
  ConversationHead head = Head(id);
  ASSERT_TRUE(head.Found);
  EXPECT_EQ(Texts(head.Payload), (std::vector<std::string>{"archived", "b", "c"}));
}

TEST_F(ConversationStore, WindowErrors) {
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"a"}), "");
  Event bad = NewEvent(id, "update", h, "", 50);
  bad.Payload = RawJSON{R"({"format":["x"]})"};
  ASSERT_FALSE(GetStore().AppendEvent(kKindConversation, bad));

  auto got = MaterializedConversationHeadFromStore(GetStore(), id);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind(
                "tcf: decode conversation payload (event " + bad.EventID + "): ", 0),
            0u)
      << got.error().Message();

  SpoilLog(id);
  got = MaterializedConversationHeadFromStore(GetStore(), id);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("tcf: parse conversation event window: ", 0), 0u)
      << got.error().Message();

  // No log at all is no error.
  auto none = ConversationMaterializationWindow(GetStore(), NewConversation());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Complete);
  EXPECT_TRUE(none->Events.empty());
}

TEST_F(ConversationStore, CacheHitReadsNoLogAndMissesAfterAppend) {
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"a"}), "");
  ASSERT_TRUE(Head(id).Found);  // stores the fold

  // The log can no longer be read, but the record's head is unchanged: answered from the cache.
  const std::string log = torvelin::testing::ReadFileOrDie(LogPath(kKindConversation, id));
  SpoilLog(id);
  ConversationHead hit = Head(id);
  ASSERT_TRUE(hit.Found);
  EXPECT_EQ(Texts(hit.Payload), (std::vector<std::string>{"a"}));
  EXPECT_EQ(hit.Head.Hash, h);

  // The caller's copy is its own.
  hit.Payload.Events.clear();
  EXPECT_EQ(Texts(Head(id).Payload), (std::vector<std::string>{"a"}));

  // An append moves the record's head: the next read folds again.
  torvelin::testing::WriteFileOrDie(LogPath(kKindConversation, id), log);
  h = Add(id, "update", Delta({"b"}), h);
  ConversationHead refolded = Head(id);
  EXPECT_EQ(Texts(refolded.Payload), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(refolded.Head.Hash, h);
}

// A cached fold of an older head is brought up to date from the deltas after it: the full state
// it was folded from is not read again, nor is the cached head's own line (a full state there
// may be many megabytes). Anything the deltas cannot carry folds from the log.
TEST_F(ConversationStore, CachedFoldIsExtendedByTheDeltasAfterIt) {
  struct Case {
    const char* Name;
    std::function<std::string(const std::string& id, std::string h)> After;  // returns the head
    // The fold. The create line (the cached head) no longer parses when it is read: an "a"
    // shows that the cached fold was extended without reading that line.
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"deltas and a side branch",
       [&](const std::string& id, std::string h) {
         h = Add(id, "update", Delta({"b"}), h);
         Add(id, "fork", "null", h, "side");
         return Add(id, "update", Delta({"c"}), h);
       },
       {"a", "b", "c"}},
      {"a newer full state",
       [&](const std::string& id, std::string h) {
         h = Add(id, "update", Delta({"b"}), h);
         return Add(id, "update", Full({"x"}), h);
       },
       {"x"}},
      {"a redaction",
       [&](const std::string& id, std::string h) {
         h = Add(id, "redaction", "null", h);
         return Add(id, "update", Delta({"d"}), h);
       },
       {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = NewConversation();
    std::string h = Add(id, "create", Full({"a"}), "");
    ASSERT_TRUE(Head(id).Found);  // caches the fold at the create
    const std::string head = c.After(id, h);
    // The full state under the cached fold no longer parses: a fold from the log, or a walk
    // that reads the cached head's line, fails on it.
    ASSERT_FALSE(GetStore().FlushRecords());
    std::string data = torvelin::testing::ReadFileOrDie(LogPath(kKindConversation, id));
    const auto at = data.find("\"text\":\"a\"");
    ASSERT_NE(at, std::string::npos);
    data.replace(at, 10, "\"text\":\"a");
    torvelin::testing::WriteFileOrDie(LogPath(kKindConversation, id), data);

    ConversationHead got = Head(id);
    EXPECT_EQ(Texts(got.Payload), c.Want);
    EXPECT_EQ(got.Head.Hash, head);
    EXPECT_EQ(Texts(Head(id).Payload), c.Want);  // and the extended fold is cached in turn
  }
}

// A delta appended after a fold nobody else holds extends that very fold, so the turns kept
// beside it (SharedTextTurns) grow by the delta's turns alone; a fold still held elsewhere is
// left as that holder saw it.
TEST_F(ConversationStore, ExtendedFoldKeepsItsIdentityAndItsTurns) {
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"a"}), "");
  auto shared = SharedMaterializedConversationHeadFromStore(GetStore(), id);
  ASSERT_TRUE(shared.has_value() && shared->Found);
  const std::weak_ptr<const ConversationPayload> fold = shared->Payload;
  EXPECT_EQ(SharedTextTurns(shared->Payload)->size(), 1u);
  shared = SharedConversationHead{};

  h = Add(id, "update", Delta({"b"}), h);
  shared = SharedMaterializedConversationHeadFromStore(GetStore(), id);
  ASSERT_TRUE(shared.has_value() && shared->Found);
  EXPECT_EQ(fold.lock(), shared->Payload);
  EXPECT_EQ(*SharedTextTurns(shared->Payload), ExtractTextTurns(shared->Payload->Events));
  EXPECT_EQ(Texts(*shared->Payload), (std::vector<std::string>{"a", "b"}));

  // Held by a reader: the next delta folds into a new fold, the reader's stays as it was.
  const auto reader = shared->Payload;
  Add(id, "update", Delta({"c"}), h);
  auto later = SharedMaterializedConversationHeadFromStore(GetStore(), id);
  ASSERT_TRUE(later.has_value() && later->Found);
  EXPECT_NE(later->Payload.get(), reader.get());
  EXPECT_EQ(Texts(*reader), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Texts(*later->Payload), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*SharedTextTurns(later->Payload), ExtractTextTurns(later->Payload->Events));
}

TEST_F(ConversationStore, CacheKeepsTheEightMostRecentlyUsed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    ids.push_back(NewConversation());
    Add(ids.back(), "create", Full({"c" + std::to_string(i)}), "");
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Head(ids[i]).Found);
  ASSERT_TRUE(Head(ids[0]).Found);  // a hit: ids[1] is now the least recently used
  ASSERT_TRUE(Head(ids[8]).Found);  // the ninth store evicts it

  for (const auto& id : ids) SpoilLog(id);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    auto got = MaterializedConversationHeadFromStore(GetStore(), ids[i]);
    EXPECT_EQ(got.has_value(), i != 1);
  }
}

TEST_F(ConversationStore, FoldsReadOnceShareTheColdBudget) {
  // Six folds of 3/8 of the cold budget each, read once, overflow it: the least recently used go,
  // but never those of the last four lookups. A conversation whose fold was brought up to a
  // later head is a live one and stays.
  const std::string big(static_cast<size_t>(kColdFoldCacheBytes * 3 / 8), 'x');
  const std::string live = NewConversation();
  std::string h = Add(live, "create", Full({big}), "");
  ASSERT_TRUE(Head(live).Found);
  Add(live, "update", Delta({"more"}), h);
  ASSERT_TRUE(Head(live).Found);  // extended from the cached fold
  std::vector<std::string> once;
  for (int i = 0; i < 6; ++i) {
    once.push_back(NewConversation());
    Add(once.back(), "create", Full({big}), "");
    ASSERT_TRUE(Head(once.back()).Found);
  }

  SpoilLog(live);
  for (const auto& id : once) SpoilLog(id);
  EXPECT_TRUE(MaterializedConversationHeadFromStore(GetStore(), live).has_value());
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(MaterializedConversationHeadFromStore(GetStore(), once[i]).has_value(), i >= 2);
  }
}

TEST_F(ConversationStore, QuietFoldsReadOnceGoWithNoExemption) {
  // Four folds of 3/8 of the cold budget, read once: all stay while they are the last four
  // lookups. Once quiet (not used since the previous release) they go, the last stored among
  // them; a fold read since and a live one stay. One let go is folded from the log when read.
  const std::string big(static_cast<size_t>(kColdFoldCacheBytes * 3 / 8), 'x');
  const std::string live = NewConversation();
  std::string h = Add(live, "create", Full({big}), "");
  ASSERT_TRUE(Head(live).Found);
  Add(live, "update", Delta({"more"}), h);
  ASSERT_TRUE(Head(live).Found);
  std::vector<std::string> once;
  for (int i = 0; i < 4; ++i) {
    once.push_back(NewConversation());
    Add(once.back(), "create", Full({big, std::to_string(i)}), "");
    ASSERT_TRUE(Head(once.back()).Found);
  }
  ReleaseQuietConversationFolds(GetStore());  // all used since the start: nothing goes
  ASSERT_TRUE(Head(once[0]).Found);           // read again: not quiet
  ReleaseQuietConversationFolds(GetStore());  // once[1..3] quiet: they go

  auto cached = [&](const std::string& id) {
    auto got = CachedConversationHeadFromStore(GetStore(), id);
    EXPECT_TRUE(got.has_value());
    return got && got->Found;
  };
  EXPECT_TRUE(cached(live));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cached(once[i]), i == 0);
  }
  ConversationHead again = Head(once[3]);
  ASSERT_TRUE(again.Found);
  EXPECT_EQ(Texts(again.Payload), (std::vector<std::string>{big, "3"}));
  EXPECT_TRUE(cached(once[3]));
}

TEST_F(ConversationStore, ALongFoldGoesOnceItsWritesAreDone) {
  // A fold longer than the cold budget goes when released; a shorter one stays. Folded again, the
  // long one is a live conversation's: quiet, it stays (the release after its next writes lets it
  // go).
  const std::string big(static_cast<size_t>(kColdFoldCacheBytes * 5 / 4), 'x');
  const std::string long_conv = NewConversation();
  Add(long_conv, "create", Full({big}), "");
  const std::string short_conv = NewConversation();
  Add(short_conv, "create", Full({"short"}), "");
  for (const auto& id : {long_conv, short_conv}) ASSERT_TRUE(Head(id).Found);
  ReleaseLongConversationFold(GetStore(), long_conv);
  ReleaseLongConversationFold(GetStore(), short_conv);
  auto cached = [&](const std::string& id) {
    auto got = CachedConversationHeadFromStore(GetStore(), id);
    EXPECT_TRUE(got.has_value());
    return got && got->Found;
  };
  EXPECT_FALSE(cached(long_conv));
  EXPECT_TRUE(cached(short_conv));

  ASSERT_TRUE(Head(long_conv).Found);
  ReleaseQuietConversationFolds(GetStore());
  ReleaseQuietConversationFolds(GetStore());
  EXPECT_TRUE(cached(long_conv));
}

TEST_F(ConversationStore, DeltasAfterAKnownEventAreReadWithoutItsLine) {
  // A long full state known by its hash, then what came after it: the deltas (on main, another
  // branch's event between them) are found from the log's end, and the state's line is never
  // read; anything but deltas since it is not found, for the caller to fold.
  const std::string big(static_cast<size_t>(4) << 20, 'x');
  struct Case {
    const char* Name;
    std::function<void(const std::string& id, std::string& head)> After;
    bool Found;
    std::vector<std::string> Texts;  // the deltas' texts, oldest first
  };
  auto delta = [&](const std::string& text) {
    return [this, text](const std::string& id, std::string& head) {
      head = Add(id, "update", Delta({text}), head);
    };
  };
  const Case cases[] = {
      {"nothing since", [](const std::string&, std::string&) {}, true, {}},
      {"deltas, a branch between them",
       [&](const std::string& id, std::string& head) {
         delta("b")(id, head);
         const std::string side = Add(id, "fork", "null", head, "side");
         Add(id, "update", Delta({"side"}), side, "side");
         head = Add(id, "update", Delta({"c"}), head);
       },
       true,
       {"b", "c"}},
      {"a full state since",
       [&](const std::string& id, std::string& head) {
         delta("b")(id, head);
         head = Add(id, "update", Full({"b"}), head);
       },
       false,
       {}},
      {"a redaction since",
       [&](const std::string& id, std::string& head) {
         head = Add(id, "redaction", "null", head);
         delta("b")(id, head);
       },
       false,
       {}},
      {"a branch is the newest",
       [&](const std::string& id, std::string& head) {
         delta("b")(id, head);
         Add(id, "fork", "null", head, "side");
       },
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = NewConversation();
    const std::string known = Add(id, "create", Full({big}), "");
    std::string head = known;
    c.After(id, head);
    const int64_t before = torvelin::testing::ProcessBytesRead();
    auto got = ConversationDeltasAfter(GetStore(), id, known);
    EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, int64_t{1} << 20);
    ASSERT_EQ(got.has_value(), c.Found);
    if (!got) continue;
    EXPECT_EQ(got->Head.Hash, head);
    std::vector<std::string> texts;
    for (const auto& d : got->Deltas) {
      EXPECT_EQ(d.Format, kFormatConversationDeltaV1);
      for (const auto& t : Texts(d)) texts.push_back(t);
    }
    EXPECT_EQ(texts, c.Texts);
    // What a whole fold gives is the known state with exactly these behind it.
    std::vector<std::string> want{big};
    want.insert(want.end(), c.Texts.begin(), c.Texts.end());
    EXPECT_EQ(Texts(Head(id).Payload), want);
  }
  // An event the log does not hold is not found either.
  const std::string id = NewConversation();
  std::string head = Add(id, "create", Full({"a"}), "");
  Add(id, "update", Delta({"b"}), head);
  EXPECT_FALSE(ConversationDeltasAfter(GetStore(), id, std::string(64, '0')).has_value());
}

TEST_F(ConversationStore, PrimingAcceptsOnlyAFullStateAtTheLogsHead) {
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"a"}), "");
  const std::string head_event = last_id_;
  // The primed state differs from the log's, so that a read shows where its answer came from.
  const ConversationPayload primed = FullPayload({"primed"});
  ConversationPayload delta = primed;
  delta.Format = kFormatConversationDeltaV1;

  struct Case {
    const char* Name;
    std::function<void()> Prime;
    bool Cached;
  };
  const std::vector<Case> cases = {
      {"delta", [&] { PrimeMaterializedConversation(GetStore(), id, delta); }, false},
      {"empty id", [&] { PrimeMaterializedConversation(GetStore(), "", primed); }, false},
      {"other head event",
       [&] { PrimeMaterializedConversationAtHeadEvent(GetStore(), id, NewID(), primed); }, false},
      {"empty head event",
       [&] { PrimeMaterializedConversationAtHeadEvent(GetStore(), id, "", primed); }, false},
      {"head event",
       [&] { PrimeMaterializedConversationAtHeadEvent(GetStore(), id, head_event, primed); }, true},
      {"plain", [&] { PrimeMaterializedConversation(GetStore(), id, primed); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    store_ = std::make_unique<Store>(root_);  // a fresh, empty cache over the same files
    c.Prime();
    auto got = ValidatedCachedMaterializedConversationPayload(GetStore(), id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Found, c.Cached);
    EXPECT_EQ(Texts(Head(id).Payload), (std::vector<std::string>{c.Cached ? "primed" : "a"}));
  }

  // A baseline at the log's end is the head through its aligned head.
  Event baseline = NewEvent(id, "baseline", h, "", 90);
  baseline.Payload = RawJSON{Full({"aligned"})};
  baseline.AlignedHead = std::string(64, 'a');
  baseline.AlignedEventID = NewID();
  ASSERT_FALSE(GetStore().AdoptBaseline(kKindConversation, baseline));
  ASSERT_EQ(Record(kKindConversation, id).HeadEventHash, baseline.AlignedHead);
  PrimeMaterializedConversation(GetStore(), id, primed);
  auto got = ValidatedCachedMaterializedConversationPayload(GetStore(), id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Found);
}

// A head whose own payload is longer than the store keeps in memory (a full state, or a delta of
// one long row) is cached without it, carrying the fold instead: every reader of the head still
// gets the state, and the payload's stored length. A short head (a short delta after a long
// state) keeps its payload.
TEST_F(ConversationStore, LongHeadCarriesItsFold) {
  const std::string big(Store::kLastEventPayloadMemoBytes + 100, 'b');
  struct Case {
    const char* Name;
    bool Prime;      // cached by a prime instead of a fold from the log
    bool Delta;      // a short delta after the state
    bool LongDelta;  // a short state, then a long delta
    bool Lean;       // the head is kept without its payload
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"folded", false, false, false, true, {big}},
      {"primed", true, false, false, true, {big}},
      {"delta after it", false, true, false, false, {big, "c"}},
      {"long delta", false, false, true, true, {"a", big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    store_ = std::make_unique<Store>(root_);
    const std::string id = NewConversation();
    std::string h = Add(id, "create", Full({c.LongDelta ? "a" : big}), "");
    if (c.LongDelta) {
      ASSERT_TRUE(Head(id).Found);
      h = Add(id, "update", Delta({big}), h);
    }
    if (c.Delta) {
      ASSERT_TRUE(Head(id).Found);
      h = Add(id, "update", Delta({"c"}), h);
    }
    if (c.Prime) PrimeMaterializedConversation(GetStore(), id, FullPayload({big}));
    auto last = GetStore().LastEvent(kKindConversation, id);
    ASSERT_TRUE(last.has_value() && last->Found);

    auto shared = SharedMaterializedConversationHeadFromStore(GetStore(), id);
    ASSERT_TRUE(shared.has_value()) << shared.error().Message();
    ASSERT_TRUE(shared->Found);
    EXPECT_EQ(shared->Head->Hash, h);
    EXPECT_EQ(shared->HeadPayloadBytes,
              static_cast<std::int64_t>(last->Header.Payload.Bytes.size()));
    EXPECT_EQ(shared->Head->Payload.empty(), c.Lean);
    if (c.Lean) {
      EXPECT_LT(shared->Head->Payload.Bytes.capacity(), 1024u);  // let go, not only emptied
    }
    EXPECT_EQ(Texts(*shared->Payload), c.Want);
    auto decoded = DecodeConversationPayload(*shared->Head);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    if (c.Lean) {
      EXPECT_EQ(Texts(*decoded), c.Want);  // the state the head leads to
    }
    if (c.Prime) {
      auto validated = ValidatedCachedMaterializedConversationPayload(GetStore(), id);
      ASSERT_TRUE(validated.has_value()) << validated.error().Message();
      EXPECT_TRUE(validated->Found);
    }

    // A delta after a lean head extends the cached fold.
    h = Add(id, "update", Delta({"d"}), h);
    std::vector<std::string> more = c.Want;
    more.push_back("d");
    ConversationHead extended = Head(id);
    EXPECT_EQ(extended.Head.Hash, h);
    EXPECT_EQ(Texts(extended.Payload), more);
  }
}

TEST_F(ConversationStore, ValidatedReadChecksTheHeadLine) {
  const std::string id = NewConversation();
  std::string h = Add(id, "create", Full({"a"}), "");

  auto got = ValidatedCachedMaterializedConversationPayload(GetStore(), id);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Found);  // nothing cached yet; it never folds

  ASSERT_TRUE(Head(id).Found);
  got = ValidatedCachedMaterializedConversationPayload(GetStore(), id);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->Found);
  EXPECT_EQ(Texts(got->Payload), (std::vector<std::string>{"a"}));

  // The last line changed under its stored hash.
  const std::string path = LogPath(kKindConversation, id);
  std::string data = torvelin::testing::ReadFileOrDie(path);
  const size_t at = data.rfind("\"text\":\"a\"");
  ASSERT_NE(at, std::string::npos);
  data.replace(at, 10, "\"text\":\"z\"");
  torvelin::testing::WriteFileOrDie(path, data);
  auto last = GetStore().LastEvent(kKindConversation, id);
  ASSERT_TRUE(last.has_value() && last->Found);
  const std::string recomputed = testutil::HashOf(last->Header);
  got = ValidatedCachedMaterializedConversationPayload(GetStore(), id);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "tcf: cached conversation head " + last_id_ + " hash \"" + h +
                                       "\" does not match recomputed \"" + recomputed + "\"");

  // A record that cannot be read is an error.
  got = ValidatedCachedMaterializedConversationPayload(GetStore(), NewID());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist)) << got.error().Message();
}

}  // namespace
}  // namespace torvelin::tcf
