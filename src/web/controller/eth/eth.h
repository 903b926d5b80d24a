// The network settings of "/api/v1/eth/": any logged-in user reads, the POST routes need the role
// "admin".
//
//   GET  settings       the Eth table
//   POST settings       JSON body: stores the table without applying it; an address, mask or
//                       gateway that is not empty must be a dotted IPv4 address (else 400)
//   POST applySettings  with the table enabled: eth0, then eth1, each when enabled, through the
//                       network settings' Update (ifconfig, then route when a gateway is set);
//                       the first failure ends the apply with 500
#pragma once
#include <functional>
#include <string>

#include "util/error.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::eth {

// Applies one interface: name, address, mask, gateway.
using UpdateFunc = std::function<Result<>(const std::string& iface, const std::string& ip, const std::string& mask,
                                          const std::string& gateway)>;

class EthController : public Controller, public BaseController {
 public:
  // An empty function applies through the process-wide network settings (network::Update).
  explicit EthController(UpdateFunc update = {});
  void Init(http::RouterGroup& api) override;

 private:
  void getSettings(http::Context& c) const;
  void updateSettings(http::Context& c) const;
  void applySettings(http::Context& c) const;

  UpdateFunc update_;
};

void Register(UpdateFunc update = {});

}  // namespace corvane::web::controller::eth
