#include "internal/tcf/conversation/conversation_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/tcf/conversation/conversation_fold.h"

namespace torvelin::tcf {
namespace {

// The bytes of [from, end) read chunk by chunk; Peek and Get give -1 at the end or after a read
// failure (err_ tells which).
class ChunkedText {
 public:
  ChunkedText(const ReadBytesAt& read, std::int64_t from, std::int64_t end, std::size_t chunk)
      : read_(read), next_(from), end_(end), chunk_(std::max<std::size_t>(chunk, 1)) {}

  int Peek() {
    if (at_ == buf_.size() && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[at_]);
  }
  int Get() {
    const int c = Peek();
    if (c >= 0) ++at_;
    return c;
  }
  // The next byte that is not white space, not taken.
  int PeekToken() {
    for (;;) {
      const int c = Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++at_;
    }
  }
  // The offset of the next byte.
  std::int64_t Offset() const {
    return next_ - static_cast<std::int64_t>(buf_.size()) + static_cast<std::int64_t>(at_);
  }
  std::size_t BufferBytes() const { return buf_.capacity(); }
  const base::Error& Err() const { return err_; }

 private:
  bool Fill() {
    if (err_ || next_ >= end_) return false;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(end_ - next_, static_cast<std::int64_t>(chunk_)));
    buf_.resize(want);
    auto got = read_(next_, buf_.data(), want);
    if (!got || *got == 0) {
      err_ = got ? base::Errorf("tcf: conversation state ends early at {}", next_) : got.error();
      buf_.clear();
      at_ = 0;
      return false;
    }
    buf_.resize(*got);
    next_ += static_cast<std::int64_t>(*got);
    at_ = 0;
    return true;
  }

  const ReadBytesAt& read_;
  std::int64_t next_, end_;
  std::size_t chunk_;
  std::string buf_;
  std::size_t at_ = 0;
  base::Error err_;
};

// Takes one JSON value and appends its text to out when given. Only the skeleton is followed
// (strings, escapes, nesting); what is kept is checked by its decoder. False at the end of the
// text or on a skeleton that does not close.
bool TakeValue(ChunkedText& in, std::string* out) {
  int c = in.PeekToken();
  if (c < 0) return false;
  auto put = [&](int b) {
    if (out != nullptr) out->push_back(static_cast<char>(b));
  };
  if (c != '{' && c != '[' && c != '"') {
    // A number or a literal: up to the byte that ends it.
    bool any = false;
    while ((c = in.Peek()) >= 0 && c != ',' && c != '}' && c != ']' && c != ' ' && c != '\t' &&
           c != '\n' && c != '\r') {
      put(in.Get());
      any = true;
    }
    return any;
  }
  int depth = 0;
  bool in_string = false, escaped = false;
  for (;;) {
    c = in.Get();
    if (c < 0) return false;
    put(c);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return depth == 0;
    }
  }
}

bool Expect(ChunkedText& in, char want) {
  if (in.PeekToken() != want) return false;
  in.Get();
  return true;
}

// After a member's value: true at ',' (another member follows), false at the closing byte;
// nullopt otherwise.
std::optional<bool> NextMember(ChunkedText& in, char closing) {
  const int c = in.PeekToken();
  if (c == ',') {
    in.Get();
    return true;
  }
  if (c == closing) {
    in.Get();
    return false;
  }
  return std::nullopt;
}

class StateReader {
 public:
  StateReader(ChunkedText& in, const ConversationEventSink& each, ConversationStateLine& line)
      : in_(in), each_(each), line_(line) {}

  // The event line: an object whose "payload" member is the state.
  base::Error Line() {
    if (!Expect(in_, '{')) return Shape();
    bool payload_seen = false;
    if (in_.PeekToken() == '}') return Shape();
    for (;;) {
      std::string key;
      if (!TakeValue(in_, &key) || !Expect(in_, ':')) return Shape();
      if (key == R"("payload")") {
        if (payload_seen) return Shape();
        payload_seen = true;
        in_.PeekToken();
        const std::int64_t start = in_.Offset();
        TV_TRY_ERR(Payload());
        line_.PayloadBytes = in_.Offset() - start;
      } else if (key == R"("hash")") {
        std::string value;
        if (!TakeValue(in_, &value) || base::DecodeJson(value, &line_.Hash)) return Shape();
      } else if (!TakeValue(in_, nullptr)) {
        return Shape();
      }
      auto more = NextMember(in_, '}');
      if (!more) return Shape();
      if (!*more) break;
    }
    if (!payload_seen || in_.PeekToken() >= 0) return Shape();
    return {};
  }

 private:
  base::Error Shape() {
    if (in_.Err()) return in_.Err();
    return ErrConversationStateNotStreamable;
  }

  // {"format":"tcf.conversation.v1", ...}: the events are handed on; "content" is what a full
  // state's fold leaves out, and the attachments are checked as a whole decoding would.
  base::Error Payload() {
    if (!Expect(in_, '{')) return Shape();
    std::string key, value;
    if (!TakeValue(in_, &key) || key != R"("format")" || !Expect(in_, ':')) return Shape();
    std::string format;
    if (!TakeValue(in_, &value) || base::DecodeJson(value, &format) ||
        format != kFormatConversationV1) {
      return Shape();
    }
    bool events_seen = false;
    for (;;) {
      auto more = NextMember(in_, '}');
      if (!more) return Shape();
      if (!*more) return {};
      key.clear();
      if (!TakeValue(in_, &key) || !Expect(in_, ':')) return Shape();
      if (key == R"("events")") {
        if (events_seen) return Shape();
        events_seen = true;
        TV_TRY_ERR(Events());
      } else if (key == R"("attachments")") {
        value.clear();
        std::vector<Attachment> attachments;
        if (!TakeValue(in_, &value)) return Shape();
        if (base::Error err = base::DecodeJson(value, &attachments)) return err;
      } else if (!TakeValue(in_, nullptr)) {
        return Shape();
      }
    }
  }

  base::Error Events() {
    if (!Expect(in_, '[')) return Shape();
    if (in_.PeekToken() == ']') {
      in_.Get();
      return {};
    }
    std::string text;
    for (;;) {
      if (in_.PeekToken() != '{') return Shape();
      text.clear();
      if (!TakeValue(in_, &text)) return Shape();
      line_.MaxHeldBytes = std::max(line_.MaxHeldBytes, in_.BufferBytes() + text.capacity());
      ConversationEvent event;
      if (base::Error err = base::DecodeJson(text, &event)) {
        return base::Errorf("tcf: decode conversation payload event {}: {}", line_.Events,
                            base::W(err));
      }
      ++line_.Events;
      TV_TRY_ERR(each_(std::move(event)));
      auto more = NextMember(in_, ']');
      if (!more) return Shape();
      if (!*more) return {};
    }
  }

  ChunkedText& in_;
  const ConversationEventSink& each_;
  ConversationStateLine& line_;
};

}  // namespace

base::Error ForEachConversationStateEvent(const ReadBytesAt& read, std::int64_t from,
                                          std::int64_t end, std::size_t chunk,
                                          const ConversationEventSink& each,
                                          ConversationStateLine* line) {
  ConversationStateLine seen;
  ChunkedText in(read, from, end, chunk);
  StateReader reader(in, each, seen);
  base::Error err = reader.Line();
  if (line != nullptr) *line = std::move(seen);
  return err;
}

namespace {

// Bytes looked at before a long line's payload for the line feed that ends the line before it:
// an event's members beside its payload are far shorter.
constexpr std::int64_t kLineHeadBytes = 64 << 10;

base::Result<std::size_t> PreadSome(int fd, std::int64_t off, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR)
      return std::unexpected(base::PathError("read", "conversation events", errno));
  }
}

}  // namespace

base::Result<std::optional<LongConversationState>> LongConversationState::Open(
    const Store& store, std::string_view artifact_id, std::int64_t min_payload_bytes) {
  auto record = store.ReadArtifact(kKindConversation, artifact_id);
  if (!record || record->HeadEventHash.empty()) return std::nullopt;
  TV_ASSIGN_OR_RETURN(EventSummary sum, store.LastEventSummary(kKindConversation, artifact_id));
  if (!sum.Found || !IsMainBranchEvent(sum.Header) || sum.Header.Hash != record->HeadEventHash ||
      !sum.PayloadBearing || !sum.FullState ||
      sum.Format != std::optional<std::string>(kFormatConversationV1) ||
      sum.PayloadBytes <= min_payload_bytes) {
    return std::nullopt;
  }
  auto file = store.OpenRead(EventsRel(kKindConversation, artifact_id));
  if (!file) return std::nullopt;
  auto info = file->Stat();
  if (!info) return std::nullopt;
  // The line ends the log with its line feed; its payload ends at least that far before it.
  const std::int64_t size = info->Size;
  char last = 0;
  auto got = PreadSome(file->Fd(), size - 1, &last, 1);
  if (size < 1 + sum.PayloadBytes || !got || *got != 1 || last != '\n') return std::nullopt;
  const std::int64_t end = size - 1;
  const std::int64_t before_payload = end - sum.PayloadBytes;
  const std::int64_t look = std::max<std::int64_t>(0, before_payload - kLineHeadBytes);
  std::string head(static_cast<std::size_t>(before_payload - look), '\0');
  std::size_t have = 0;
  while (have < head.size()) {
    auto n = PreadSome(file->Fd(), look + static_cast<std::int64_t>(have), head.data() + have,
                       head.size() - have);
    if (!n || *n == 0) return std::nullopt;
    have += *n;
  }
  const std::size_t lf = head.rfind('\n');
  if (lf == std::string::npos && look > 0) return std::nullopt;
  LongConversationState out;
  out.from_ = lf == std::string::npos ? 0 : look + static_cast<std::int64_t>(lf) + 1;
  out.end_ = end;
  out.file_ = std::move(*file);
  out.head_ = std::move(sum.Header);
  out.head_.Branch = "main";
  out.payload_bytes_ = sum.PayloadBytes;
  return std::optional<LongConversationState>(std::move(out));
}

base::Error LongConversationState::ForEachEvent(const ConversationEventSink& each) const {
  const int fd = file_.Fd();
  const ReadBytesAt read = [fd](std::int64_t off, char* buf, std::size_t n) {
    return PreadSome(fd, off, buf, n);
  };
  ConversationStateLine line;
  TV_TRY_ERR(ForEachConversationStateEvent(read, from_, end_, kChunkBytes, each, &line));
  // The line read is the head summarised: another one would have another hash.
  if (line.Hash != head_.Hash || line.PayloadBytes != payload_bytes_) {
    return ErrConversationStateNotStreamable;
  }
  return {};
}

}  // namespace torvelin::tcf
