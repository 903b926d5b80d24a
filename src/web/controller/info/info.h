// The gateway's information, host metrics and the application marker, on the server's root and
// without a login (a logged-in caller is recognised):
//
//   GET /auth/authenticate   success envelope around the information object (no "disk", "partitions")
//   GET /info, /zelvo/info   the information object itself, with the host's disk counters and partitions
//   GET /perf/cpu, /perf/mem, /perf/net, /perf/disk_io_count, /perf/disk_io_bytes
//                            success with the sampler's series, null before its first sample
//   GET /api/v1/config       success with {"corvane": true}
//
// The information object: the entries of service::GetInfo with "clientIP", "userInfo" and
// "userGroups" (null without a user), "mqttState" (link of the configured family) and
// "ethEnabled"; keys in alphabetical order.
#pragma once
#include <functional>

#include "perf/perf.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::info {

struct Options {
  std::function<bool()> MqttState;  // empty: the process-wide forwarding's link state
  perf::Sampler* Metrics = nullptr;  // nullptr: perf::Host()
  perf::HostPaths Paths;             // where the disk counters and partitions are read
};

class InfoController : public Controller, public BaseController {
 public:
  explicit InfoController(Options o = {});
  void Init(http::RouterGroup& root) override;

 private:
  OrderedJson Information(http::Context& c, bool host_disks) const;
  void auth(http::Context& c) const;
  void info(http::Context& c) const;

  Options o_;
};

// Puts the controller into the root slot the router mounts on its root.
void Register(Options o = {});

}  // namespace corvane::web::controller::info
