/*
 * Runs the administrative system routes: reboot and restart, base settings, deploy packages and
 * upgrades, plus the commands they start. Handlers answer from the configuration or through
 * functions in the shared State, whose empty loader, exporter and northbound members the
 * constructor fills. Restart and upgrade answer first and leave the script to a background task,
 * which holds its own reference to State and so doesn't depend on the controller. Extra routes
 * must be added before Init, which reads their list once.
 */
#include "web/controller/system/system.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <zip.h>

#include "config/config.h"
#include "log/log.h"
#include "recovery/recovery.h"
#include "util/spawn.h"
#include "web/authz/authz.h"
#include "web/controller/system/package.h"

// The child processes started by Run get this process's environment unchanged.
extern char** environ;

namespace corvane::web::controller::system {

namespace {

log::Log Log() { return log::Module("web"); }

// Tasks started by requests (the delayed scripts); each is joined when the next one starts
// after it has ended, and at process end. A task that ends the process itself is let go.
class Tasks {
 public:
  // The list is swapped out under the lock and joined without it, so that waiting for a task
  // doesn't hold up whoever needs mu_.
  ~Tasks() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) {
      // std::exit called in a task destroys the static Tasks object on that task's own thread. A
      // thread can't join itself, the attempt would throw, so this one is detached.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // the process is ending from inside this task
        continue;
      }
      t.thread.request_stop();
      if (t.thread.joinable()) t.thread.join();
    }
  }

  // Clears away finished tasks before adding the new one, so the list doesn't grow with each
  // request. Tasks still running stay in it and aren't waited for.
  void Start(std::function<void(std::stop_token)> fn) {
    std::lock_guard lk(mu_);
    tasks_.remove_if([](Task& t) {
      // The flag is set as the thread's last step, so the join that follows is brief even though
      // mu_ is held.
      if (!t.done->load()) return false;
      if (t.thread.joinable()) t.thread.join();
      return true;
    });
    // The flag is shared between the thread and its list entry, so it stays valid for whichever of
    // the two lasts longer.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                            recovery::Guard([&] { fn(st); });
                            done->store(true);
                          }),
                          done});
  }

 private:
  // A finished thread remains joinable until it is joined, so joinable() can't tell whether a join
  // would wait; done can.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

// Built at the first task and destroyed with the other statics at process end, which is when the
// remaining tasks are joined.
Tasks& BackgroundTasks() {
  static Tasks t;
  return t;
}

// Waits for the delay unless the task is asked to stop; true when the delay passed.
bool Sleep(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, st, d, [] { return false; });
}

// Guards the list in Extra(). Both are function-local statics, so AddRoutes also works from static
// initialisers in other source files.
std::mutex& ExtraMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void(http::RouterGroup&)>>& Extra() {
  static std::vector<std::function<void(http::RouterGroup&)>> v;
  return v;
}

// The base settings as a request carries them: a JSON body for the JSON content type, else
// the form and query fields.
struct BaseSettings {
  std::string SN, Name, MapKey, ProjectID, GatewayID, GatewaySecret, AppSecret, IoTServerUrl, ProductKey, Type;
};

Result<BaseSettings> BindBaseSettings(const http::Context& c) {
  BaseSettings b;
  // One table serves both request forms, so a new field needs a single entry here. The pointers
  // lead into b and are used only before it is returned.
  const std::pair<const char*, std::string*> keys[] = {
      {"sn", &b.SN},
      {"name", &b.Name},
      {"mapKey", &b.MapKey},
      {"projectID", &b.ProjectID},
      {"gatewayID", &b.GatewayID},
      {"gatewaySecret", &b.GatewaySecret},
      {"appSecret", &b.AppSecret},
      {"iotServerUrl", &b.IoTServerUrl},
      {"productKey", &b.ProductKey},
      {"type", &b.Type},
  };
  if (c.ContentType() == "application/json") {
    if (c.Body().empty()) return Fail("EOF");
    auto j = ParseJson(c.Body());
    if (!j) return Fail(j.error());
    // A null body counts as an object without keys, so all fields stay empty.
    if (j->is_null()) return b;
    if (!j->is_object()) return Failf("json: cannot unmarshal {} into Go value of type controller.BaseSettings", j->type_name());
    for (auto [key, field] : keys) {
      auto it = j->find(key);
      // A missing key and null both leave the field empty, and the caller can't tell them apart.
      // Any other type is refused: {"sn": 5} gives an error and isn't converted to "5".
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_string()) {
        return Failf("json: cannot unmarshal {} into Go struct field BaseSettings.{} of type string", it->type_name(), key);
      }
      *field = it->get<std::string>();
    }
    return b;
  }
  // An unreadable form has to be reported before the fields are read, since they would look merely
  // absent.
  if (const auto& err = c.FormError()) return std::unexpected(*err);
  for (auto [key, field] : keys) *field = c.FormValue(key).value_or("");
  return b;
}

// The uploaded part "file", or the error of a missing part or an unreadable form.
Result<const http::FormFile*> UploadedFile(const http::Context& c) {
  if (const auto& err = c.FormError()) return std::unexpected(*err);
  const http::FormFile* f = c.GetFormFile("file");
  if (!f) return Fail("http: no such file");
  // The pointer leads into the request's context and is valid only as long as that is.
  return f;
}

// Cuts at the last separator of either kind, since a client may send a Windows path:
// "C:\tmp\corvane.exe" gives "corvane.exe" and "a/b.zip" gives "b.zip". A name ending in a
// separator gives an empty string.
std::string BaseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Creates or truncates the file and writes the data; the mode is applied to an existing file too.
Result<> WriteUpload(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failf("open {}: {}", target.string(), std::strerror(errno));
  Result<> r;
  // open reduces the mode by the umask: 0755 under a umask of 077 would come out as 0700. Setting
  // it again gives the exact bits.
  if (::fchmod(fd, mode) != 0) r = Failf("chmod {}: {}", target.string(), std::strerror(errno));
  // The view shrinks from the front by what was written, so a partial write continues at the right
  // byte. An interrupted call is repeated without shrinking it.
  while (r && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since the loop would otherwise repeat without progress.
    if (n <= 0) {
      r = Failf("write {}: {}", target.string(), std::strerror(errno));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // close stands first in the condition so that it runs after an earlier error as well; its own
  // error is kept only if there was none before.
  if (::close(fd) != 0 && r) r = Failf("close {}: {}", target.string(), std::strerror(errno));
  return r;
}

// False only for a readable ZIP archive that holds none of the package's three entries: the
// loader would then replace the configuration with nothing. Anything it cannot open is left to
// the loader, which answers "create zip reader error".
bool MayBePackage(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The source borrows the bytes without copying them, so they must stay valid until the archive
  // is discarded below.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return true;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!za) {
    // A failed open leaves the source with the caller; after a successful one it belongs to the
    // archive and goes with it.
    zip_source_free(src);
    return true;
  }
  bool found = false;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && !found; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    std::string_view nm(name);
    // One exact name is enough and ends the loop. An entry in a folder, such as
    // "sub/data_channels.json", doesn't count.
    found = nm == "data_channel_groups.json" || nm == "data_channels.json" || nm == "device_points.json";
  }
  zip_discard(za);
  return found;
}

}  // namespace

// ---- commands ----

Result<> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // Starts the program without a shell and waits for it by polling until it ends or the timeout
  // passes. Success means exit status 0; a failed start, another status, a signal and a timeout
  // each give an error with its own text.
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command");
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but doesn't change the strings. They point into argv,
  // which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list must end with a null pointer; without it the call would read past the array.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no listener or socket leaks into the child
  const util::ChildAttributes attr;  // a script stops on SIGTERM like any program
  pid_t pid = -1;
  // A bare name such as "shutdown" is looked up in PATH, while a name with a slash is run as the
  // path it is.
  const bool search = argv[0].find('/') == std::string::npos;
  int err = search ? posix_spawnp(&pid, args[0], &fa, attr.get(), args.data(), environ)
                   : posix_spawn(&pid, args[0], &fa, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The spawn functions return the error number and don't report through errno, hence
  // strerror(err).
  if (err != 0) return Failf("fork/exec {}: {}", argv[0], std::strerror(err));
  // The steady clock keeps the timeout right even if the system time is changed while the command
  // runs.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child is running, which falls through to the deadline check.
    // Since the exit is looked for first, a child that has just finished counts as finished even
    // at the deadline.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Failf("wait {}: {}", argv[0], std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The killed child still has to be collected, or it would remain as a zombie. This wait may
      // block, but SIGKILL can't be caught, and an interrupted wait is repeated.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Failf("{}: timed out after {} ms", argv[0], timeout.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) {
    // A program that ends with 3 gives the error "exit status 3".
    if (WEXITSTATUS(status) != 0) return Failf("exit status {}", WEXITSTATUS(status));
    return {};
  }
  if (WIFSIGNALED(status)) return Failf("signal: {}", strsignal(WTERMSIG(status)));
  return Fail("exit status unknown");
}

Result<std::filesystem::path> ExecutableDir() {
  std::error_code ec;
  // On Linux this link leads to the running program's file, so the result doesn't depend on the
  // working directory or on how the program was called.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("executable path: {}", ec.message());
  return exe.parent_path();
}

// An empty dir means the directory of the running program. The path is tidied as text only:
// "/opt/app" and "./restart-service.cmd" give "/opt/app/restart-service.cmd", whose slashes make
// Run start exactly that file.
Result<> exeCommand(std::string_view name, const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  std::filesystem::path base = dir;
  if (base.empty()) {
    auto d = ExecutableDir();
    if (!d) return Fail(d.error());
    base = *d;
  }
  std::filesystem::path program = (base / std::filesystem::path(name)).lexically_normal();
  return Run({program.string()}, timeout);
}

// ---- guards and registration ----

http::Handler AdminOnly() {
  return [](http::Context& c) {
    auto u = authz::GetCurrentUser(c);
    // Returning without an abort lets the request go on to the next handler. No user and a user
    // with another role are treated alike: 403, and the chain ends.
    if (u && u->Role == "admin") return;
    Json body = {{"msg", "permission denied"}};
    c.AbortWithJSON(403, body);
  };
}

// Only stores the installer. Init copies the list once, so one added later has no effect on a
// controller already set up.
void AddRoutes(std::function<void(http::RouterGroup&)> installer) {
  std::lock_guard lk(ExtraMu());
  Extra().push_back(std::move(installer));
}

void Register(Options o) { controller::Register(std::make_shared<SystemController>(std::move(o))); }

// ---- controller ----

SystemController::SystemController(Options o) : st_(std::make_shared<State>()) {
  // Empty members are filled here so that the handlers can call them without a check. StopAndExit
  // is left as given, and uploadUpgrade handles it being empty.
  if (!o.LoadDatas) o.LoadDatas = DefaultLoadDatas();
  if (!o.ExportPackage) o.ExportPackage = DefaultExportPackage();
  o.northbound = WithDefaults(std::move(o.northbound), o.CertDir);
  st_->o = std::move(o);
}

SystemController::~SystemController() = default;

void SystemController::Init(http::RouterGroup& api) {
  // The guards run for all routes of the group, including the extra ones. AdminOnly asks for the
  // current user and so has to come after HandleAuth.
  auto g = api.Group("/v1/system", authz::HandleAuth, checkDemo(), AdminOnly());
  g.POST("/reboot", [this](http::Context& c) { reboot(c); });
  g.POST("/restart", [this](http::Context& c) { restart(c); });
  g.POST("/getBaseSettings", [this](http::Context& c) { getBaseSettings(c); });
  g.POST("/updateBaseSettings", [this](http::Context& c) { updateBaseSettings(c); });
  g.POST("/uploadDatas", [this](http::Context& c) { uploadDatas(c); });
  g.POST("/uploadUpgrade", [this](http::Context& c) { uploadUpgrade(c); });
  g.POST("/clocksync", [this](http::Context& c) { clocksync(c); });
  g.GET("/downloadOfflinePackage", [this](http::Context& c) { downloadOfflinePackage(c); });
  g.GET("/opcua/settings", [this](http::Context& c) { getOpcUaSettings(c); });
  g.POST("/opcua/settings", [this](http::Context& c) { updateOpcUaSettings(c); });
  g.POST("/opcua/restart", [this](http::Context& c) { restartOpcUaServer(c); });
  g.POST("/opcua/gen_server_cert", [this](http::Context& c) { genServerCert(c); });
  g.POST("/opcua/import_server_cert", [this](http::Context& c) { importServerCert(c); });
  g.GET("/opcua/export_server_cert", [this](http::Context& c) { exportServerCert(c); });
  g.GET("/opcua/download_client_cert", [this](http::Context& c) { downloadClientCert(c); });
  g.GET("/huawei/settings", [this](http::Context& c) { getHuaweiSettings(c); });
  g.POST("/huawei/settings", [this](http::Context& c) { updateHuaweiSettings(c); });
  g.POST("/huawei/restart", [this](http::Context& c) { restartHuawei(c); });
  // The list is copied under the lock and run without it, so an installer may itself call
  // AddRoutes without a deadlock.
  std::vector<std::function<void(http::RouterGroup&)>> extra;
  {
    std::lock_guard lk(ExtraMu());
    extra = Extra();
  }
  for (const auto& install : extra) install(g);
}

void SystemController::reboot(http::Context& c) const {
  // The request waits for the command, at most about RebootTimeout, so a refused shutdown can
  // still be reported to the client.
  auto r = Run({"shutdown", "-r"}, st_->o.RebootTimeout);
  if (!r) {
    Log().WithError(r.error()).Error("execute shutdown error");
    InternalErrorResponse(c, &r.error());
    return;
  }
  SuccessResponse(c);
}

void SystemController::restart(http::Context& c) const {
  // The task gets its own reference to the state, since it may still be waiting when this handler,
  // or even the controller, is gone.
  auto st = st_;
  BackgroundTasks().Start([st](std::stop_token stop) {
    if (!Sleep(stop, st->o.ScriptDelay)) return;
    if (auto r = exeCommand("./restart-service.cmd", st->o.ScriptDir, st->o.ScriptTimeout); !r) {
      Log().Error("{}", r.error().What());
    }
  });
  // The client is answered without waiting for the script, so a failing script shows up only in
  // the log.
  SuccessResponse(c);
}

void SystemController::getBaseSettings(http::Context& c) const {
  auto cfg = config::Get();
  OrderedJson data = OrderedJson::object();
  data["sn"] = cfg->SN;
  data["name"] = cfg->Name;
  data["mapKey"] = cfg->MapKey;
  data["projectID"] = cfg->ProjectID;
  data["gatewayID"] = cfg->GatewayID;
  // Both secrets are sent as empty strings. updateBaseSettings keeps the stored secret when it
  // gets an empty one, so posting this answer back changes neither.
  data["gatewaySecret"] = "";
  data["appSecret"] = "";
  data["iotServerUrl"] = cfg->IoTServerBaseUrl;
  data["productKey"] = cfg->ProductKey;
  SuccessResponse(c, data);
}

void SystemController::updateBaseSettings(http::Context& c) const {
  auto b = BindBaseSettings(c);
  if (!b) {
    InternalErrorResponse(c, &b.error());
    return;
  }
  if (b->SN.empty()) {
    BadRequestResponse(c, "sn is required");
    return;
  }
  // The v1 northbound family ends the process on its next start without a gateway ID.
  if (b->GatewayID.empty()) {
    auto cfg = config::Get();
    if (cfg->MQTT.Enabled && cfg->MQTT.Version == "CorvaneV1") {
      BadRequestResponse(c, "gatewayID is required");
      return;
    }
  }
  // Trailing slashes are removed, however many there are: a value ending in "/api//" is stored
  // ending in "/api". A value of slashes alone becomes empty.
  std::string url = b->IoTServerUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Apart from the two secrets each listed setting is overwritten, also with an empty value: a
  // request that carries just "sn" clears the name, the map key and the others. A client has to
  // send the full set.
  auto r = config::Update([&](config::Config& cfg) {
    cfg.SN = b->SN;
    cfg.Name = b->Name;
    cfg.ProjectID = b->ProjectID;
    // Empty means "not changed", which also means that this route can't clear a secret.
    if (!b->AppSecret.empty()) cfg.AppSecret = b->AppSecret;
    cfg.MapKey = b->MapKey;
    cfg.GatewayID = b->GatewayID;
    if (!b->GatewaySecret.empty()) cfg.GatewaySecret = b->GatewaySecret;
    cfg.IoTServerBaseUrl = url;
    cfg.ProductKey = b->ProductKey;
  });
  if (InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void SystemController::uploadDatas(http::Context& c) const {
  auto f = UploadedFile(c);
  if (!f) {
    InternalErrorResponse(c, &f.error());
    return;
  }
  const http::FormFile& file = **f;
  if (file.data.size() > kMaxUploadBytes) {
    FailResponse(c, "file size exceeds the limit of 50 MiB");
    return;
  }
  if (!file.filename.ends_with(".zip")) {
    BadRequestResponse(c, "only support zip format file");
    return;
  }
  // Checked before the loader runs, because loading replaces the configuration.
  if (!MayBePackage(file.data)) {
    BadRequestResponse(c, "not a deploy package: none of data_channel_groups.json, data_channels.json, device_points.json");
    return;
  }
  if (InternalErrorResponse(c, st_->o.LoadDatas(file.data))) return;
  SuccessResponse(c);
}

void SystemController::uploadUpgrade(http::Context& c) const {
  auto f = UploadedFile(c);
  if (!f) {
    InternalErrorResponse(c, &f.error());
    return;
  }
  const http::FormFile& file = **f;
  if (file.data.size() > kMaxUploadBytes) {
    FailResponse(c, "file size exceeds the limit of 50 MiB");
    return;
  }
  // The client's file name only selects one of two fixed targets in WorkDir; neither its folders
  // nor its own name reach the disk.
  std::string name = BaseName(file.filename);
  std::filesystem::path target;
  mode_t mode = 0644;
  if (name == "corvane.exe") {
    target = st_->o.WorkDir / "corvane-update.exe";
    mode = 0755;  // the update script runs it
  } else if (name.size() >= 4 && name.ends_with(".zip")) {
    target = st_->o.WorkDir / "update.zip";
  } else {
    BadRequestResponse(c, "only support 'corvane.exe' file or .zip file");
    return;
  }
  // The script must not start on an incomplete file, so a failed write ends the request here.
  if (InternalErrorResponse(c, WriteUpload(target, file.data, mode))) return;
  SuccessResponse(c);
  auto st = st_;
  BackgroundTasks().Start([st](std::stop_token stop) {
    if (!Sleep(stop, st->o.ScriptDelay)) return;
    // A failing script is only logged; the process goes on to exit either way.
    if (auto r = exeCommand("update.cmd", st->o.ScriptDir, st->o.ScriptTimeout); !r) {
      Log().WithError(r.error()).Error("execute update.cmd error");
    }
    // exchange returns the old value in one atomic step: the first task gets false and goes on, a
    // second one gets true and stops.
    if (st->exiting.exchange(true)) return;  // one exit for concurrent upgrades
    if (st->o.StopAndExit) {
      st->o.StopAndExit();
    } else {
      // Used only if no StopAndExit was given. It destroys the static objects on this very thread,
      // the case in which ~Tasks detaches the thread.
      std::exit(0);
    }
  });
}

void SystemController::clocksync(http::Context& c) const {
  (void)c.FormValue("datetime");  // read, applied nowhere
  SuccessResponse(c);
}

void SystemController::downloadOfflinePackage(http::Context& c) const {
  c.Status(200);
  c.Header("Content-type", "application/x-zip-compressed");
  c.Header("Content-Disposition", "attachment; filename=corvane.zip");
  // The exporter writes straight into the response, so on failure part of an archive may already
  // be there. ResetResponse drops it together with the status and headers before the error is
  // written.
  std::string& body = c.MutableResponseBody();
  body.clear();
  auto r = st_->o.ExportPackage([&body](std::string_view bytes) -> Result<> {
    body.append(bytes);
    return {};
  });
  if (!r) {
    c.ResetResponse();
    InternalErrorResponse(c, &r.error());
  }
}

}  // namespace corvane::web::controller::system

namespace corvane::web::controller::system {
}  // namespace corvane::web::controller::system
