#pragma once
// The daemon's in-process event bus: parts of the daemon announce what just happened under a
// dotted topic ("artifact.synced") with a small JSON body, and every subscriber (one per open
// live stream) gets it in its own bounded queue. Publishing never waits: an event that meets a
// full queue is lost for that subscriber alone and counted as dropped. History is not kept.
//
// Sequence numbers start at 1 for the first event of a run and advance for every event, also when
// nobody listens. Between two publishers running at once, the order in which their events reach
// a subscriber need not follow their numbers.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace torvelin::web::sse {

using EventKind = std::string;

struct Event {
  uint64_t Seq = 0;      // set by the bus
  EventKind Kind;        // the topic
  base::Time Timestamp;  // the zero time: the bus sets now (UTC); not written into the stream
  base::RawJSON Body;    // empty: no body ("null" on the stream)

  static constexpr auto Fields() {
    return std::tuple{base::Field("seq", &Event::Seq), base::Field("kind", &Event::Kind),
                      base::Field("ts", &Event::Timestamp),
                      base::Field("body", &Event::Body, base::kOmitEmpty)};
  }
};

// One subscriber's queue: the bus offers events without waiting, its reader takes them. Shared
// between the bus and the reader, so an offer that races an unsubscribe still has a live queue.
// Besides events it carries a wake-up flag, so that one reader can wait for an event, its own
// timer and its context's end at once.
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues ev unless the queue is full; says whether it did.
  bool TryOffer(Event ev);
  // Sets the wake-up flag (a timer fired).
  void Wake();

  struct Woken {};  // the wake-up flag was set (and is now cleared)
  struct Done {};   // ctx ended
  using Next = std::variant<Event, Woken, Done>;
  // Waits for whichever comes first: ctx's end, the wake-up flag, the oldest event.
  Next Wait(const base::Context& ctx);
  size_t Size();

 private:
  const size_t capacity_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Event> events_ TV_GUARDED_BY(mu_);
  bool woken_ TV_GUARDED_BY(mu_) = false;
  bool done_ TV_GUARDED_BY(mu_) = false;
};

class Bus {
 public:
  // clock stamps events published without a time; it must outlive the bus.
  explicit Bus(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Enters queue and returns its identifier (the first subscriber gets 0).
  uint64_t Subscribe(std::shared_ptr<Queue> queue);
  // Removes the entry; an unknown identifier is ignored. The queue itself stays usable.
  void Unsubscribe(uint64_t id);

  // Numbers ev (any Seq given is replaced), stamps it when it has no time and offers it to every
  // subscriber; returns its number. Never holds the lock while it offers.
  uint64_t Publish(Event ev);

  // Publishes body as compact JSON under kind. Objects of a JsonValue are written with their
  // keys in sorted order, as are maps. A body that cannot be encoded is replaced by
  // {"error":"sse: marshal body: <cause>"}; the event is published all the same.
  template <class T>
  uint64_t PublishKind(const EventKind& kind, const T& body) {
    return PublishEncoded(kind, base::EncodeJson(body));
  }
  uint64_t PublishKind(const EventKind& kind, const base::JsonValue& body);

  size_t SubscriberCount() const;
  uint64_t DroppedCount() const;

 private:
  uint64_t PublishEncoded(const EventKind& kind, base::Result<std::string> encoded);

  base::Clock& clock_;
  mutable base::Mutex mu_;
  uint64_t next_id_ TV_GUARDED_BY(mu_) = 0;
  uint64_t seq_ TV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Queue>> clients_ TV_GUARDED_BY(mu_);
  uint64_t dropped_ TV_GUARDED_BY(mu_) = 0;
};

// The same value with the members of every object sorted by key (byte order).
base::JsonValue SortedKeys(base::JsonValue v);

}  // namespace torvelin::web::sse
