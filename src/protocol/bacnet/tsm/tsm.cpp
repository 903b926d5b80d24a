/*
 * Pairs requests with replies that arrive on another thread. ID reserves a slot, then an invoke
 * ID, and files a State under it; Send and Receive meet on that State through its one-value box,
 * and Put closes it and wakes both sides. mutex_ guards the tables and each State's own mutex
 * guards its exchange. Put locks them in that order, while Send and Receive have let go of mutex_
 * before they wait.
 */
#include "protocol/bacnet/tsm/tsm.h"

#include <fmt/format.h>

namespace corvane::protocol::bacnet::tsm {

std::string ShortDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns == 0) return "0s";
  if (ns < 1'000'000'000) {
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
    return fmt::format("{}ns", ns);
  }
  const auto minutes = ns / 60'000'000'000LL;
  const auto rest = ns % 60'000'000'000LL;
  std::string secs = fmt::format("{}", rest / 1'000'000'000);
  if (const auto frac = rest % 1'000'000'000; frac != 0) {
    // Padding to nine digits keeps the leading zeros: 1.05 s leaves 50000000 ns, which becomes
    // "050000000" and, once trimmed, "1.05s".
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (minutes == 0) return secs + "s";
  return fmt::format("{}m{}s", minutes, secs);
}

TSM::TSM() {
  for (int id = kFirstID; id <= kLastID; ++id) free_ids_.push_back(id);
}

Result<int> TSM::ID(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!free_cv_.wait_until(lock, deadline, [&] { return free_space_ > 0; })) return Fail("no free space: {}");
  --free_space_;
  if (!free_cv_.wait_until(lock, deadline, [&] { return !free_ids_.empty(); })) {
    // The slot taken above goes back, or each failed wait would shrink the limit for good.
    ++free_space_;
    free_cv_.notify_one();
    return Fail("unable to get a free id: {}");
  }
  const int id = free_ids_.front();
  free_ids_.pop_front();
  // A pooled record is reused only when no late sender still holds it.
  std::shared_ptr<State> s;
  for (auto it = pool_.begin(); it != pool_.end(); ++it) {
    // A count of 1 cannot rise here: new holders come only through Find, which looks in states_
    // and needs mutex_.
    if (it->use_count() == 1) {
      s = std::move(*it);
      pool_.erase(it);
      break;
    }
  }
  if (!s) s = std::make_shared<State>();
  s->id = id;
  s->state = 0;
  s->requestTimer = 0;
  s->value.reset();
  s->offers = s->takes = 0;
  s->closed = false;
  states_[id] = std::move(s);
  return id;
}

Result<> TSM::Put(int id) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(id);
  if (it == states_.end()) return Failf("id {} does not exist in the transactions", id);
  {
    std::lock_guard sl(it->second->m);
    it->second->closed = true;
    it->second->value.reset();  // a reply on offer is dropped
  }
  it->second->cv.notify_all();
  pool_.push_back(std::move(it->second));
  states_.erase(it);
  free_ids_.push_back(id);
  ++free_space_;
  free_cv_.notify_all();
  return {};
}

std::shared_ptr<TSM::State> TSM::Find(int id) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : it->second;
}

Result<> TSM::Send(int id, Reply value) {
  auto s = Find(id);
  if (!s) return Failf("id {} is not receiving", id);
  std::unique_lock sl(s->m);
  s->cv.wait(sl, [&] { return s->closed || !s->value; });  // one offer at a time
  if (s->closed) return {};
  s->value = std::move(value);
  // The offer number is a ticket: the third sender leaves once takes reaches 3. Watching for an
  // empty box would not do, as another sender may refill it before this one wakes.
  const uint64_t mine = ++s->offers;
  s->cv.notify_all();
  s->cv.wait(sl, [&] { return s->closed || s->takes >= mine; });
  return {};
}

Result<Reply> TSM::Receive(int id, std::chrono::nanoseconds timeout) {
  auto s = Find(id);
  if (!s) return Failf("id {} is not sending", id);
  std::unique_lock sl(s->m);
  if (!s->cv.wait_for(sl, timeout, [&] { return s->closed || s->value.has_value(); })) {
    return Failf("receive timed out ({})", ShortDuration(timeout));
  }
  // Closing also wakes the wait, and Put has emptied the box by then, so this check must come
  // before the value is read.
  if (s->closed) return Failf("id {} is not sending", id);
  Reply r = std::move(*s->value);
  s->value.reset();
  ++s->takes;
  s->cv.notify_all();
  return r;
}

}  // namespace corvane::protocol::bacnet::tsm
