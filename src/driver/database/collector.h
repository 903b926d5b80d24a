// The Database collector of "Database" channels: every Interval seconds one SELECT of the
// channel's table in an external database; each row belongs to the device named by its device
// column, each column feeds the point of that device whose address is the column's name in upper
// case; a timestamp column limits each poll to the rows of the last interval and dates them.
// Changed values leave through the dead-time pass once a second. It writes nothing to the
// database: writes to virtual points go through the pipeline, writes to other points are refused.
// An interval of 0 or less is 60 s. A failed opening is tried again at every interval; a failed
// ping reports the channel disconnected and skips the poll, and the first good poll afterwards
// sends every point again (with good quality).
//
// Tasks: Start runs in the channel's task and is the only user of the database handle and the
// point groups; Stop may come from any task and waits up to 10 s for Start to end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "database/database.h"
#include "driver/base_collector.h"
#include "driver/database/options.h"

namespace corvane::driver::database {

// The statement of one poll: all columns of the quoted table; with a timestamp column only the
// rows newer than the bound time, oldest first.
std::string PollStatement(const corvane::database::Handle& h, const DatabaseChannel& o);

// Checks the settings the statement is built from (before anything is opened).
Result<> CheckOptions(const DatabaseChannel* o);

class Collector final : public BaseCollector {
 public:
  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }
  std::string Address() const override;

 private:
  Result<> open();
  Result<> poll();
  void resendAll();
  Result<> write(const std::string& device_id, const std::string& point_id, const std::string& value);

  DatabaseChannel* option_ = nullptr;
  // Device key -> point key -> point (Start's task only).
  std::map<std::string, std::map<std::string, MeasurePoint*>> pointAddrMap_;
  std::shared_ptr<const DeviceMap> devices_;
  std::shared_ptr<corvane::database::Handle> db_;
  bool was_lost_ = false;  // a ping failed since the last good poll

  std::atomic<bool> running_{true};
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool started_ = false, done_ = false;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::database
