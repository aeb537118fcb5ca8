#pragma once
// Event hashing and verification of an artifact's hash-chained log.
//
// An event's hash is the SHA-256, in 64 lower-case hex digits, of its canonical compact JSON line
// (MarshalEvent) with `hash` set to "". Nothing else is covered: no line ending, no side files,
// not the in-memory MaterializedConversation.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {

// The canonical compact JSON form of an event: one object, no white space, no line feed; members in
// the field table's order, the first eight always present; strings escaped as
// base::AppendJsonString does with HTML escaping (<, > and & as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, invalid UTF-8 as \ufffd); the payload re-emitted compactly with the same
// HTML and line-separator escaping, other bytes unchanged, absent as null. It is the event's line
// in a log and, with `hash` empty, the bytes its hash covers. Fails with the codec's error for an
// invalid payload or a timestamp outside years 0..9999.
base::Result<std::string> MarshalEvent(const Event& event);

// The event's digest. Fails only when the event cannot be encoded (payload not valid JSON,
// timestamp outside years 0..9999): "tcf: marshal event for hash: <cause>". Thread-safe.
base::Result<std::string> ComputeHash(const Event& event);

// The same digest, computed over event itself: its hash is emptied for the while and put back
// before returning, and the encoding's buffer is sized once, so a large payload is held neither
// in a copy of the event nor in a buffer that grows past it. Not safe while another thread reads
// event.
base::Result<std::string> ComputeHashInPlace(Event& event);

// The event's line (MarshalEvent) with its hash, from one encoding: the line is encoded with
// `hash` empty, hashed, and the digest put into its `hash` member, which is also set on event.
// The bytes are those of ComputeHash then MarshalEvent, but a long payload is held once more (the
// line, sized once) instead of three times more (a copy of the event, the hashed encoding and the
// line). Fails as ComputeHash does.
base::Result<std::string> MarshalHashedEvent(Event& event);

// A payload handed over a piece at a time: write calls put with each piece in order (compact JSON
// as a base::JsonWriter writes it, put into the line as it stands), and returns put's first error.
using PutBytes = std::function<base::Error(std::string_view)>;
using PayloadWriter = std::function<base::Error(const PutBytes& put)>;
// Where a streamed append left its log: the line's own hash, and the log's size and modification
// time (nanoseconds) just after the line was written.
struct AppendedLine {
  std::string Hash;
  std::int64_t LogSize = -1;
  std::int64_t LogModNano = 0;
};
// The same line as MarshalHashedEvent's for event with the payload write gives (event.Payload is
// not used), handed to out a piece at a time with its line feed and hashed on the way, so that a
// long payload is never held: the line's bytes and the hash set on event are those of
// MarshalHashedEvent. Fails with "tcf: marshal event: event line exceeds <max> bytes" as soon as
// the line with its line feed would be longer than max_line; out has had part of it then.
[[nodiscard]] base::Error WriteHashedEventLine(Event& event, const PayloadWriter& write,
                                               std::int64_t max_line, const PutBytes& out);

// Checks a log (events in log order) as a set of per-branch chains: every stored hash matches,
// every parent is its branch's head (a baseline moves the head to its alignedHead), a fork names
// an earlier event and opens a new branch, and only a fork or a recovery baseline (first on a
// non-main branch, empty parent, full-state payload) opens a branch. Returns the first violation,
// naming the index (from 0) and event identifier. Pure; thread-safe.
[[nodiscard]] base::Error VerifyChain(std::span<const Event> events);

}  // namespace torvelin::tcf
