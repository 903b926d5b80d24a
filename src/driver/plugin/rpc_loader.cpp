// The gateway's side of rpc.h: opens the gRPC module the program carries when a plug-in channel
// first needs it. Without a usable module a plug-in channel fails with the reason; the rest of the
// gateway does not notice.
#include <atomic>

#include "driver/plugin/rpc_module.h"
#include "util/dynlib.h"

// The module's bytes, linked into the program (rpc_image.cpp.in); absent in programs linked
// without them.
extern "C" {
extern const unsigned char corvane_plugin_rpc_image[] __attribute__((weak));
extern const unsigned char corvane_plugin_rpc_image_end[] __attribute__((weak));
}

namespace corvane::driver::plugin {

namespace {

// Set once the module of this process is open: the stop sequence then has clients to end, and
// never opens the module for nothing.
std::atomic<const RpcModule*> opened{nullptr};

const Result<const RpcModule*>& Module() {
  static const Result<const RpcModule*> loaded = []() -> Result<const RpcModule*> {
    auto m = OpenRpcModule(CarriedRpcModule(), "the program's module");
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

std::span<const unsigned char> CarriedRpcModule() {
  if (corvane_plugin_rpc_image == nullptr || corvane_plugin_rpc_image_end == nullptr) return {};
  return {corvane_plugin_rpc_image, corvane_plugin_rpc_image_end};
}

Result<const RpcModule*> OpenRpcModule(std::span<const unsigned char> image, std::string_view label) {
  auto lib = util::OpenModuleImage(kRpcModuleWhat, kRpcModuleFile.data(), image);
  if (!lib) return Fail(std::move(lib.error()));
  auto entry = CORVANE_DYNLIB_MODULE_ENTRY(*lib, kRpcModuleWhat, corvane_plugin_rpc_module);
  if (!entry) return Fail(std::move(entry.error()));
  const RpcModule* m = (*entry)();
  if (m == nullptr) return Failf("{} module not available ({} has no table)", kRpcModuleWhat, label);
  // The version first: a table of another version may differ in everything after it.
  if (m->version != kRpcModuleVersion) {
    return Failf("{} module not available ({} is version {}, this gateway needs version {})", kRpcModuleWhat, label,
                 m->version, kRpcModuleVersion);
  }
  if (m->build != RpcModuleBuild()) {
    return Failf("{} module not available ({} is from another build of the gateway)", kRpcModuleWhat, label);
  }
  if (!m->new_client || !m->kill_managed_clients || !m->serve_north) {
    return Failf("{} module not available ({} has an incomplete table)", kRpcModuleWhat, label);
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
