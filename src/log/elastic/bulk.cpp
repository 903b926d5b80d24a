/*
 * Queues log requests and sends them to Elasticsearch in batches from worker threads. Add puts a
 * request in the shared queue, Work moves requests from there into a batch of its own, and Commit
 * posts that batch and repeats what failed for a passing reason. One mutex guards the queue, the
 * flush counter and the closing flag, and it is not held while a request is on the network. Close
 * raises the flag, lets the workers drain the queue and has a watchdog thread cut them off at the
 * deadline.
 */
#include "log/elastic/bulk.h"

#include <algorithm>

#include "util/json.h"

namespace corvane::log::elastic {

BulkProcessor::BulkProcessor(std::shared_ptr<Client> client, BulkOptions opts)
    : client_(std::move(client)), opts_(std::move(opts)) {
  // The limits are corrected before a worker starts, since the workers read opts_ without a lock.
  // With bulk_actions at 0, Work could never take a request and would spin on a non-empty queue.
  if (opts_.workers < 1) opts_.workers = 1;
  if (opts_.bulk_actions < 1) opts_.bulk_actions = 1;
  if (opts_.flush_interval.count() <= 0) opts_.flush_interval = std::chrono::milliseconds(1000);
  for (int i = 0; i < opts_.workers; ++i) {
    workers_.emplace_back([this](std::stop_token st) { Work(st); });
  }
}

BulkProcessor::~BulkProcessor() { Close(); }

bool BulkProcessor::Add(std::string request) {
  {
    std::lock_guard lk(mu_);
    // Both limits count only waiting requests, not those already in a worker's batch. A request
    // that brings queue_bytes_ exactly to queue_max_bytes is still accepted.
    if (closing_ || queue_.size() >= opts_.queue_capacity ||
        queue_bytes_ + request.size() > opts_.queue_max_bytes) {
      ++dropped_;
      return false;
    }
    queue_bytes_ += request.size();
    queue_.push_back(std::move(request));
    ++queued_;
  }
  cv_.notify_all();
  return true;
}

void BulkProcessor::Flush() {
  {
    std::lock_guard lk(mu_);
    // A counter rather than a flag, because each worker compares it with its own seen_gen; a flag
    // cleared by the first worker would hide the flush from the others.
    ++flush_gen_;
  }
  cv_.notify_all();
}

void BulkProcessor::Close() {
  std::lock_guard close_lk(close_mu_);
  {
    std::lock_guard lk(mu_);
    // Only the first call sets the deadline, so a repeated Close does not extend it.
    if (!closing_) {
      closing_ = true;
      close_deadline_ = Clock::now() + opts_.close_timeout;
    }
  }
  cv_.notify_all();
  // Past the deadline, running requests are aborted and what is left is given up.
  std::jthread watchdog([this](std::stop_token st) {
    // The mutex and condition variable are local because nobody notifies them: the wait ends
    // either at the deadline or through request_stop below, once the workers are joined.
    std::mutex m;
    std::unique_lock lk(m);
    std::condition_variable_any cv;
    Clock::time_point deadline;
    {
      std::lock_guard g(mu_);
      deadline = close_deadline_;
    }
    cv.wait_until(lk, st, deadline, [] { return false; });
    if (!st.stop_requested()) give_up_ = true;
  });
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  watchdog.request_stop();
}

BulkStats BulkProcessor::Stats() const {
  return BulkStats{queued_.load(), indexed_.load(), failed_.load(), dropped_.load()};
}

bool BulkProcessor::GiveUp() const { return give_up_.load(); }

void BulkProcessor::Work(std::stop_token st) {
  std::vector<std::string> batch;
  size_t bytes = 0;
  uint64_t seen_gen = 0;
  auto next_flush = Clock::now() + opts_.flush_interval;
  while (true) {
    bool send = false;
    bool done = false;
    {
      std::unique_lock lk(mu_);
      // The wait also ends at next_flush, so a part-filled batch goes out even when no new request
      // arrives.
      cv_.wait_until(lk, st, next_flush, [&] { return !queue_.empty() || closing_ || flush_gen_ != seen_gen; });
      if (st.stop_requested() && !closing_) return;
      // The size is tested before a request is taken, so a batch may pass bulk_size by part of its
      // last request: at 5,242,879 bytes one more is still added.
      while (!queue_.empty() && batch.size() < opts_.bulk_actions && bytes < opts_.bulk_size) {
        queue_bytes_ -= queue_.front().size();
        bytes += queue_.front().size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      auto now = Clock::now();
      bool full = batch.size() >= opts_.bulk_actions || bytes >= opts_.bulk_size;
      bool due = now >= next_flush;
      bool asked = flush_gen_ != seen_gen;
      seen_gen = flush_gen_;
      send = !batch.empty() && (full || due || asked || closing_);
      done = closing_ && queue_.empty();
      // The timer moves on only when it has run out; a batch sent because it is full leaves it as
      // it is.
      if (due) next_flush = now + opts_.flush_interval;
    }
    if (send) {
      Commit(std::move(batch));
      batch.clear();
      bytes = 0;
    }
    // Add refuses requests once closing_ is set, so a queue seen empty then stays empty and the
    // worker can end.
    if (done && batch.empty()) return;
  }
}

namespace {

// The statuses Elasticsearch answers for a passing condition: time-out, too many requests,
// unavailable, insufficient storage. Any other failure of an item is final.
bool Retryable(long status) { return status == 408 || status == 429 || status == 503 || status == 507; }

// The status of each item of a bulk answer, in request order; empty when the answer has no items.
std::vector<long> ItemStatuses(const std::string& body) {
  std::vector<long> out;
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto items = j.find("items");
  if (items == j.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    // An item without a readable status keeps 0, which Commit counts as failed, and still takes
    // its place so that later statuses line up with their requests.
    long status = 0;
    if (item.is_object() && !item.empty()) {
      const auto& op = item.begin().value();
      if (op.is_object()) {
        auto s = op.find("status");
        if (s != op.end() && s->is_number_integer()) status = s->get<long>();
      }
    }
    out.push_back(status);
  }
  return out;
}

bool HasErrors(const std::string& body) {
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto e = j.find("errors");
  return e != j.end() && e->is_boolean() && e->get<bool>();
}

}  // namespace

void BulkProcessor::Commit(std::vector<std::string> pending) {
  auto cancelled = [this] { return GiveUp(); };
  bool last = false;
  for (int attempt = 0;; ++attempt) {
    if (GiveUp()) {
      failed_ += pending.size();
      return;
    }
    std::string body;
    for (const auto& r : pending) body += r;
    auto r = client_->Do("POST", "/_bulk", std::move(body), "application/x-ndjson", {}, cancelled);
    if (r && r->status >= 200 && r->status < 300) {
      // The bulk API answers with a success status even when single items failed; the "errors"
      // field tells.
      if (!HasErrors(r->body)) {
        indexed_ += pending.size();
        return;
      }
      // Keep only the items the server may accept later.
      auto statuses = ItemStatuses(r->body);
      std::vector<std::string> again;
      for (size_t i = 0; i < pending.size(); ++i) {
        long s = i < statuses.size() ? statuses[i] : 200;
        if (Retryable(s)) {
          again.push_back(std::move(pending[i]));
        } else if (s >= 200 && s < 300) {
          ++indexed_;
        } else {
          ++failed_;
        }
      }
      if (again.empty()) return;
      pending = std::move(again);
    } else if (r && !(r->status == 429 || r->status >= 500)) {
      failed_ += pending.size();  // refused: sending it again would not help
      return;
    }
    // Attempts count from 0, so max_retries = 10 allows 11 requests, shared by the whole batch and
    // the items left over from it.
    if (attempt >= opts_.max_retries || client_->Stopped() || last) {
      failed_ += pending.size();
      return;
    }
    // With the default options the waits are 200, 400, 800 ms and so on up to 6400, then 10,000
    // from the seventh on. Capping the shift at 20 keeps the product from overflowing when many
    // retries are allowed.
    auto wait = opts_.backoff_initial * (int64_t{1} << std::min(attempt, 20));
    wait = std::min<std::chrono::milliseconds>(wait, opts_.backoff_max);
    // Closing ends the back-off: one last attempt follows while the close deadline allows.
    std::unique_lock lk(mu_);
    if (!closing_) cv_.wait_for(lk, wait, [&] { return closing_; });
    last = closing_;
  }
}

}  // namespace corvane::log::elastic
