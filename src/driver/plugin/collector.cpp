/*
 * Runs a channel through an external driver program. Start launches the program through a
 * PluginClient, obtains its Driver and hands it the point list, the options as JSON and a North
 * object, through which the driver's records come back into DataUpdate. Writes go the other way,
 * through write to the driver. mu_ guards the client, the driver and the cancel source, data_mu_
 * the handling of point data, and write_mu_ whole batches. Stop takes the driver and client out
 * under mu_, then ends them outside it. The schema functions keep a separate, process-wide list of
 * JSON texts.
 */
#include "driver/plugin/collector.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "config/config.h"
#include "log/log.h"

namespace corvane::driver::plugin {

namespace {

const log::Log& FrameworkLog() {
  static const log::Log l = log::Module("plugin");
  return l;
}

// The NorthService of one Start call: the collector outlives the call (the server is stopped
// before the call returns), so a plain pointer is enough.
class North final : public NorthService {
 public:
  explicit North(Collector* c) : c_(c) {}
  void Connected() override { c_->Connected(); }
  void Disconnected() override { c_->Disconnected(); }
  void DataUpdate(std::vector<iot::PointData> records) override { c_->DataUpdate(records); }

 private:
  Collector* c_;
};

// False only when the file system says the path does not exist.
bool PathExists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  // A missing path can show up as an error code or as the file type, so both are checked.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return st.type() != std::filesystem::file_type::not_found;
}

// The configured cookie wins; without one the built-in value is used, and call_once limits the
// warning to one per process.
std::string Cookie() {
  auto cfg = config::Get();
  if (cfg && cfg->PluginCookie) return *cfg->PluginCookie;
  static std::once_flag warned;
  std::call_once(warned, [] { FrameworkLog().Warn("the built-in plug-in handshake cookie is in use (PluginCookie)"); });
  return std::string(kDefaultCookie);
}

struct SchemaList {
  std::mutex mu;
  std::vector<std::string> texts;
};
SchemaList& SchemaStore() {
  static SchemaList s;
  return s;
}

}  // namespace

// The id becomes a file name, so separators and ".." anywhere in it are refused, even in "a..b".
// An id "abc" that passes CheckExtensionID gives "abc.exe" under kDriverFolder.
Result<std::string> DriverProgram(std::string_view id) {
  if (id.empty()) return Fail("plugin id is required");
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos || id == "." ||
      id.find("..") != std::string_view::npos) {
    return Failf("invalid plugin id {:?}: the driver program must lie in {}", id, kDriverFolder);
  }
  if (auto r = CheckExtensionID(id); !r) return Fail(std::move(r.error()));
  return fmt::format("{}/{}.exe", kDriverFolder, id);
}

std::vector<std::string> ReadSchemaFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // A missing folder gives an empty list without a log line; other status errors go on to the
  // iteration below, whose failures are logged.
  if (!PathExists(dir)) return out;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // An error part of the way through also lands here, and the entries gathered so far are dropped.
  if (ec) {
    FrameworkLog().WithField("error", Value(ec.message())).Error("failed to load plugin schema files");
    return out;
  }
  // Directory iteration has no defined order; sorting by file name makes the result repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    if (!e.path().filename().string().ends_with(".json")) continue;
    std::ifstream f(e.path(), std::ios::binary);
    if (!f) continue;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

void LoadSchemas() {
  // The files are read before the lock is taken, so Schemas waits only for the move and the old
  // list stays available meanwhile.
  auto texts = ReadSchemaFiles(std::filesystem::path(kDriverFolder));
  auto& s = SchemaStore();
  std::lock_guard lk(s.mu);
  s.texts = std::move(texts);
}

std::vector<std::string> Schemas() {
  auto& s = SchemaStore();
  std::lock_guard lk(s.mu);
  return s.texts;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  if (ch->Options && ch->Options->Has<ExtensionOption>()) {
    option_ = ch->Options->Get<ExtensionOption>();
  } else {
    Logger().Error("{}", kNoOption);
  }
}

Collector::~Collector() { (void)Stop(); }

// Null until launch creates the client, and again once Stop has taken it.
std::shared_ptr<PluginClient> Collector::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

Result<> Collector::launch() {
  if (!option_) return Fail("extension option is required");
  auto program = DriverProgram(option_->ID);
  if (!program) return Fail(std::move(program.error()));
  std::shared_ptr<PluginClient> client;
  {
    std::lock_guard lk(mu_);
    // A stop that came first leaves nothing to start (and nothing behind that it would not end).
    if (!running_) return Fail("channel stopped");
    // client_ is set before the slow Start below, which runs without the lock, so a Stop arriving
    // meanwhile can take the client and kill it.
    client_ = PluginClient::New({.program = *program, .cookie = Cookie(), .logger = FrameworkLog()});
    client = client_;
  }
  if (auto r = client->Start(); !r) return r;
  auto d = client->Dispense(kDriverPlugin);
  if (!d) return Fail(std::move(d.error()));
  std::lock_guard lk(mu_);
  driver_ = std::move(*d);
  return {};
}

std::vector<PointSpec> Collector::pointSpecs() const {
  std::vector<PointSpec> out;
  auto devices = GetDeviceMap();
  if (!devices) return out;
  for (const auto& [id, device] : *devices) {
    for (const auto& [pid, p] : device->PointMap) {
      const auto& row = p->DevicePoint;
      if (row.Virtual) continue;
      // The period is clamped to 32 bits instead of wrapping: 5000000000 becomes 2147483647.
      out.push_back({.device_id = row.DeviceID,
                     .point_id = row.PointID,
                     .dev_addr = row.DevAddr,
                     .point_addr = row.Addr,
                     .mode = row.AccessMode,
                     .scanning_period = static_cast<int32_t>(std::clamp<int64_t>(row.UpdateInterval, INT32_MIN, INT32_MAX)),
                     .value_type = row.ValueType,
                     .is_array = row.IsArray});
    }
  }
  return out;
}

Result<> Collector::Start() {
  if (auto r = launch(); !r) {
    Logger().Error("{}", r.error().What());
    return r;
  }
  Logger().Info("channel start");
  if (auto r = InitPoints([](Device&, MeasurePoint&) -> Result<> { return {}; }); !r) {
    Logger().Warn("init thing error: {}\n", r.error().What());
    return r;
  }
  if (!running_) return {};
  std::stop_token token;
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !driver_) return {};
    // The new source is made under the same lock Stop uses. Either Stop came first and the check
    // above returns, or it comes later and cancels this very token.
    cancel_ = std::stop_source();
    token = cancel_.get_token();
    driver = driver_;
  }
  auto points = pointSpecs();
  // Without options the driver receives the JSON text null.
  std::string config = "null";
  if (option_->Options) {
    try {
      config = option_->Options->dump();
    } catch (const std::exception& e) {
      Logger().Error("json marshal extension option err: {}", e.what());
      return Failf("json marshal extension option err: {}", e.what());
    }
  }
  auto r = driver->Start(token, GetDataChannel()->ID, config, points, std::make_shared<North>(this));
  if (!r) {
    Logger().Error("start external driver err: {}", r.error().What());
    // A driver that ended the call on its own (a crash, a broken connection) can no longer say so.
    if (running_) Disconnected();
    return r;
  }
  while (running_ && !Wait(token, std::chrono::seconds(1))) {
    // The same lock as in DataUpdate, so the dead-time check never runs in the middle of a batch
    // of records.
    std::lock_guard lk(data_mu_);
    HandleDeadtime();
  }
  return {};
}

Result<> Collector::Stop() {
  Logger().Info("channel stop");
  std::shared_ptr<Driver> driver;
  std::shared_ptr<PluginClient> client;
  {
    std::lock_guard lk(mu_);
    // The exchange lets only one call request the stop. Tokens already handed out keep their own
    // share of the stop state, so replacing cancel_ does not undo the request.
    if (running_.exchange(false)) {
      cancel_.request_stop();
      cancel_ = std::stop_source(std::nostopstate);
    }
    // Moving both out makes later writes fail with "channel not started" and leaves a second Stop
    // no driver to end. It also keeps mu_ free during the calls below.
    driver = std::move(driver_);
    client = std::move(client_);
  }
  if (driver) {
    // The driver is asked to stop before its client is killed; a failure is only logged, so the
    // kill still follows.
    if (auto r = driver->Stop(kDriverStopTimeout, GetDataChannel()->ID); !r) {
      Logger().Error("stop external driver err: {}", r.error().What());
    }
  }
  Logger().Info("channel stopped");
  if (client) client->Kill();
  StopStateTimer();
  return {};
}

void Collector::DataUpdate(const std::vector<iot::PointData>& records) {
  std::lock_guard lk(data_mu_);
  for (const auto& rec : records) {
    auto p = GetPoint(rec.DeviceID, rec.PointID);
    if (!p) continue;
    // Quality is set only after the value was accepted; a refused value leaves the old quality,
    // and the remaining records are still processed.
    if (auto r = p->UpdateValue(rec.Value); !r) {
      Logger().Error("update value error: {}", r.error().What());
    } else {
      p->SetQuality(rec.Quality);
    }
  }
  // Called once for the whole batch, after its records are applied and with data_mu_ still held.
  HandleData();
}

Result<> Collector::write(const std::string& device_id, const std::string& point_id, const std::string& value) {
  if (!running_) return Fail("channel not started");
  auto p = GetPoint(device_id, point_id);
  if (!p) return Failf("point not found:{}", point_id);
  // Virtual points are the gateway's own: the driver never knew them.
  if (p->DevicePoint.Virtual) return p->UpdateValue(Value(value));
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard lk(mu_);
    // The copied pointer keeps the driver object alive if Stop drops driver_ during the call, and
    // mu_ is not held while the driver works.
    driver = driver_;
  }
  if (!driver) return Fail("channel not started");
  return driver->SetValue(kDriverWriteTimeout, GetDataChannel()->ID, p->DevicePoint.DevAddr, p->DevicePoint.Addr,
                          value);
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  auto r = write(req.DeviceID, req.PointID, req.Value);
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Fail("channel not started");
  // Keeps batches from mixing with each other; a single SetValue does not take this lock.
  std::lock_guard lk(write_mu_);
  for (const auto& [device_id, points] : req.Devices) {
    for (const auto& [point_id, value] : points) {
      if (auto r = write(device_id, point_id, value); !r) {
        Logger().Info("set value error: {}", r.error().What());
        // The first failure ends the batch without undoing anything: if the second of three writes
        // fails, the first stays written and the third is not sent.
        return r;
      }
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::plugin
