// In-process publish/subscribe bus: topic -> ordered subscriptions, synchronous delivery.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace corvane::eventbus {

// An event names its topic. Payloads are shared by every subscriber and read-only.
class Event {
 public:
  virtual ~Event() = default;
  virtual std::string_view EventID() const = 0;
};

// The event as its concrete record, or nullptr.
template <typename T>
const T* As(const Event& e) {
  if (typeid(e) == typeid(T)) return static_cast<const T*>(&e);
  return dynamic_cast<const T*>(&e);
}

using Callback = std::function<void(const Event&)>;

class Bus;
namespace detail {
struct BusState;
}

// The handle of one subscription (its topic and number). Unsubscribe ends it; calling it again, or
// after the bus is gone, does nothing. Dropping the handle does not unsubscribe.
class Subscriber {
 public:
  Subscriber() = default;
  void Unsubscribe() const;
  const std::string& Topic() const { return topic_; }
  uint64_t Number() const { return number_; }
  // False for the inert handle of an empty callback, or once its bus is gone.
  bool Valid() const { return !bus_.expired(); }

 private:
  friend class Bus;
  Subscriber(std::weak_ptr<detail::BusState> bus, std::string topic, uint64_t number)
      : bus_(std::move(bus)), topic_(std::move(topic)), number_(number) {}
  std::weak_ptr<detail::BusState> bus_;
  std::string topic_;
  uint64_t number_ = 0;
};

// One mutex guards the topic map and the subscription counter (from 0, one per bus, over all topics,
// never reused). Publish takes the topic's list under the mutex and calls the callbacks after
// releasing it, in subscription order, in the caller's thread, so a callback may subscribe,
// unsubscribe or publish. A subscription made during a publication takes part in later ones only;
// an unsubscribe during a publication does not stop a callback the publication already holds.
// A callback that throws unwinds into the publisher; the callbacks after it in that publication are
// skipped and the bus stays usable.
class Bus {
 public:
  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // An empty callback subscribes nothing and returns an inert handle.
  Subscriber Subscribe(std::string topic, Callback cb);
  // Removes that subscription; an unknown topic or number changes nothing.
  void Unsubscribe(std::string_view topic, uint64_t number);
  void Publish(const Event& e) const;

  // The subscriptions of one topic as they are now, for a publisher of a series of events of that
  // topic: one look-up for the whole series, which counts as one publication.
  class Delivery {
   public:
    explicit operator bool() const { return list_ != nullptr; }
    // Calls every subscription of the snapshot with e, in subscription order.
    void operator()(const Event& e) const;

   private:
    friend class Bus;
    std::shared_ptr<const void> list_;
  };
  Delivery Subscribers(std::string_view topic) const;

  // Introspection (tests, diagnostics).
  bool HasTopic(std::string_view topic) const;
  size_t SubscriptionCount(std::string_view topic) const;

 private:
  std::shared_ptr<detail::BusState> st_;
};

}  // namespace corvane::eventbus
