/*
 * Fans events out to bounded per-client queues without letting a slow client hold up a publisher.
 * Publish numbers and stamps an event under the bus lock, copies the queue pointers and offers the
 * event after letting the lock go; a full queue loses that event and the drop is counted. Readers
 * block in Wait, which ends on an event, a wake or the end of their context.
 */
#include "internal/web/sse/bus.h"

#include <algorithm>

#include "internal/base/error.h"

namespace torvelin::web::sse {

bool Queue::TryOffer(Event ev) {
  base::MutexLock l(mu_);
  if (events_.size() >= capacity_) return false;
  events_.push_back(std::move(ev));
  cv_.NotifyAll();
  return true;
}

void Queue::Wake() {
  base::MutexLock l(mu_);
  woken_ = true;
  cv_.NotifyAll();
}

Queue::Next Queue::Wait(const base::Context& ctx) {
  {
    base::MutexLock l(mu_);
    done_ = false;
  }
  // Declared before the lock below, so on return the lock is released first; the callback itself
  // takes mu_.
  base::DoneCallback on_done = ctx.OnDone([this] {
    base::MutexLock l(mu_);
    done_ = true;
    cv_.NotifyAll();
  });
  base::MutexLock l(mu_);
  for (;;) {
    // Order matters: an ended context outranks a wake, a wake outranks queued events, and several
    // wakes before one Wait give a single Woken.
    if (done_) return Done{};
    if (woken_) {
      woken_ = false;
      return Woken{};
    }
    if (!events_.empty()) {
      Event ev = std::move(events_.front());
      events_.pop_front();
      return ev;
    }
    cv_.Wait(l);
  }
}

size_t Queue::Size() {
  base::MutexLock l(mu_);
  return events_.size();
}

uint64_t Bus::Subscribe(std::shared_ptr<Queue> queue) {
  base::MutexLock l(mu_);
  const uint64_t id = next_id_++;
  clients_[id] = std::move(queue);
  return id;
}

void Bus::Unsubscribe(uint64_t id) {
  base::MutexLock l(mu_);
  clients_.erase(id);
}

uint64_t Bus::Publish(Event ev) {
  // The shared_ptr copies keep a queue alive if it is unsubscribed in the meantime; it may still
  // get this event.
  std::vector<std::shared_ptr<Queue>> targets;
  {
    base::MutexLock l(mu_);
    ev.Seq = ++seq_;
    if (ev.Timestamp.IsZero()) ev.Timestamp = clock_.Now().UTC();
    targets.reserve(clients_.size());
    for (const auto& [id, q] : clients_) targets.push_back(q);
  }
  const uint64_t seq = ev.Seq;
  for (const auto& q : targets) {
    if (q->TryOffer(ev)) continue;
    base::MutexLock l(mu_);
    ++dropped_;
  }
  return seq;
}

uint64_t Bus::PublishKind(const EventKind& kind, const base::JsonValue& body) {
  return PublishEncoded(kind, base::EncodeJson(SortedKeys(body)));
}

uint64_t Bus::PublishEncoded(const EventKind& kind, base::Result<std::string> encoded) {
  Event ev;
  ev.Kind = kind;
  if (encoded) {
    ev.Body.Bytes = std::move(*encoded);
  } else {
    std::map<std::string, std::string> failed{
        {"error", "sse: marshal body: " + encoded.error().Message()}};
    ev.Body.Bytes = base::EncodeJson(failed).value_or("{}");
  }
  return Publish(std::move(ev));
}

size_t Bus::SubscriberCount() const {
  base::MutexLock l(mu_);
  return clients_.size();
}

uint64_t Bus::DroppedCount() const {
  base::MutexLock l(mu_);
  return dropped_;
}

base::JsonValue SortedKeys(base::JsonValue v) {
  if (v.IsArray()) {
    for (base::JsonValue& item : v.Items()) item = SortedKeys(std::move(item));
  } else if (v.IsObject()) {
    auto& members = v.Members();
    for (base::JsonMember& m : members) m.Value = SortedKeys(std::move(m.Value));
    // Stable, so members with equal keys keep their order; {"b":1,"a":2} becomes {"a":2,"b":1},
    // while arrays keep their sequence.
    std::stable_sort(
        members.begin(), members.end(),
        [](const base::JsonMember& a, const base::JsonMember& b) { return a.Key < b.Key; });
  }
  return v;
}

}  // namespace torvelin::web::sse
