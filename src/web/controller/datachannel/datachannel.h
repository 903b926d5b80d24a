// The data channel API: channel rows, their collectors (through the channel supervisor), OPC
// browsing, the database connect test, plug-in schemas, channel workbooks, templates and the
// OPC UA client certificate. Routes below "/api/v1/datachannel", login and AdminFilter; the two
// template downloads beside the group without login. Stored option passwords never leave
// through this API: replies carry them empty, and an update that sends one empty keeps it.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/collector.h"
#include "driver/database/options.h"
#include "models/data_channel.h"
#include "util/error.h"
#include "util/json.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::datachannel {

// The channel supervisor's operations the API uses; empty members use the process-wide supervisor.
struct SupervisorOps {
  std::function<void(std::string_view id)> StopDataChannel;
  std::function<void(std::string_view id)> RestartDataChannel;
  std::function<Result<std::optional<OrderedJson>>(std::string_view id)> Browse;
  std::function<Result<std::vector<std::string>>(std::string_view id)> GetOPCServers;
  std::function<std::shared_ptr<driver::Collector>(std::string_view id)> GetCollector;
};
void SetSupervisor(SupervisorOps ops);

// Variable browsing of running OPC DA and OPC UA collectors, provided where those collectors
// are built. Without it every running collector answers 400 "not supported".
enum class BrowseKind { None, OpcDa, OpcUa };
struct VarBrowser {
  std::function<BrowseKind(const driver::Collector&)> Kind;
  // Tag -> {"Value","Quality","Timestamp"}; tags whose value text is empty left out.
  std::function<Result<OrderedJson>(driver::Collector&, const std::vector<std::string>& tags)> OpcDa;
  // The variable nodes below the node.
  std::function<Result<OrderedJson>(driver::Collector&, std::string_view node_id)> OpcUa;
};
void SetVarBrowser(VarBrowser b);

// A connection pool of an external database for the connect test.
class DatabasePool {
 public:
  virtual ~DatabasePool() = default;
  // Pings within the deadline; a ping that ran out of time fails with the code kPingTimeout.
  virtual Result<> Ping(std::chrono::milliseconds deadline) = 0;
};
inline constexpr std::string_view kPingTimeout = "ping-timeout";
// Builds the pool for "mysql", "mssql", "postgres" or "clickhouse" (no connection opened yet).
using DatabaseConnect = std::function<Result<std::shared_ptr<DatabasePool>>(const driver::database::DatabaseChannel&)>;
// Installs the connector of one type (the database connectors register theirs). The four types
// without a connector answer "err_database_connect" "not supported".
void SetDatabaseConnector(std::string type, DatabaseConnect connect);

// The plug-in schema texts (the plug-in host's list); without a source the list is empty.
void SetPluginSchemas(std::function<std::vector<std::string>()> source);

// Channel workbooks; empty members use the channel service and its built-in templates.
struct ChannelWorkbooks {
  std::function<Result<>(std::string_view workbook)> Import;
  std::function<Result<>(std::string_view workbook)> ImportPoints;
  std::function<Result<std::string>(std::string_view protocol, std::string_view search)> Export;
  std::function<Result<std::string>()> Template;
  std::function<Result<std::string>()> PointsTemplate;
};
void SetChannelWorkbooks(ChannelWorkbooks w);

// Where the OPC UA client certificate (DER) is read.
inline constexpr const char* kClientCertFile = "./opcua/client/cert.der";

// Option passwords (the fields their records mark secret) emptied.
void HidePasswords(models::DataChannel& c);
// Empty option passwords of `update` take the stored ones.
void KeepStoredPasswords(models::DataChannel& update, const models::DataChannel& stored);

class DataChannelController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

  void getAll(http::Context& c);
  void query(http::Context& c);
  void one(http::Context& c);
  void create(http::Context& c);
  void update(http::Context& c);
  void remove(http::Context& c);
  void updateGroup(http::Context& c);
  void enabled(http::Context& c);
  void disabled(http::Context& c);
  void restart(http::Context& c);
  void browse(http::Context& c);
  void browseVars(http::Context& c);
  void getOPCServers(http::Context& c);
  void connectTest(http::Context& c);
  void getPlugins(http::Context& c);
  void importDatachannels(http::Context& c);
  void importPoints(http::Context& c);
  void exportDatachannels(http::Context& c);
  void exportOpcUaClientCert(http::Context& c);
  void downloadTemplate(http::Context& c);
  void downloadPointsTemplate(http::Context& c);
};

// Puts the controller into the registry (the controller table of start-up calls it).
void Register();

}  // namespace corvane::web::controller::datachannel
