// Transactions of confirmed services: every request takes an invoke ID and one of 20 slots,
// and the receive path hands the reply to the request waiting under that ID. IDs 1 to 254 are
// used in turn; a reply that comes after its request stopped waiting is dropped and never
// reaches a later request under the same ID.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace corvane::protocol::bacnet::tsm {

// A reply as the receive path hands it over: the APDU octets, or the error it decoded.
using Reply = Result<std::vector<uint8_t>>;

inline constexpr int kSlots = 20;
inline constexpr int kFirstID = 1, kLastID = 254;

// Go-style short form of a duration ("5s", "1.5s", "500ms", "1m30s"), as the time-out error prints it.
std::string ShortDuration(std::chrono::nanoseconds d);

class TSM {
 public:
  using Clock = std::chrono::steady_clock;

  TSM();
  TSM(const TSM&) = delete;
  TSM& operator=(const TSM&) = delete;

  // Takes a slot and an invoke ID, waiting until `deadline` for both.
  Result<int> ID(Clock::time_point deadline);
  // Ends the transaction and gives its slot and ID back.
  Result<> Put(int id);
  // Hands a reply to the transaction under `id` and waits until it is taken; dropped when the
  // transaction is released first.
  Result<> Send(int id, Reply value);
  // Waits up to `timeout` for the reply of the transaction under `id`.
  Result<Reply> Receive(int id, std::chrono::nanoseconds timeout);

 private:
  struct State {
    int id = 0, state = 0, requestTimer = 0;
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> value;  // the reply on offer
    uint64_t offers = 0, takes = 0;  // a sender waits until its own offer is taken
    bool closed = false;
  };

  std::shared_ptr<State> Find(int id);

  std::mutex mutex_;
  std::condition_variable free_cv_;
  std::map<int, std::shared_ptr<State>> states_;
  std::vector<std::shared_ptr<State>> pool_;
  std::deque<int> free_ids_;
  int free_space_ = kSlots;
};

}  // namespace corvane::protocol::bacnet::tsm
