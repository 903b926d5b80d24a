// The gRPC module look-up: this build's module beside the program opens; an absent file, a name
// the loader would search for, a shared object without the entry and a table of another version
// or build are refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "driver/plugin/rpc_module.h"

using namespace corvane::driver;

TEST(PluginModule, OpensOnlyThisBuildsModuleByItsPath) {
  const std::string beside =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / plugin::kRpcModuleFile).string();
  auto m = plugin::OpenRpcModule(beside);
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ((*m)->version, plugin::kRpcModuleVersion);
  EXPECT_EQ((*m)->build, plugin::RpcModuleBuild());

  struct Case {
    std::string path;
    std::string want;
  };
  const std::string other_version = CORVANE_OTHER_VERSION_MODULE, other_build = CORVANE_OTHER_BUILD_MODULE;
  const Case cases[] = {
      {"/nonexistent/corvane_plugin_rpc.so",
       "plug-in driver module not available (/nonexistent/corvane_plugin_rpc.so: cannot open shared object file"},
      {"corvane_plugin_rpc.so", "plug-in driver module not available (not an absolute path: \"corvane_plugin_rpc.so\")"},
      {CORVANE_NO_ENTRY_MODULE, "plug-in driver module not available (it has no corvane_plugin_rpc_module)"},
      {other_version, "plug-in driver module not available (" + other_version + " is version " +
                          std::to_string(plugin::kRpcModuleVersion + 1) + ", this gateway needs version " +
                          std::to_string(plugin::kRpcModuleVersion) + ")"},
      {other_build, "plug-in driver module not available (" + other_build + " is from another build of the gateway)"},
  };
  for (const auto& c : cases) {
    auto r = plugin::OpenRpcModule(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
  }
}
