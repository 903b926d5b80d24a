// Answers to broadcast queries (I-Am to Who-Is, the network-layer answers): a caller subscribes to
// a range of integer keys and collects every value published in that range until no value came
// for the quiet time or the overall limit passed.
#pragma once
#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::protocol::bacnet::utsm {

class Manager;
class Subscriber;

using Clock = std::chrono::steady_clock;
using Option = std::function<void(Manager&)>;
using SubscriberOption = std::function<void(Subscriber&)>;

// The longest life of a subscription (default 10 s).
Option DefaultSubscriberTimeout(Clock::duration d);
// The quiet time that ends a subscription (default 1 s).
Option DefaultSubscriberLastReceivedTimeout(Clock::duration d);
SubscriberOption Timeout(Clock::duration d);
SubscriberOption LastReceivedTimeout(Clock::duration d);

class Subscriber {
 public:
  Subscriber(int start, int end) : start_(start), end_(end), lastReceived_(Clock::now()) {}

 private:
  friend class Manager;
  friend SubscriberOption Timeout(Clock::duration d);
  friend SubscriberOption LastReceivedTimeout(Clock::duration d);
  const int start_, end_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::duration timeout_{};
  Clock::duration lastReceivedTimeout_{};
  Clock::time_point lastReceived_;
  std::optional<std::any> data_;  // room for one value
  bool ended_ = false;
};

class Manager {
 public:
  explicit Manager(std::vector<Option> options = {});

  // The values published for keys start..end (inclusive), in arrival order. `subscribed` runs once
  // the subscription is in place (a caller sends its query there, so no answer is missed).
  std::vector<std::any> Subscribe(int start, int end, const std::vector<SubscriberOption>& options = {},
                                  const std::function<void()>& subscribed = {});
  // Delivers the value to every active subscription whose range holds the key; waits while a
  // subscription still holds an earlier value, drops it for one that has ended.
  void Publish(int key, const std::any& value);

 private:
  friend Option DefaultSubscriberTimeout(Clock::duration d);
  friend Option DefaultSubscriberLastReceivedTimeout(Clock::duration d);
  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subs_;
  Clock::duration subTimeout_ = std::chrono::seconds(1);
  Clock::duration subOverallTimeout_ = std::chrono::seconds(10);
};

}  // namespace corvane::protocol::bacnet::utsm
