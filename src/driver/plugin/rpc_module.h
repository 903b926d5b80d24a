// The plug-in driver's gRPC half is a module of its own, corvane_plugin_rpc.so, carried inside the
// gateway's program: the gateway links no gRPC, protobuf or abseil and maps them only once a
// plug-in channel starts. The module hands back one table of what rpc.h declares.
//
// Both sides are built from the same headers; the table's first field is its version, so a
// module of another build is refused before anything else of it is used.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "driver/plugin/rpc.h"

namespace corvane::driver::plugin {

inline constexpr std::string_view kRpcModuleFile = "corvane_plugin_rpc.so";
inline constexpr std::string_view kRpcModuleWhat = "plug-in driver";
// Raised whenever the table changes.
inline constexpr uint32_t kRpcModuleVersion = 1;

struct RpcModule {
  uint32_t version;  // kRpcModuleVersion of the module's build; stays the first field
  uint64_t build;    // RpcModuleBuild() of the module's build
  std::shared_ptr<PluginClient> (*new_client)(ClientConfig config);
  void (*kill_managed_clients)();
  Result<std::unique_ptr<NorthServer>> (*serve_north)(const std::string& socket_path, std::shared_ptr<NorthService> north);
};

// What both sides must agree on besides the table: the release, the compiler and the sizes of
// the types that cross (a module left from another build differs in one of them).
constexpr uint64_t RpcModuleBuild() {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xffu;
      h *= 1099511628211ull;
    }
  };
  for (char c : std::string_view(CORVANE_RPC_MODULE_RELEASE " " __VERSION__)) mix(static_cast<unsigned char>(c));
  for (size_t s : {sizeof(RpcModule), sizeof(ClientConfig), sizeof(PointSpec), sizeof(log::Log), sizeof(iot::PointData),
                   sizeof(Value), sizeof(Error), sizeof(Time), sizeof(std::string)})
    mix(s);
  return h;
}

// The module this program carries (empty for a program linked without one).
std::span<const unsigned char> CarriedRpcModule();

// Opens the module image and checks its table: "plug-in driver module not available (…)", naming
// the module `label`. Not cached; the program's own module is opened once, by the functions of
// rpc.h that need it.
Result<const RpcModule*> OpenRpcModule(std::span<const unsigned char> image, std::string_view label);

}  // namespace corvane::driver::plugin

// The module's one entry.
extern "C" const corvane::driver::plugin::RpcModule* corvane_plugin_rpc_module();
