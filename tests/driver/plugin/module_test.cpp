// The gRPC module look-up: the module this program carries opens; an empty image, bytes that are
// no shared object, a shared object without the entry and a table of another version or build are
// refused with the reason.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/plugin/rpc_module.h"

using namespace corvane::driver;

namespace {

std::vector<unsigned char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(PluginModule, OpensOnlyThisBuildsModule) {
  ASSERT_FALSE(plugin::CarriedRpcModule().empty());
  auto m = plugin::OpenRpcModule(plugin::CarriedRpcModule(), "the program's module");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ((*m)->version, plugin::kRpcModuleVersion);
  EXPECT_EQ((*m)->build, plugin::RpcModuleBuild());

  struct Case {
    std::vector<unsigned char> image;
    std::string why;  // the reason in "plug-in driver module not available (<reason>)"
  };
  const std::string text(200, 'x');
  const Case cases[] = {
      {{}, "this program carries none"},
      {{text.begin(), text.end()}, ": invalid ELF header"},
      {Bytes(CORVANE_NO_ENTRY_MODULE), "it has no corvane_plugin_rpc_module"},
      {Bytes(CORVANE_OTHER_VERSION_MODULE), "other is version " + std::to_string(plugin::kRpcModuleVersion + 1) +
                                                ", this gateway needs version " +
                                                std::to_string(plugin::kRpcModuleVersion)},
      {Bytes(CORVANE_OTHER_BUILD_MODULE), "other is from another build of the gateway"},
  };
  // Opened after the carried module: none may be taken for it (the loader knows modules by path).
  for (const auto& c : cases) {
    auto r = plugin::OpenRpcModule(c.image, "other");
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().What().starts_with("plug-in driver module not available (")) << r.error().What();
    EXPECT_TRUE(r.error().What().ends_with(c.why + ")")) << r.error().What();
  }
}
