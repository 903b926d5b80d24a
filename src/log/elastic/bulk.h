// The bulk indexer of the Elasticsearch hook (see BulkOptions).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/elastic/elastic.h"

namespace corvane::log::elastic {

class BulkProcessor {
 public:
  BulkProcessor(std::shared_ptr<Client> client, BulkOptions opts);
  ~BulkProcessor();
  BulkProcessor(const BulkProcessor&) = delete;
  BulkProcessor& operator=(const BulkProcessor&) = delete;

  // One request: the action line and the source line, each ending with "\n". Never waits: false
  // when the queue is full or the processor is closed (the request is dropped).
  bool Add(std::string request);
  void Flush();
  // Sends what is left within close_timeout, then joins the workers. Idempotent.
  void Close();
  BulkStats Stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Work(std::stop_token st);
  void Commit(std::vector<std::string> batch);
  bool GiveUp() const;  // closing and past the close deadline (mu_ not held)

  std::shared_ptr<Client> client_;
  BulkOptions opts_;

  mutable std::mutex mu_;  // guards queue_, queue_bytes_, flush_gen_, closing_, close_deadline_
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  size_t queue_bytes_ = 0;
  uint64_t flush_gen_ = 0;
  bool closing_ = false;
  Clock::time_point close_deadline_{};
  std::atomic<bool> give_up_{false};

  std::atomic<uint64_t> queued_{0}, indexed_{0}, failed_{0}, dropped_{0};
  std::mutex close_mu_;  // serialises Close
  std::vector<std::jthread> workers_;
};

}  // namespace corvane::log::elastic
