// The system controller of "/api/v1/system/": reboot, restart script, upgrade upload followed by
// the update script, deploy package upload and download, the base settings and a clock-sync
// entry. Every route needs a login, passes the demo guard and needs the role "admin" (reading
// routes included).
//
//   POST reboot                 "shutdown -r" (search path), waited for; a failure answers 500
//   POST restart                "./restart-service.cmd" beside the executable, 1 s later
//   POST getBaseSettings        the nine identity settings, secrets sent empty
//   POST updateBaseSettings     stores them ("sn" required; empty secrets keep the stored ones)
//   POST uploadDatas            multipart "file": a ".zip" deploy package of at most 50 MiB
//   POST uploadUpgrade          multipart "file": "corvane.exe" -> ./corvane-update.exe, "*.zip"
//                               -> update.zip; 1 s later "update.cmd" beside the executable runs,
//                               then the gateway stops and the process ends with status 0
//   POST clocksync              reads "datetime", changes nothing
//   GET  downloadOfflinePackage the configuration as a deploy package ("corvane.zip")
//
// The OPC UA server and the Huawei Cloud link:
//   GET  opcua/settings          the OPCUA table ("password" sent empty) or the defaults
//   POST opcua/settings          stores the table (an empty password keeps the stored one); a
//                                server that was off is reset, one that is turned off is stopped
//   POST opcua/restart           Reset of the server
//   POST opcua/gen_server_cert   a new 4096-bit server certificate valid 3650 days
//   POST opcua/import_server_cert multipart "file": a ZIP whose "server_cert.cer" and
//                                "server_cert.key" become cert.pem (0644) and key.pem (0600)
//   GET  opcua/export_server_cert cert.pem as "server_cert.pem"
//   GET  opcua/download_client_cert a ZIP with a new client certificate ("cert.zip")
//   GET  huawei/settings         "connected", "enabled", "serverAddr"
//   POST huawei/settings         form "enabled", "serverAddr"; applied by huawei/restart
//   POST huawei/restart          restarts the link in a task of its own
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/deploy_package.h"
#include "util/error.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::system {

inline constexpr std::size_t kMaxUploadBytes = 52428800;  // 50 MiB, inclusive

using ByteSink = std::function<Result<>(std::string_view)>;

inline constexpr int kServerCertBits = 4096;
inline constexpr std::chrono::hours kServerCertValidity{24 * 3650};
inline constexpr std::size_t kMaxCertEntryBytes = 1 << 20;  // one inflated entry of an import

// The northbound services the OPC UA and Huawei routes drive; empty members: the process-wide ones.
struct Northbound {
  std::function<void()> OpcUaReset;
  std::function<void()> OpcUaStop;
  std::function<Result<>(int bits, std::chrono::seconds validity)> GenerateServerCert;
  // Adds the client-certificate entries to the archive.
  std::function<Result<>(service::ZipWriter& zip)> CreateClientCert;
  std::function<void()> HuaweiRestart;
  std::function<bool()> HuaweiConnected;
};

struct Options {
  // Runs the gateway's stop sequence and ends the process with status 0; called on the upgrade
  // task once "update.cmd" has returned. Empty: the process ends with status 0 at once.
  std::function<void()> StopAndExit;
  // Applies a deploy package; empty: deploy::LoadDatas.
  std::function<Result<>(std::string_view package)> LoadDatas;
  // Writes the deploy package of the configuration; empty: service::ExportPackage.
  std::function<Result<>(const ByteSink& sink)> ExportPackage;
  // Folder of the scripts; empty: the folder of the running executable.
  std::filesystem::path ScriptDir;
  // Folder of the upgrade files ("corvane-update.exe", "update.zip").
  std::filesystem::path WorkDir = ".";
  // Wait before the restart and update scripts run.
  std::chrono::milliseconds ScriptDelay{1000};
  // Bounds of the commands (the command is killed when it runs longer).
  std::chrono::milliseconds RebootTimeout{60000};
  std::chrono::milliseconds ScriptTimeout{600000};
  Northbound northbound;
  // Folder of the OPC UA server's certificate files.
  std::filesystem::path CertDir = "./opcua/server";
};

// Runs a program without a shell and waits for it: argv[0] is the program; a name without "/"
// is looked up on the search path. Errors: the start failure, "exit status N", "signal: N" and
// the time-out (the program is then killed). The child gets no descriptor beyond 0, 1 and 2.
Result<> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// Runs a program of the installation given by its name relative to `dir` (the folder of the
// running executable when empty), with no arguments.
Result<> exeCommand(std::string_view name, const std::filesystem::path& dir, std::chrono::milliseconds timeout);
// The folder of the running executable.
Result<std::filesystem::path> ExecutableDir();

class SystemController : public Controller, public BaseController {
 public:
  explicit SystemController(Options o = {});
  ~SystemController() override;
  void Init(http::RouterGroup& api) override;

 private:
  void reboot(http::Context& c) const;
  void restart(http::Context& c) const;
  void getBaseSettings(http::Context& c) const;
  void updateBaseSettings(http::Context& c) const;
  void uploadDatas(http::Context& c) const;
  void uploadUpgrade(http::Context& c) const;
  void clocksync(http::Context& c) const;
  void downloadOfflinePackage(http::Context& c) const;
  void getOpcUaSettings(http::Context& c) const;
  void updateOpcUaSettings(http::Context& c) const;
  void restartOpcUaServer(http::Context& c) const;
  void genServerCert(http::Context& c) const;
  void importServerCert(http::Context& c) const;
  void exportServerCert(http::Context& c) const;
  void downloadClientCert(http::Context& c) const;
  void getHuaweiSettings(http::Context& c) const;
  void updateHuaweiSettings(http::Context& c) const;
  void restartHuawei(http::Context& c) const;

  struct State;
  std::shared_ptr<State> st_;
};

// GET and every other method: the role "admin", else 403 {"msg":"permission denied"}.
http::Handler AdminOnly();

// Routes of other controllers that belong to this group (login, demo and admin guards): each
// installer runs on the "/api/v1/system" group after the routes above.
void AddRoutes(std::function<void(http::RouterGroup&)> installer);

// Puts the controller with these options into the registry (the controller table of start-up
// calls it before the router is created).
void Register(Options o = {});

}  // namespace corvane::web::controller::system
