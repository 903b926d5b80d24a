// Fuzz entry of the texts the northbound side takes from outside: a Huawei command (decoded and
// handled with recording operations), a platform upload reply and a time response. Any input
// is decoded or refused, and handled, without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transpond/huawei/huawei.h"
#include "transpond/transpond_v3/messages.h"
#include "transpond/transpond_v3/services.h"

using namespace corvane;
using namespace corvane::transpond;

namespace {

huawei::Link& FuzzLink() {
  static huawei::Link* link = [] {
    huawei::Options o;
    o.config = [] {
      static auto c = [] {
        config::Config cfg;
        cfg.GatewayID = "gw-fuzz";
        cfg.IoTServerBaseUrl = "";  // uploads stop before any request
        return std::make_shared<const config::Config>(cfg);
      }();
      return c;
    };
    auto* l = new huawei::Link(o);
    huawei::Ops ops;
    ops.SetValue = [](const std::string&, const std::string&, const std::string&) -> Result<> { return {}; };
    ops.BatchSetValue = [](const iot::BatchSetValueRequest&) -> Result<> { return {}; };
    ops.RestartDataChannel = [](const std::string&) -> Result<> { return {}; };
    ops.DownloadDeployFile = [](const std::string&) -> Result<> { return Fail("not in the fuzz run"); };
    ops.ExportPackage = [](const std::function<Result<>(std::string_view)>&) -> Result<> { return {}; };
    l->SetOps(std::move(ops));
    return l;
  }();
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cmd = huawei::Command::Decode(text)) FuzzLink().commandHandler(*cmd);
  (void)huawei::CommandRequestID("gw-fuzz", text);
  (void)transpond_v3::WebResponse::Decode(text);
  (void)transpond_v3::DecodeNtp(text);
  (void)transpond_v3::DecodeMonitorRequest(text);
  return 0;
}
