/*
 * Collects published values for callers that expect an unknown number of answers. Subscribe
 * registers a one-value box, runs the caller's query and empties the box until a time limit ends
 * the wait; Publish fills the box of each matching subscription. Publish locks the manager first
 * and then a subscriber, whereas Subscribe holds only one of the two at a time, so they cannot
 * deadlock on lock order.
 */
#include "protocol/bacnet/utsm/utsm.h"

#include <algorithm>

namespace corvane::protocol::bacnet::utsm {

Option DefaultSubscriberTimeout(Clock::duration d) {
  return [d](Manager& m) {
    std::lock_guard lk(m.mutex_);
    m.subOverallTimeout_ = d;
  };
}
Option DefaultSubscriberLastReceivedTimeout(Clock::duration d) {
  return [d](Manager& m) {
    std::lock_guard lk(m.mutex_);
    m.subTimeout_ = d;
  };
}
SubscriberOption Timeout(Clock::duration d) {
  return [d](Subscriber& s) {
    std::lock_guard lk(s.mutex_);
    s.timeout_ = d;
  };
}
SubscriberOption LastReceivedTimeout(Clock::duration d) {
  return [d](Subscriber& s) {
    std::lock_guard lk(s.mutex_);
    s.lastReceivedTimeout_ = d;
  };
}

Manager::Manager(std::vector<Option> options) {
  for (auto& o : options) o(*this);
}

std::vector<std::any> Manager::Subscribe(int start, int end, const std::vector<SubscriberOption>& options,
                                         const std::function<void()>& subscribed) {
  auto sub = std::make_shared<Subscriber>(start, end);
  Clock::duration overall, quiet;
  {
    std::lock_guard lk(mutex_);
    subs_.push_back(sub);
    overall = subOverallTimeout_;
    quiet = subTimeout_;
  }
  {
    std::lock_guard lk(sub->mutex_);
    sub->timeout_ = overall;
    sub->lastReceivedTimeout_ = quiet;
  }
  // Run with no lock held, because the options lock the subscriber themselves; they override the
  // manager's defaults set above.
  for (const auto& o : options) o(*sub);
  if (subscribed) subscribed();

  std::vector<std::any> out;
  {
    std::unique_lock lk(sub->mutex_);
    const auto limit = Clock::now() + sub->timeout_;
    for (;;) {
      // Worked out afresh after each value. With 1 s quiet and 10 s overall, answers at 0.5 s and
      // 1.2 s end the wait at 2.2 s.
      const auto until = std::min(limit, sub->lastReceived_ + sub->lastReceivedTimeout_);
      if (!sub->cv_.wait_until(lk, until, [&] { return sub->data_.has_value(); })) break;
      out.push_back(std::move(*sub->data_));
      sub->data_.reset();
      sub->cv_.notify_all();  // a publisher may wait for the room
    }
    // From here on values for this subscription are dropped, so leaving never waits on a publisher.
    sub->ended_ = true;
    sub->cv_.notify_all();
  }
  std::lock_guard lk(mutex_);
  subs_.remove(sub);
  return out;
}

void Manager::Publish(int key, const std::any& value) {
  std::lock_guard lk(mutex_);
  for (const auto& sub : subs_) {
    if (sub->start_ > key || sub->end_ < key) continue;
    std::unique_lock sl(sub->mutex_);
    if (sub->ended_) continue;
    sub->lastReceived_ = Clock::now();
    // The manager's mutex stays held during this wait, so other publishers and new subscriptions
    // queue behind a full box.
    sub->cv_.wait(sl, [&] { return !sub->data_.has_value() || sub->ended_; });
    if (sub->ended_) continue;
    sub->data_ = value;
    sub->cv_.notify_all();
  }
}

}  // namespace corvane::protocol::bacnet::utsm
