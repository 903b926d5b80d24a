#include "app/wiring.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "app/drivers.h"
#include "app/io.h"
#include "app/sequence.h"
#include "cache/redis/redis.h"
#include "config/config.h"
#include "config/flag.h"
#include "database/database.h"
#include "datachannel/router.h"
#include "datachannel/supervisor.h"
#include "driver/opcua/client_cert.h"
#include "driver/opcda/collector.h"
#include "driver/opcua/collector.h"
#include "driver/plugin/collector.h"
#include "driver/worker_pool.h"
#include "dtu/dtu.h"
#include "log/elastic/elastic.h"
#include "log/log.h"
#include "log/filelog/filelog.h"
#include "log/influxdb/influxdb.h"
#include "perf/perf.h"
#include "processor/processor.h"
#include "scan/scan.h"
#include "service/device_points_store.h"
#include "service/store.h"
#include "transpond/huawei/huawei.h"
#include "transpond/opcuaserver/opcuaserver.h"
#include "transpond/transpond_v3/services.h"
#include "transpond/transpond.h"
#include "tsdb/tsdb.h"
#include "web/config_options.h"
#include "web/controller/apicommon/apicommon.h"
#include "web/controller/datachannel/datachannel.h"
#include "web/controller/system/system.h"
#include "web/controller/tsdb/tsdb.h"
#include "web/controllers.h"
#include "web/ws2/ws2.h"
#include "web/web.h"

namespace corvane::app {

namespace {

// The connection test of external databases uses the collector's connectors (it offers no
// Oracle test).
class DatabaseHandlePool final : public web::controller::datachannel::DatabasePool {
 public:
  explicit DatabaseHandlePool(std::shared_ptr<database::Handle> h) : h_(std::move(h)) {}
  ~DatabaseHandlePool() override { h_->Close(); }
  Result<> Ping(std::chrono::milliseconds deadline) override {
    auto r = h_->Ping(deadline);
    if (!r && r.error().Is(database::kErrTimeout)) {
      Error late(r.error().What());
      late.WithCode(std::string(web::controller::datachannel::kPingTimeout));
      return Fail(late);
    }
    return r;
  }

 private:
  std::shared_ptr<database::Handle> h_;
};

void WireDatabaseConnectors() {
  for (const char* kind : {"mysql", "postgres", "mssql", "clickhouse"}) {
    web::controller::datachannel::SetDatabaseConnector(
        kind, [](const driver::database::DatabaseChannel& o)
                  -> Result<std::shared_ptr<web::controller::datachannel::DatabasePool>> {
          auto h = database::Connect(o);
          if (!h) return Fail(h.error());
          return std::make_shared<DatabaseHandlePool>(std::move(*h));
        });
  }
}

}  // namespace
namespace {

// A slot from two functions.
class FnSubsystem : public Subsystem {
 public:
  FnSubsystem(std::string name, std::function<Result<>()> start, std::function<void()> stop = {})
      : name_(std::move(name)), start_(std::move(start)), stop_(std::move(stop)) {}
  std::string_view Name() const override { return name_; }
  Result<> Start() override { return start_ ? start_() : Result<>{}; }
  void Stop(Deadline) override {
    if (stop_) stop_();
  }

 private:
  std::string name_;
  std::function<Result<>()> start_;
  std::function<void()> stop_;
};

Result<> StartRedis() {
  auto cfg = config::Get();
  if (!cfg->Redis) return {};
  const auto& r = *cfg->Redis;
  cache::redis::Options o;
  o.addr = r.Addr;
  o.password = r.Password;
  o.db = r.DB;
  o.max_idle = r.MaxIdle;
  o.max_active = r.MaxActive;
  o.idle_timeout = r.IdleTimeout;
  o.connect_timeout = r.ConnectTimeout;
  o.read_timeout = r.ReadTimeout;
  o.write_timeout = r.WriteTimeout;
  return cache::redis::Init(o);
}

Result<> RunDTU() {
  auto cfg = config::Get();
  dtu::Options o;
  if (cfg->DTUServer) {
    o.enabled = cfg->DTUServer->Enabled;
    o.port = cfg->DTUServer->Port;
    o.id_length = cfg->DTUServer->IDLength;
  }
  return dtu::Default().Run(o);
}

Result<> StartDatabase() {
  auto cfg = config::Get();
  service::StartOptions o;
  o.DatabaseType = cfg->DatabaseType;
  o.DataBaseName = cfg->DataBaseName;
  o.DataDir = std::string(config::kDataDir);
  if (cfg->MySQL) {
    o.MySQLAddress = cfg->MySQL->Address;
    o.MaxIdleConns = cfg->MySQL->MaxIdleConns;
    o.MaxOpenConns = cfg->MySQL->MaxOpenConns;
    o.ConnMaxLifetime = cfg->MySQL->ConnMaxLifetime;
  }
  o.ShowSQL = cfg->ShowSQL;
  o.OriginalUsername = cfg->OriginalUsername;
  o.OriginalPassword = cfg->OriginalPassword;
  o.DefaultAdminPassword = cfg->DefaultAdminPassword;
  o.DefaultUserPassword = cfg->DefaultUserPassword;
  auto r = service::Start(o);
  // Start's error already reads "database init error: ..."; the sequence adds that prefix.
  if (!r && r.error().Cause()) return Fail(*r.error().Cause());
  return r;
}

// The (device ID, point ID) pairs of the configured points, for the history re-send.
std::vector<tsdb::PointKey> ConfiguredPoints() {
  std::vector<tsdb::PointKey> out;
  auto keys = service::DevicePointsService{}.AllKeys();
  if (!keys) return out;
  out.reserve(keys->size());
  for (auto& k : *keys) out.push_back({std::move(k.DeviceID), std::move(k.PointID)});
  return out;
}

Result<> StartTimeSeries() {
  tsdb::Settings s = web::controller::tsdb::SettingsOf(config::Get()->TSDB);
  tsdb::SetReadOnlySource([] { return config::Get()->TSDB.ReadOnly; });
  tsdb::SetPointResolver(ConfiguredPoints);
  // Values the store does not take wait on the disk, beside the configuration database (also
  // while history is off: the settings page may switch it on later).
  const int mb = config::Get()->TSDB.SpoolLimitMB;
  const uint64_t limit = uint64_t(mb > 0 ? mb : 1024) << 20;
  if (auto r = tsdb::OpenSpoolFolder(std::filesystem::path(config::kDataDir) / "tsdb-spool", limit); !r) {
    log::Module("tsdb").WithError(r.error()).Error("history spool folder not usable; values wait in memory only");
  }
  auto c = tsdb::Start(s);
  if (!c) return Fail(c.error());
  return {};
}

// What the northbound forwarding calls of the rest of the gateway.
void WireNorthboundServices() {
  auto s = transpond::StoreServices();
  s.SetValue = [](const std::string& device_id, const std::string& point_id, const std::string& value) {
    return datachannel::Handler().SetValue(device_id, point_id, value);
  };
  s.BatchSetValue = [](const iot::BatchSetValueRequest& req) { return datachannel::Handler().BatchSetValue(req); };
  s.RestartDataChannelLater = [](const std::string& id) -> Result<> {
    datachannel::RestartDataChannelLater(id);
    return {};
  };
  s.FetchHistory = [](Time start, Time end, transpond::common::HistoryRowsFunc rows,
                      transpond::common::HistoryDoneFunc done) -> Result<> {
    if (!tsdb::CurrentConnector()) return Fail("tsdb not connected");
    tsdb::FetchHistory(start, end, std::move(rows), std::move(done));
    return {};
  };
  transpond::SetServices(s);
  // Deploy, upload, register, monitor and time over the v3 link; kept for the whole process.
  static auto* v3_services = new transpond::transpond_v3::GatewayServices();
  transpond::SetV3OnConnected([](transpond::transpond_v3::Connector& c) { v3_services->OnConnected(c); });
  transpond::huawei::Ops h;
  h.SetValue = s.SetValue;
  h.BatchSetValue = s.BatchSetValue;
  h.RestartDataChannel = [](const std::string& id) -> Result<> {
    datachannel::RestartDataChannel(id);
    return {};
  };
  transpond::huawei::SetOps(std::move(h));
  transpond::SetOpcUaServer({[]() -> Result<> {
                               transpond::opcuaserver::Run();
                               return {};
                             },
                             [] { transpond::opcuaserver::Stop(); }});
}

// The OPC UA server's view of the gateway; made in the northbound step, after the working folder is set.
void ConfigureOpcUaServer() {
  transpond::opcuaserver::Sources s;
  s.io = &Io().Context();
  s.RangeCollector = [](const std::function<void(const datachannel::CollectorPtr&)>& fn) { datachannel::RangeCollector(fn); };
  s.SetValue = [](std::string_view device_id, std::string_view point_id, std::string_view value) {
    return datachannel::Handler().SetValue(device_id, point_id, value);
  };
  transpond::opcuaserver::Configure(std::move(s));
}

// The OPC UA client collectors: their clients run on the shared I/O context. The channel API
// lists the variables below a node of a running OPC UA collector, and reads the items of a
// running OPC DA collector once.
void WireOpcUaClient() {
  driver::opcua::SetIoContext(&Io().Context());
  namespace dc = web::controller::datachannel;
  dc::VarBrowser b;
  b.Kind = [](const driver::Collector& c) {
    if (dynamic_cast<const driver::opcua::Collector*>(&c)) return dc::BrowseKind::OpcUa;
    if (dynamic_cast<const driver::opcda::Collector*>(&c)) return dc::BrowseKind::OpcDa;
    return dc::BrowseKind::None;
  };
  b.OpcUa = [](driver::Collector& c, std::string_view node) -> Result<OrderedJson> {
    auto* ua = dynamic_cast<driver::opcua::Collector*>(&c);
    if (!ua) return Fail("not supported");
    return ua->BrowseVars(node);
  };
  b.OpcDa = [](driver::Collector& c, const std::vector<std::string>& tags) -> Result<OrderedJson> {
    auto* da = dynamic_cast<driver::opcda::Collector*>(&c);
    if (!da) return Fail("not supported");
    auto vars = da->BrowseVars(tags);
    if (!vars) return std::unexpected(vars.error());
    OrderedJson out = OrderedJson::object();
    for (const auto& [tag, v] : *vars) {
      out[tag] = {{"Value", v.Value}, {"Quality", v.Quality}, {"Timestamp", v.Timestamp}};
    }
    return out;
  };
  dc::SetVarBrowser(std::move(b));
}

scan::Responder& Discovery() {
  static scan::Responder r([] { return config::Get()->SN; });
  return r;
}

// The log sinks LogHook can select. Their addresses come from the environment and the flags
// "es.addr" and "influxdb.host"; a flag re-registers its sink with the new value.
void RegisterLogSinks() {
  static log::elastic::Settings es = log::elastic::DefaultSettings();
  static log::influxdb::Settings influx = [] {
    auto s = log::influxdb::DefaultSettings();
    if (const char* u = std::getenv("INFLUXDB_USERNAME")) s.username = u;
    if (const char* p = std::getenv("INFLUXDB_PASSWORD")) s.password = p;
    return s;
  }();
  auto& flags = config::CommandLine();
  flags.String(std::string(log::elastic::kAddrFlag), es.addr, std::string(log::elastic::kAddrUsage),
               [](std::string v) {
                 log::elastic::ApplyAddrFlag(es, std::move(v));
                 log::elastic::RegisterElasticSink(es);
               });
  flags.String(std::string(log::influxdb::kHostFlag), influx.host, std::string(log::influxdb::kHostUsage),
               [](std::string v) {
                 log::influxdb::ApplyHostFlag(influx, std::move(v));
                 log::influxdb::RegisterInfluxSink(influx);
               });
  log::elastic::RegisterElasticSink(es);
  log::filelog::RegisterFileSink();
  log::influxdb::RegisterInfluxSink(influx);
}

class WebServer : public Subsystem {
 public:
  std::string_view Name() const override { return "web server"; }
  Result<> Start() override {
    auto o = web::OptionsFromConfig(*config::Get());
    o.Websocket = web::ws2::NewService();
    o.Io = &Io().Context();
    // The plug-in drivers' schema files, read once before the channel API can hand them out.
    driver::plugin::LoadSchemas();
    web::controller::datachannel::SetPluginSchemas(driver::plugin::Schemas);
    return web::Run(std::move(o));
  }
  void Stop(Deadline deadline) override {
    if (auto r = web::Shutdown(deadline); !r) log::Module("main").Fatal("Server Shutdown: {}", r.error().What());
    // Updates and restarts that requests left running end before the channels stop.
    web::controller::apicommon::WaitBackground();
  }
};

}  // namespace

void RegisterSubsystems() {
  RegisterLogSinks();
  // Before anything reads channel options: the records, sheets and collectors of every driver.
  RegisterDrivers();
  auto& reg = ProcessSteps();
  reg.Register(Step::HostMetrics, std::make_shared<FnSubsystem>("host metrics", [] { return perf::Start(); }));
  reg.Register(Step::Redis, std::make_shared<FnSubsystem>("redis", StartRedis));
  reg.Register(Step::ConfigDatabase,
               std::make_shared<FnSubsystem>("configuration database", StartDatabase, [] { service::Stop(); }));
  reg.Register(Step::TimeSeries,
               std::make_shared<FnSubsystem>("time-series connector", StartTimeSeries, [] {
                 // Values still on their way get a few seconds to reach the store.
                 (void)tsdb::DrainSpool(std::chrono::seconds(5));
                 tsdb::Close();
               }));
  WireNorthboundServices();
  reg.Register(Step::Northbound,
               std::make_shared<FnSubsystem>("northbound forwarding",
                                             [] {
                                               ConfigureOpcUaServer();
                                               return transpond::Run();
                                             },
                                             [] { transpond::Stop(); }));
  reg.Register(Step::Huawei, std::make_shared<FnSubsystem>(
                                 "huawei forwarding",
                                 [] {
                                   transpond::huawei::Run();
                                   return Result<>{};
                                 },
                                 [] { transpond::huawei::Stop(); }));
  reg.Register(Step::WebServer, std::make_shared<WebServer>());
  // An upgrade ends the process through the ordinary stop: the main task waits for this signal.
  web::controller::system::Options system;
  system.StopAndExit = [] { ::kill(::getpid(), SIGTERM); };
  web::RegisterControllers(std::move(system));
  WireDatabaseConnectors();
  reg.Register(Step::DTUServer, std::make_shared<FnSubsystem>("dtu server", RunDTU));
  // Channels stop before the configuration database closes; the values they handed on last are
  // flushed into the cache.
  reg.Register(Step::Channels, std::make_shared<FnSubsystem>(
                                   "channels",
                                   [] {
                                     // The OPC UA client certificate exists before any collector runs.
                                     // It is made by a run of this program, so the crypto library
                                     // stays out of a gateway without OPC UA (where /proc is not
                                     // mounted, it is made here).
                                     driver::opcua::PrepareClientCert(
                                         std::string(driver::opcua::kClientDir), [](const std::string& dir) {
                                           if (::access("/proc/self/exe", X_OK) != 0) return driver::opcua::GenClientCert(dir);
                                           return driver::opcua::GenClientCertIn("/proc/self/exe", dir);
                                         });
                                     WireOpcUaClient();
                                     return datachannel::Run();
                                   },
                                   [] {
                                     datachannel::Stop();
                                     processor::Default().Flush();
                                   }));
  reg.Register(Step::Discovery, std::make_shared<FnSubsystem>(
                                    "discovery", [] { return Discovery().Start(); }, [] { Discovery().Close(); }));
  reg.Register(Step::PluginProcesses,
               std::make_shared<FnSubsystem>("plugin processes", nullptr, [] { driver::plugin::KillManagedClients(); }));
  // The collectors have stopped by then; later decoding runs on the caller alone.
  reg.Register(Step::WorkerPool, std::make_shared<FnSubsystem>("worker pool", nullptr, [] { driver::SharedPool().Shutdown(); }));
}

}  // namespace corvane::app
