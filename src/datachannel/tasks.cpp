/*
 * Runs functions on threads whose end can be awaited, and locks by key. A group takes tasks off
 * its list under its mutex but joins them outside it, so a slow task does not block the group's
 * other users, and it leaves out the calling task, which cannot join itself.
 */
#include "datachannel/tasks.h"

#include <utility>

namespace corvane::datachannel {

Task::Task(std::function<void(std::stop_token)> fn)
    : thread_([this, fn = std::move(fn)](std::stop_token st) {
        // An exception leaving fn would end the process, so fn has to catch its own.
        fn(st);
        std::lock_guard lk(mu_);
        done_ = true;
        cv_.notify_all();
      }) {}

Task::~Task() {
  thread_.request_stop();
  if (thread_.joinable() && !IsCurrent()) thread_.join();
  // A task that drops the last reference to itself cannot join itself.
  if (thread_.joinable()) thread_.detach();
}

bool Task::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [this] { return done_; });
}

bool Task::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

std::shared_ptr<Task> TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  auto finished = TakeFinished();  // joined outside the lock when this list goes
  auto t = std::make_shared<Task>(std::move(fn));
  std::lock_guard lk(mu_);
  tasks_.push_back(t);
  return t;
}

void TaskGroup::Adopt(std::shared_ptr<Task> t) {
  if (!t) return;
  auto finished = TakeFinished();
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(t));
}

std::list<std::shared_ptr<Task>> TaskGroup::TakeFinished() {
  std::list<std::shared_ptr<Task>> out;
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if ((*it)->Done() && !(*it)->IsCurrent()) out.splice(out.end(), tasks_, it);
    it = next;
  }
  return out;
}

void TaskGroup::JoinAll() {
  std::list<std::shared_ptr<Task>> all;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (!(*it)->IsCurrent()) all.splice(all.end(), tasks_, it);  // the caller's own task stays
      it = next;
    }
  }
  for (auto& t : all) t->RequestStop();
  all.clear();  // joins
}

void TaskGroup::WaitAll() {
  for (;;) {
    std::shared_ptr<Task> t;
    {
      std::lock_guard lk(mu_);
      for (auto& c : tasks_) {
        if (!c->IsCurrent()) {
          t = c;
          break;
        }
      }
    }
    if (!t) return;
    // Waits without the group's mutex, so tasks can be added meanwhile; the next round finds them.
    t->WaitUntil(std::chrono::steady_clock::time_point::max());
    std::lock_guard lk(mu_);
    tasks_.remove(t);
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

KeyedMutex::Guard::Guard(KeyedMutex& km, std::string key) : km_(km), key_(std::move(key)) {
  {
    std::lock_guard lk(km_.mu_);
    auto& s = km_.slots_[key_];
    if (!s) s = std::make_unique<Slot>();
    // Counted before waiting, so the holder cannot erase the slot under a waiter: with one holder
    // and one waiter users is 2, the holder's exit leaves 1, and the waiter's exit brings 0 and
    // erases it.
    ++s->users;
    slot_ = s.get();
  }
  // Locked after mu_ is released: waiting for one key must not block the others.
  slot_->mu.lock();
}

KeyedMutex::Guard::~Guard() {
  slot_->mu.unlock();
  std::lock_guard lk(km_.mu_);
  if (--slot_->users == 0) km_.slots_.erase(key_);
}

size_t KeyedMutex::Size() const {
  std::lock_guard lk(mu_);
  return slots_.size();
}

}  // namespace corvane::datachannel
