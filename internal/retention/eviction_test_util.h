#pragma once
// Conversation fixtures for the retention tests: a real store, a fake clock forty days after the
// fixture's event times, and helpers that append conversation payloads on main.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/blobstore/blob_store.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::retention::testutil {

using namespace std::chrono_literals;
using tcf::testutil::TestTime;

// Content hashes: 64 copies of one hexadecimal digit.
inline std::string H(char c) { return std::string(64, c); }

inline tcf::Attachment Att(char c, std::int64_t bytes) {
  tcf::Attachment a;
  a.Kind = "image";
  a.MimeType = "image/png";
  a.ContentHash = H(c);
  a.Bytes = bytes;
  a.Filename = std::string(1, c) + ".png";
  return a;
}

inline tcf::ConversationEvent Turn(std::string text, base::Time ts) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Timestamp = ts;
  e.Role = "user";
  e.Content = {tcf::ContentBlock{"text", std::move(text), ""}};
  return e;
}

class ConversationFixture : public tcf::testutil::StoreFixture {
 protected:
  // Forty days after the events' TestTime(n) stamps: with a 30-day minimum age those are old.
  base::FakeClock clock_{TestTime(0).Add(40 * 24h)};

  base::Time Recent() { return clock_.Now().Add(-24h); }

  std::string NewConversation(std::vector<std::string> tags = {}, std::string source = "") {
    tcf::Artifact a = tcf::testutil::NewRecord(tcf::kKindConversation);
    a.Tags = std::move(tags);
    a.SourcePath = std::move(source);
    base::Error err = GetStore().WriteArtifact(a);
    EXPECT_FALSE(err) << err.Message();
    return a.ArtifactID;
  }

  std::string MainHead(std::string_view kind, std::string_view id) {
    tcf::Artifact r = Record(kind, id);
    auto it = r.BranchHeads.find("main");
    return it != r.BranchHeads.end() && !it->second.empty() ? it->second : r.HeadEventHash;
  }

  // Appends an event on main carrying raw payload bytes; returns its hash.
  std::string AppendRaw(std::string_view kind, std::string_view id, std::string_view type,
                        std::string payload, base::Time ts) {
    tcf::Event ev = tcf::testutil::NewEvent(id, type, MainHead(kind, id));
    ev.Timestamp = ts;
    ev.Payload = base::RawJSON{std::move(payload)};
    return Append(kind, ev);
  }

  // Appends a conversation payload on main; returns the event's hash.
  std::string AppendConv(std::string_view id, std::string_view type, std::string format,
                         std::vector<tcf::ConversationEvent> turns,
                         std::vector<tcf::Attachment> atts, base::Time ts) {
    tcf::ConversationPayload p{std::move(format), "", std::move(turns), std::move(atts)};
    auto raw = tcf::EncodePayload(p);
    EXPECT_TRUE(raw.has_value());
    return AppendRaw(tcf::kKindConversation, id, type, raw ? raw->Bytes : "", ts);
  }

  std::string AppendRedaction(std::string_view id, base::Time ts) {
    tcf::Event ev =
        tcf::testutil::NewEvent(id, tcf::kEventTypeRedaction, MainHead(tcf::kKindConversation, id));
    ev.Timestamp = ts;
    return Append(tcf::kKindConversation, ev);
  }

  tcf::ConversationPayload Fold(std::string_view id) {
    auto head = MaterializedConversationHeadFromStore(GetStore(), id);
    EXPECT_TRUE(head.has_value()) << (head ? "" : head.error().Message());
    return head ? head->Payload : tcf::ConversationPayload{};
  }

  static std::string Encode(const tcf::ConversationPayload& p) {
    auto raw = tcf::EncodePayload(p);
    EXPECT_TRUE(raw.has_value());
    return raw ? raw->Bytes : "";
  }

  blobstore::Store Blobs() { return blobstore::Store{GetStore().BlobsDir()}; }
};

}  // namespace torvelin::retention::testutil
