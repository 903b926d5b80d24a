/*
 * Holds one subscription list per topic in a shared BusState and delivers an event by walking the
 * list found for its topic. Subscribe and Remove build a replacement list and swap it into the map
 * under the mutex, while Publish and Delivery keep a reference to the list they found. Subscriber
 * handles hold the state weakly, so they may outlive the bus.
 */
#include "eventbus/bus.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace corvane::eventbus {
namespace detail {

struct Subscription {
  uint64_t number;
  std::shared_ptr<const Callback> cb;
};

// A topic's list is never changed in place: Subscribe and Unsubscribe install a new list, so the
// copy a publication takes is one reference count under the mutex.
using List = std::vector<Subscription>;

// Together with std::equal_to<> this lets find take a string_view without building a std::string
// for each look-up.
struct TopicHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct BusState {
  mutable std::mutex mu;
  uint64_t next = 0;
  std::unordered_map<std::string, std::shared_ptr<const List>, TopicHash, std::equal_to<>> topics;

  void Remove(std::string_view topic, uint64_t number) {
    std::lock_guard lk(mu);
    auto it = topics.find(topic);
    if (it == topics.end()) return;
    const List& old = *it->second;
    for (size_t i = 0; i < old.size(); ++i) {
      if (old[i].number != number) continue;
      // The last subscription takes the topic's entry with it, so HasTopic can go by the presence
      // of the key alone.
      if (old.size() == 1) {
        topics.erase(it);
        return;
      }
      auto list = std::make_shared<List>();
      list->reserve(old.size() - 1);
      // Copies around index i, which keeps the order of the rest: removing 5 from 3, 5, 8 gives 3,
      // 8.
      list->insert(list->end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(i));
      list->insert(list->end(), old.begin() + static_cast<std::ptrdiff_t>(i) + 1, old.end());
      it->second = std::move(list);
      return;
    }
  }
};

}  // namespace detail

void Subscriber::Unsubscribe() const {
  if (auto st = bus_.lock()) st->Remove(topic_, number_);
}

Bus::Bus() : st_(std::make_shared<detail::BusState>()) {}

Subscriber Bus::Subscribe(std::string topic, Callback cb) {
  if (!cb) return Subscriber();
  // Wrapped once; later list copies share this callback and copy only its pointer.
  auto fn = std::make_shared<const Callback>(std::move(cb));
  uint64_t number;
  {
    std::lock_guard lk(st_->mu);
    number = st_->next++;
    auto& slot = st_->topics[topic];
    auto list = std::make_shared<detail::List>();
    if (slot) {
      list->reserve(slot->size() + 1);
      *list = *slot;
    }
    list->push_back({number, std::move(fn)});
    slot = std::move(list);
  }
  return Subscriber(st_, std::move(topic), number);
}

void Bus::Unsubscribe(std::string_view topic, uint64_t number) { st_->Remove(topic, number); }

void Bus::Publish(const Event& e) const {
  std::string_view topic = e.EventID();
  std::shared_ptr<const detail::List> list;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->topics.find(topic);
    if (it == st_->topics.end()) return;
    list = it->second;
  }
  // The local list keeps the callbacks alive through the loop, even when one of them unsubscribes
  // itself.
  for (const auto& s : *list) (*s.cb)(e);
}

Bus::Delivery Bus::Subscribers(std::string_view topic) const {
  Delivery d;
  std::lock_guard lk(st_->mu);
  if (auto it = st_->topics.find(topic); it != st_->topics.end()) d.list_ = it->second;
  return d;
}

void Bus::Delivery::operator()(const Event& e) const {
  if (!list_) return;
  // The header stores the list as void because List is not declared there; the cast restores the
  // type that Subscribers put in.
  for (const auto& s : *static_cast<const detail::List*>(list_.get())) (*s.cb)(e);
}

bool Bus::HasTopic(std::string_view topic) const {
  std::lock_guard lk(st_->mu);
  return st_->topics.find(topic) != st_->topics.end();
}

size_t Bus::SubscriptionCount(std::string_view topic) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->topics.find(topic);
  return it == st_->topics.end() ? 0 : it->second->size();
}

}  // namespace corvane::eventbus
