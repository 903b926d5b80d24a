/*
 * Answers the data channel routes: each handler decodes its input, calls the channel service, the
 * supervisor or a workbook function, and replies with JSON or a download. Everything replaceable
 * (supervisor operations, variable browser, database connectors, plug-in source, workbook
 * functions) sits in one mutex-guarded record that the Set functions write; handlers copy a member
 * out under the lock and call the copy after releasing it. Channels pass through ChannelJson on
 * the way out, which empties their option passwords, and update puts stored passwords back before
 * saving. Handlers that change the row and the collector need a fixed order between the two steps.
 */
#include "web/controller/datachannel/datachannel.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "datachannel/supervisor.h"
#include "log/log.h"
#include "service/data_channels_store.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"
#include "web/controller/datachannel/workbooks.h"

namespace corvane::web::controller::datachannel {

namespace sup = ::corvane::datachannel;

namespace {

using apicommon::RequestForm;

constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// One mutex covers all members, so a reader must not call a stored function while holding it: the
// mutex is not recursive, and a callback that used one of the Set functions would deadlock.
struct Seams {
  std::mutex mu;
  SupervisorOps ops;
  VarBrowser browser;
  std::map<std::string, DatabaseConnect, std::less<>> connectors;
  std::function<std::vector<std::string>()> plugins;
  ChannelWorkbooks workbooks;
};

// A function-local static is built on first use, and its construction is thread-safe. Other code
// can therefore install its functions during static initialisation without depending on the order
// of source files.
Seams& S() {
  static Seams s;
  return s;
}

// Returns a copy by value, so the lock is held just for the copying. A slow browse or restart then
// blocks no other request, and a concurrent Set call cannot destroy the function being run.
template <typename T>
T Copy(T Seams::*member) {
  std::lock_guard lk(S().mu);
  return S().*member;
}

// The fallback is decided per operation: installing SupervisorOps with just Browse filled leaves
// stop, restart and the others on the process-wide supervisor.
void StopChannel(std::string_view id) {
  auto ops = Copy(&Seams::ops);
  if (ops.StopDataChannel) return ops.StopDataChannel(id);
  sup::StopDataChannel(id);
}

void RestartChannel(std::string_view id) {
  auto ops = Copy(&Seams::ops);
  if (ops.RestartDataChannel) return ops.RestartDataChannel(id);
  sup::RestartDataChannel(id);
}

Result<std::optional<OrderedJson>> BrowseChannel(std::string_view id) {
  auto ops = Copy(&Seams::ops);
  if (ops.Browse) return ops.Browse(id);
  return sup::Browse(id);
}

Result<std::vector<std::string>> OPCServers(std::string_view id) {
  auto ops = Copy(&Seams::ops);
  if (ops.GetOPCServers) return ops.GetOPCServers(id);
  return sup::GetOPCServers(id);
}

// The shared pointer keeps the collector object alive for the caller even if the supervisor drops
// it meanwhile. Null means there is no collector for the id.
std::shared_ptr<driver::Collector> CollectorOf(std::string_view id) {
  auto ops = Copy(&Seams::ops);
  if (ops.GetCollector) return ops.GetCollector(id);
  return sup::GetCollector(id);
}

// Fills gaps one member at a time, so the result has a default for each function not installed and
// the handlers can call them without a test. With just Export installed, imports and both
// templates still come from DefaultWorkbooks.
ChannelWorkbooks Workbooks() {
  ChannelWorkbooks w = Copy(&Seams::workbooks);
  ChannelWorkbooks d = DefaultWorkbooks();
  if (!w.Import) w.Import = d.Import;
  if (!w.ImportPoints) w.ImportPoints = d.ImportPoints;
  if (!w.Export) w.Export = d.Export;
  if (!w.Template) w.Template = d.Template;
  if (!w.PointsTemplate) w.PointsTemplate = d.PointsTemplate;
  return w;
}

// Takes the channel by value because the passwords are emptied in place: the caller's object keeps
// them unless it was moved in. Replies that contain a channel must be built here, or the passwords
// would go out with it.
OrderedJson ChannelJson(models::DataChannel c) {
  HidePasswords(c);
  return models::ToJson(c);
}

OrderedJson ChannelList(std::vector<models::DataChannel> list) {
  OrderedJson a = OrderedJson::array();
  for (auto& c : list) a.push_back(ChannelJson(std::move(c)));
  return a;
}

// A channel from a JSON body; any fault is the decoder's message.
Result<models::DataChannel> DecodeChannel(const http::Context& c) {
  auto j = apicommon::ReadJsonBody(c);
  if (!j) return Fail(j.error());
  // A literal null body is refused here as well as arrays and scalars, unlike in browseVars, which
  // lets null through.
  if (!j->is_object()) return Fail(apicommon::TypeError(*j, "DataChannel"));
  return models::DataChannelFromJson(*j);
}

void Attachment(http::Context& c, std::string_view filename) {
  c.Header("Content-Disposition", fmt::format("attachment; filename={}", filename));
}

}  // namespace

void SetSupervisor(SupervisorOps ops) {
  std::lock_guard lk(S().mu);
  S().ops = std::move(ops);
}

void SetVarBrowser(VarBrowser b) {
  std::lock_guard lk(S().mu);
  S().browser = std::move(b);
}

// An empty function removes the type's entry, so a later connect test treats that type as having
// no connector. A second call for the same type replaces the first.
void SetDatabaseConnector(std::string type, DatabaseConnect connect) {
  std::lock_guard lk(S().mu);
  if (connect) {
    S().connectors[std::move(type)] = std::move(connect);
  } else {
    S().connectors.erase(type);
  }
}

void SetPluginSchemas(std::function<std::vector<std::string>()> source) {
  std::lock_guard lk(S().mu);
  S().plugins = std::move(source);
}

void SetChannelWorkbooks(ChannelWorkbooks w) {
  std::lock_guard lk(S().mu);
  S().workbooks = std::move(w);
}

void HidePasswords(models::DataChannel& c) {
  if (c.Options) c.Options->HideSecrets();
}

// Counterpart of HidePasswords: a client that reads a channel gets an empty password and usually
// sends it back unchanged. With "abc" stored and "" in the update, "abc" is kept; a new value
// "xyz" stays. If either side has no options, nothing is carried over.
void KeepStoredPasswords(models::DataChannel& update, const models::DataChannel& stored) {
  if (update.Options && stored.Options) update.Options->KeepSecrets(*stored.Options);
}

void DataChannelController::Init(http::RouterGroup& api) {
  // Handlers added to g run behind both filters, in this order; a route added to api directly gets
  // neither. The lambdas capture this, so the controller has to outlive the router.
  auto g = api.Group("/v1/datachannel", authz::HandleAuth, AdminFilter());
  g.GET("", [this](http::Context& c) { getAll(c); });
  g.GET("/query", [this](http::Context& c) { query(c); });
  g.GET("/one", [this](http::Context& c) { one(c); });
  g.POST("", [this](http::Context& c) { create(c); });
  g.PUT("", [this](http::Context& c) { update(c); });
  g.DELETE("/:id", [this](http::Context& c) { remove(c); });
  g.PUT("/update_group", [this](http::Context& c) { updateGroup(c); });
  g.POST("/enabled", [this](http::Context& c) { enabled(c); });
  g.POST("/disabled", [this](http::Context& c) { disabled(c); });
  g.POST("/restart", [this](http::Context& c) { restart(c); });
  g.GET("/browse", [this](http::Context& c) { browse(c); });
  g.GET("/browseVars", [this](http::Context& c) { browseVars(c); });
  g.POST("/browseVars", [this](http::Context& c) { browseVars(c); });
  g.GET("/getOPCServers", [this](http::Context& c) { getOPCServers(c); });
  g.POST("/database/connect_test", [this](http::Context& c) { connectTest(c); });
  g.GET("/plugins", [this](http::Context& c) { getPlugins(c); });
  g.POST("/import", [this](http::Context& c) { importDatachannels(c); });
  g.POST("/import_points", [this](http::Context& c) { importPoints(c); });
  // The workbook holds the option passwords (its import relies on them): admins only.
  g.GET("/export", apicommon::AdminOnly(), [this](http::Context& c) { exportDatachannels(c); });
  g.GET("/export_opc_ua_client_cert", [this](http::Context& c) { exportOpcUaClientCert(c); });
  api.GET("/v1/datachannel/download_template", [this](http::Context& c) { downloadTemplate(c); });
  api.GET("/v1/datachannel/download_points_template", [this](http::Context& c) { downloadPointsTemplate(c); });
}

void DataChannelController::getAll(http::Context& c) {
  SuccessResponse(c, ChannelList(service::DatachannelService{}.FindAll()));
}

void DataChannelController::query(http::Context& c) {
  auto f = RequestForm::Read(c, "QueryRequest");
  if (InternalErrorResponse(c, f)) return;
  models::QueryRequest req;
  // The braces evaluate all three reads before the loop starts, so every field is filled or has
  // failed by then; the loop reports the first failure in the order search, limit, offset.
  for (auto r : {f->Text("search", req.Search), f->Int("limit", req.Limit), f->Int("offset", req.Offset)}) {
    if (InternalErrorResponse(c, r)) return;
  }
  // Zero means the default page size, not "no rows": limit 0 with offset 20 asks for up to 10 rows
  // after the first 20. Other values pass unchanged.
  if (req.Limit == 0) req.Limit = 10;
  SuccessResponse(c, ChannelList(service::DatachannelService{}.Query(req)));
}

void DataChannelController::one(http::Context& c) {
  auto ch = service::DatachannelService{}.FindByID(c.Query("id"));
  // An unknown id is no error: the reply is a success without data, and clients have to tell it
  // apart by that.
  if (!ch) return SuccessResponse(c);
  SuccessResponse(c, ChannelJson(std::move(*ch)));
}

void DataChannelController::create(http::Context& c) {
  auto ch = DecodeChannel(c);
  if (!ch) return BadRequestResponse(c, ch.error().What());
  // An empty group id from the client means "no group" and is turned into an absent value, so the
  // row does not refer to a group whose id is the empty string.
  if (ch->GroupID && ch->GroupID->empty()) ch->GroupID.reset();
  if (auto r = service::DatachannelService{}.Create(*ch); !r) {
    // A taken name gets its own code, so that the client can tell it from a storage failure, which
    // goes out as an internal error.
    if (r.error().Is(service::kErrChannelNameInUse)) return FailResponseWithCode(c, "datachannel_1", "name conflict");
    InternalErrorResponse(c, &r.error());
    return;
  }
  SuccessResponse(c, ChannelJson(std::move(*ch)));
}

void DataChannelController::update(http::Context& c) {
  auto ch = DecodeChannel(c);
  if (!ch) return BadRequestResponse(c, ch.error().What());
  if (ch->ID.empty()) return BadRequestResponse(c, "id is required");
  service::DatachannelService svc;
  // Must run before Update, which would otherwise store the emptied passwords of an earlier reply.
  // An id without a stored row skips the merge and leaves the outcome to Update.
  if (auto stored = svc.FindByID(ch->ID)) KeepStoredPasswords(*ch, *stored);
  if (auto r = svc.Update(*ch); !r) {
    if (r.error().Is(service::kErrChannelNameInUse)) return FailResponseWithCode(c, "datachannel_1", "name conflict");
    InternalErrorResponse(c, &r.error());
    return;
  }
  // The id is copied because the task may run after this handler has returned, and because ch is
  // moved from in the reply below.
  std::string id = ch->ID;
  // The collector follows the saved row: a disabled channel is stopped, any other restarted so
  // that it picks up the change. This runs in the background, so success means the row was stored,
  // not that the collector is connected.
  if (ch->Disabled) {
    apicommon::Background([id] { StopChannel(id); });
  } else {
    apicommon::Background([id] { RestartChannel(id); });
  }
  SuccessResponse(c, ChannelJson(std::move(*ch)));
}

void DataChannelController::remove(http::Context& c) {
  std::string id(c.Param("id"));
  if (id.empty()) return BadRequestResponse(c, "id");
  // Stopping comes before deleting, so that no collector is left running for a row that is gone.
  // It is done in the request itself, not in the background as in update.
  StopChannel(id);
  if (auto r = service::DatachannelService{}.Delete(id); InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void DataChannelController::updateGroup(http::Context& c) {
  auto f = RequestForm::Read(c, "DataChannelGroupMove");
  if (!f) return BadRequestResponse(c, f.error().What());
  std::string id, group;
  for (auto r : {f->Text("id", id), f->Text("groupID", group)}) {
    if (!r) return BadRequestResponse(c, r.error().What());
  }
  // Just the channel id is required. An empty groupID passes on to SetGroup.
  if (id.empty()) {
    return BadRequestResponse(c, "Key: 'DataChannelGroupMove.ID' Error:Field validation for 'ID' failed on the 'required' tag");
  }
  if (auto r = service::DatachannelService{}.SetGroup(id, group); InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void DataChannelController::enabled(http::Context& c) {
  std::string id = c.PostForm("id");
  if (id.empty()) return BadRequestResponse(c, "id is required");
  // The flag is stored first: if that fails, the handler answers and the collector is left as it
  // was. The restart then runs in the request, so the reply waits for it to return.
  if (auto r = service::DatachannelService{}.SetDisabled(id, false); InternalErrorResponse(c, r)) return;
  RestartChannel(id);
  SuccessResponse(c);
}

void DataChannelController::disabled(http::Context& c) {
  std::string id = c.PostForm("id");
  if (id.empty()) return BadRequestResponse(c, "id is required");
  // Same order as in enabled: a failed write leaves the collector running, in line with the row
  // that still says enabled.
  if (auto r = service::DatachannelService{}.SetDisabled(id, true); InternalErrorResponse(c, r)) return;
  StopChannel(id);
  SuccessResponse(c);
}

void DataChannelController::restart(http::Context& c) {
  std::string id = c.PostForm("id");
  if (id.empty()) return BadRequestResponse(c, "id is required");
  // The reply goes out without waiting, and nothing from the restart reaches the client. The id is
  // not looked up first, so an unknown one also gets a success.
  apicommon::Background([id] { RestartChannel(id); });
  SuccessResponse(c);
}

void DataChannelController::browse(http::Context& c) {
  auto tree = BrowseChannel(c.Query("id"));
  if (InternalErrorResponse(c, tree)) return;
  // Two layers are unwrapped here: the Result has already been checked for an error, and the
  // optional inside may still be empty, which is answered as a success without data.
  if (!*tree) return SuccessResponse(c);
  SuccessResponse(c, **tree);
}

void DataChannelController::browseVars(http::Context& c) {
  auto f = RequestForm::Read(c, "BrowseRequest");
  if (InternalErrorResponse(c, f)) return;
  // A JSON body has to be an object, or null, which goes on as a request without fields and then
  // fails on the missing dataChannelID below. Requests that are not JSON skip this test.
  if (f->IsJson() && !f->Body()->is_object() && !f->Body()->is_null()) {
    Error e = apicommon::TypeError(*f->Body(), "BrowseRequest");
    InternalErrorResponse(c, &e);
    return;
  }
  std::string channel, node;
  std::vector<std::string> tags;
  for (auto r : {f->Text("dataChannelID", channel), f->Text("nodeID", node), f->TextList("tags", tags)}) {
    if (InternalErrorResponse(c, r)) return;
  }
  if (channel.empty()) return BadRequestResponse(c, "dataChannelID is required");
  // Browsing works on the channel's collector, not on its row, so a stored channel for which the
  // supervisor returns no collector is answered with "data channel not found" too.
  auto collector = CollectorOf(channel);
  if (!collector) return BadRequestResponse(c, "data channel not found");
  VarBrowser b = Copy(&Seams::browser);
  // The kind decides which field is required: tags for OPC DA, a node id for OPC UA. A kind whose
  // browse function is not installed matches neither branch and ends at "not supported".
  BrowseKind kind = b.Kind ? b.Kind(*collector) : BrowseKind::None;
  if (kind == BrowseKind::OpcDa && b.OpcDa) {
    if (tags.empty()) return BadRequestResponse(c, "tags is required");
    auto vars = b.OpcDa(*collector, tags);
    if (InternalErrorResponse(c, vars)) return;
    return SuccessResponse(c, *vars);
  }
  if (kind == BrowseKind::OpcUa && b.OpcUa) {
    if (node.empty()) return BadRequestResponse(c, "node id is required");
    auto vars = b.OpcUa(*collector, node);
    if (InternalErrorResponse(c, vars)) return;
    return SuccessResponse(c, *vars);
  }
  BadRequestResponse(c, "not supported");
}

void DataChannelController::getOPCServers(http::Context& c) {
  auto list = OPCServers(c.Query("id"));
  if (InternalErrorResponse(c, list)) return;
  // An empty list is sent as a success without data, not as an empty array.
  if (list->empty()) return SuccessResponse(c);
  SuccessResponse(c, Json(*list));
}

void DataChannelController::connectTest(http::Context& c) {
  auto j = apicommon::ReadJsonBody(c);
  if (!j) return BadRequestResponse(c, j.error().What());
  if (!j->is_object()) return BadRequestResponse(c, apicommon::TypeError(*j, "DatabaseChannel").What());
  models::JsonIssues issues;
  auto opts = models::RecordFromJson<driver::database::DatabaseChannel>(*j, &issues);
  // Decoding collects its complaints instead of stopping; the client is told the first one.
  if (!issues.empty()) return BadRequestResponse(c, issues.front());
  static const std::vector<std::string_view> kKnown = {"mysql", "mssql", "postgres", "clickhouse"};
  DatabaseConnect connect;
  {
    // The connector is copied out under the lock and called after it, since building a pool is
    // foreign code that may take time.
    std::lock_guard lk(S().mu);
    if (auto it = S().connectors.find(opts.Driver); it != S().connectors.end()) connect = it->second;
  }
  // Starts as the failure for an unknown driver and is replaced when more is known. Without
  // connectors, "mysql" ends as "not supported", while "sqlite" keeps "unsupported database
  // driver: sqlite". An installed connector is used even if its type is not in kKnown.
  Result<std::shared_ptr<DatabasePool>> pool = Fail(fmt::format("unsupported database driver: {}", opts.Driver));
  if (connect) {
    pool = connect(opts);
  } else if (std::find(kKnown.begin(), kKnown.end(), opts.Driver) != kKnown.end()) {
    pool = Fail("not supported");
  }
  if (!pool) return FailResponseWithCode(c, "err_database_connect", pool.error().What());
  // The pool may not have opened a connection yet, so the ping is the actual test. Running out of
  // the five seconds is reported with the same code as a pool that could not be built; other ping
  // errors go out as internal errors.
  auto ping = (*pool)->Ping(std::chrono::seconds(5));
  if (!ping) {
    if (ping.error().Is(kPingTimeout)) return FailResponseWithCode(c, "err_database_connect", ping.error().What());
    InternalErrorResponse(c, &ping.error());
    return;
  }
  SuccessResponse(c);
}

void DataChannelController::getPlugins(http::Context& c) {
  auto source = Copy(&Seams::plugins);
  std::vector<std::string> list = source ? source() : std::vector<std::string>{};
  SuccessResponse(c, Json(list));
}

namespace {

// The uploaded workbook: 500 without a file, "import-file-too-large" above 10 MiB.
const http::FormFile* UploadedWorkbook(const BaseController& ctl, http::Context& c) {
  // A form that could not be parsed is reported with its own error before the file is looked up.
  // Each null return has already sent a reply, so callers must return without writing another.
  if (const auto& err = c.FormError()) {
    ctl.InternalErrorResponse(c, &*err);
    return nullptr;
  }
  const http::FormFile* file = c.GetFormFile("file");
  if (!file) {
    Error e("http: no such file");
    ctl.InternalErrorResponse(c, &e);
    return nullptr;
  }
  // The limit itself is allowed: a file of exactly kMaxImportFileSize bytes is imported, one byte
  // more is refused.
  if (file->data.size() > apicommon::kMaxImportFileSize) {
    apicommon::ImportFileTooLarge(c);
    return nullptr;
  }
  return file;
}

}  // namespace

void DataChannelController::importDatachannels(http::Context& c) {
  const http::FormFile* file = UploadedWorkbook(*this, c);
  if (!file) return;
  if (auto r = Workbooks().Import(file->data); !r) return ErrorResponse(c, r.error());
  SuccessResponse(c);
}

void DataChannelController::importPoints(http::Context& c) {
  const http::FormFile* file = UploadedWorkbook(*this, c);
  if (!file) return;
  if (auto r = Workbooks().ImportPoints(file->data); !r) return ErrorResponse(c, r.error());
  SuccessResponse(c);
}

void DataChannelController::exportDatachannels(http::Context& c) {
  auto f = RequestForm::Read(c, "DataChannelExportRequest");
  if (InternalErrorResponse(c, f)) return;
  std::string protocol, search;
  for (auto r : {f->Text("protocol", protocol), f->Text("search", search)}) {
    if (InternalErrorResponse(c, r)) return;
  }
  // Empty protocol and search values are passed on as they are. The attachment header is set after
  // the error check, so that a failed export is not offered as a file.
  auto book = Workbooks().Export(protocol, search);
  if (InternalErrorResponse(c, book)) return;
  Attachment(c, "数据通道表.xlsx");
  c.Data(200, kXlsxType, std::move(*book));
}

void DataChannelController::exportOpcUaClientCert(http::Context& c) {
  // The path is relative, so it depends on the working directory of the process. Binary mode keeps
  // the DER bytes free of newline translation.
  std::ifstream in(kClientCertFile, std::ios::binary);
  if (!in) {
    Error e(fmt::format("open {}: no such file or directory", kClientCertFile));
    InternalErrorResponse(c, &e);
    return;
  }
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    Error e(fmt::format("read {}: input/output error", kClientCertFile));
    InternalErrorResponse(c, &e);
    return;
  }
  c.Header("Content-Disposition", "attachment; filename= client_cert.der");
  c.Data(200, "application/octet-stream", std::move(der));
}

void DataChannelController::downloadTemplate(http::Context& c) {
  auto book = Workbooks().Template();
  if (InternalErrorResponse(c, book)) return;
  Attachment(c, "通道表.xlsx");
  c.Data(200, kXlsxType, std::move(*book));
}

void DataChannelController::downloadPointsTemplate(http::Context& c) {
  auto book = Workbooks().PointsTemplate();
  if (InternalErrorResponse(c, book)) return;
  Attachment(c, "通道点表.xlsx");
  c.Data(200, kXlsxType, std::move(*book));
}

void Register() { controller::Register(std::make_shared<DataChannelController>()); }

}  // namespace corvane::web::controller::datachannel
