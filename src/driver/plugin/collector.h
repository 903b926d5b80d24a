// The plug-in driver host: the collector of "Extension" channels. Start launches the channel's
// driver program ("./drivers/v1/<id>.exe") through the plug-in framework, hands it the channel's
// options and points, and then spends the channel's life inside the driver's Start call; the
// collector is the NorthService the driver reports to. Writes go to the driver's SetValue.
//
// Tasks: Start runs in the channel's task. The driver's reports arrive on the framework's server
// threads, possibly several at once; they and the dead-time pass are serialised by one lock.
// Stop may come from any task: it cancels the Start call, asks the driver to stop (5 s) and ends
// the process.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "driver/base_collector.h"
#include "driver/plugin/options.h"
#include "driver/plugin/rpc.h"

namespace corvane::driver::plugin {

inline constexpr std::string_view kDriverFolder = "./drivers/v1";
inline constexpr std::string_view kNoOption = "未设置通道！";
inline constexpr auto kDriverStopTimeout = std::chrono::seconds(5);
inline constexpr auto kDriverWriteTimeout = std::chrono::seconds(10);

// The program of a driver ID: "./drivers/v1/<id>.exe". An ID holding a path separator or a
// parent-folder step is refused: the program must lie in the drivers folder.
Result<std::string> DriverProgram(std::string_view id);

// The texts of the schema files of a folder, in file-name order: every entry that is not a folder
// and whose name ends in ".json" (lower case). Unreadable files are skipped; a folder that cannot
// be listed gives nothing (logged). A missing folder gives nothing.
std::vector<std::string> ReadSchemaFiles(const std::filesystem::path& dir);
// Reads "./drivers/v1" into the process's schema list (start-up), and the list as read.
void LoadSchemas();
std::vector<std::string> Schemas();

class Collector final : public BaseCollector {
 public:
  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }

  // The driver's reports (the collector's NorthService).
  void DataUpdate(const std::vector<iot::PointData>& records);

  // The driver process, for tests; null before the launch.
  std::shared_ptr<PluginClient> Client() const;

 private:
  Result<> launch();
  Result<> write(const std::string& device_id, const std::string& point_id, const std::string& value);
  std::vector<PointSpec> pointSpecs() const;

  const ExtensionOption* option_ = nullptr;
  std::atomic<bool> running_{true};

  mutable std::mutex mu_;  // client_, driver_, cancel_
  std::shared_ptr<PluginClient> client_;
  std::shared_ptr<Driver> driver_;
  std::stop_source cancel_{std::nostopstate};

  std::mutex data_mu_;   // reports and the dead-time pass
  std::mutex write_mu_;  // batch writes
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::plugin
