// The gateway's side of rpc.h: opens the gRPC module beside the running program when a plug-in
// channel first needs it. Without the module a plug-in channel fails with the reason; the rest of
// the gateway does not notice.
#include <atomic>
#include <filesystem>
#include <system_error>

#include "driver/plugin/rpc_module.h"
#include "util/dynlib.h"

namespace corvane::driver::plugin {

namespace {

// Set once the module of this process is open: the stop sequence then has clients to end, and
// never opens the module for nothing.
std::atomic<const RpcModule*> opened{nullptr};

// Only the program's own folder: never one from the environment or the working folder.
Result<std::string> ModulePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return Failf("{} module not available (the program's folder is unknown)", kRpcModuleWhat);
  return (exe.parent_path() / kRpcModuleFile).string();
}

const Result<const RpcModule*>& Module() {
  static const Result<const RpcModule*> loaded = []() -> Result<const RpcModule*> {
    auto path = ModulePath();
    if (!path) return Fail(std::move(path.error()));
    auto m = OpenRpcModule(*path);
    if (m) opened.store(*m);
    return m;
  }();
  return loaded;
}

// The client of a channel when the module is missing: its start fails with the reason.
class Unavailable final : public PluginClient {
 public:
  explicit Unavailable(Error why) : why_(std::move(why)) {}
  Result<> Start() override { return Fail(why_); }
  Result<std::shared_ptr<Driver>> Dispense(std::string_view) override { return Fail(why_); }
  void Kill() override {}
  pid_t Pid() const override { return -1; }
  bool Exited() const override { return false; }

 private:
  Error why_;
};

}  // namespace

Result<const RpcModule*> OpenRpcModule(const std::string& path) {
  auto lib = util::OpenModule(kRpcModuleWhat, path);
  if (!lib) return Fail(std::move(lib.error()));
  auto entry = CORVANE_DYNLIB_MODULE_ENTRY(*lib, kRpcModuleWhat, corvane_plugin_rpc_module);
  if (!entry) return Fail(std::move(entry.error()));
  const RpcModule* m = (*entry)();
  if (m == nullptr) return Failf("{} module not available ({} has no table)", kRpcModuleWhat, path);
  // The version first: a table of another version may differ in everything after it.
  if (m->version != kRpcModuleVersion) {
    return Failf("{} module not available ({} is version {}, this gateway needs version {})", kRpcModuleWhat, path,
                 m->version, kRpcModuleVersion);
  }
  if (m->build != RpcModuleBuild()) {
    return Failf("{} module not available ({} is from another build of the gateway)", kRpcModuleWhat, path);
  }
  if (!m->new_client || !m->kill_managed_clients || !m->serve_north) {
    return Failf("{} module not available ({} has an incomplete table)", kRpcModuleWhat, path);
  }
  return m;
}

std::shared_ptr<PluginClient> PluginClient::New(ClientConfig config) {
  const auto& m = Module();
  if (!m) return std::make_shared<Unavailable>(m.error());
  return (*m)->new_client(std::move(config));
}

void KillManagedClients() {
  if (const RpcModule* m = opened.load()) m->kill_managed_clients();
}

Result<std::unique_ptr<NorthServer>> ServeNorth(const std::string& socket_path, std::shared_ptr<NorthService> north) {
  const auto& m = Module();
  if (!m) return Fail(m.error());
  return (*m)->serve_north(socket_path, std::move(north));
}

}  // namespace corvane::driver::plugin
