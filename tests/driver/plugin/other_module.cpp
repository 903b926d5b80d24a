// Shared objects that are not this build's plug-in driver module, for the look-up's refusals:
// CORVANE_OTHER_VERSION hands back a table of another version, CORVANE_OTHER_BUILD one of this
// version from another build, neither has the entry at all.
#include "driver/plugin/rpc_module.h"

#if defined(CORVANE_OTHER_VERSION) || defined(CORVANE_OTHER_BUILD)
namespace {
using corvane::driver::plugin::RpcModule;
#ifdef CORVANE_OTHER_VERSION
constexpr uint32_t kVersion = corvane::driver::plugin::kRpcModuleVersion + 1;
constexpr uint64_t kBuild = 0;
#else
constexpr uint32_t kVersion = corvane::driver::plugin::kRpcModuleVersion;
constexpr uint64_t kBuild = corvane::driver::plugin::RpcModuleBuild() ^ 1;
#endif
constexpr RpcModule kTable{
    .version = kVersion, .build = kBuild, .new_client = nullptr, .kill_managed_clients = nullptr, .serve_north = nullptr};
}  // namespace
extern "C" __attribute__((visibility("default"))) const RpcModule* corvane_plugin_rpc_module() { return &kTable; }
#else
extern "C" __attribute__((visibility("default"))) int corvane_plugin_rpc_other() { return 1; }
#endif
