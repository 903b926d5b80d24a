// Links the gateway's Windows service-manager binding into a program: runs a handler as the
// service "Corvane" when started by the service manager, else says it is a console program.
#include <cstdio>

#include "app/service.h"

namespace {
class Probe final : public corvane::app::ServiceHandler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, corvane::app::Queue<corvane::app::ControlRequest>& requests,
                                    corvane::app::Queue<corvane::app::ServiceStatus>& status) override {
    status.Push({corvane::app::ServiceState::Running, corvane::app::kAcceptStop});
    while (requests.Pop().command != static_cast<uint32_t>(corvane::app::ServiceCommand::Stop)) {
    }
    return {false, 0};
  }
};
}  // namespace

int main() {
  auto& sm = corvane::app::SystemServiceManager();
  auto is = sm.IsService();
  if (!is) return 1;
  if (!*is) {
    std::printf("console\n");
    return 0;
  }
  Probe p;
  return sm.Dispatch(corvane::app::kServiceName, p) ? 0 : 1;
}
