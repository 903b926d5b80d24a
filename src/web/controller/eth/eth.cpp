/*
 * Reads, stores and applies the settings of eth0 and eth1. Storing and applying are separate
 * requests: updateSettings validates a body and replaces the table in the configuration, and
 * applySettings later takes that stored table, not its own request body, and hands each enabled
 * interface to the update function.
 */
#include "web/controller/eth/eth.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/json.h"
#include "network/network.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::eth {

namespace {

Result<config::EthConfig> BindSettings(const http::Context& c) {
  auto body = apicommon::ReadJsonBody(c);
  if (!body) return Fail(body.error());
  if (!body->is_object() && !body->is_null()) return Fail(apicommon::TypeError(*body, "Go value of type config.Eth"));
  // Decoding starts from a fresh EthConfig, not from the stored one, so fields left out of the
  // body do not keep their stored values.
  config::EthConfig e;
  if (auto r = config::FromJson(Json(*body), e); !r) return Fail(r.error());
  return e;
}

// The first value that the network settings would refuse when applied, worded as they word it.
std::optional<std::string> Invalid(const config::EthConfig& e) {
  const std::pair<const char*, const config::EthInterface*> ifaces[] = {{"eth0", &e.Eth0}, {"eth1", &e.Eth1}};
  for (const auto& [name, i] : ifaces) {
    const std::pair<const char*, const std::string*> values[] = {
        {"ip address", &i->IP}, {"net mask", &i->Mask}, {"gateway", &i->Gateway}};
    for (const auto& [what, v] : values) {
      // Empty values count as not set and pass. Disabled interfaces are checked too. A mask of
      // "255.255.x" on eth0 gives "eth0: invalid net mask: 255.255.x".
      if (!v->empty() && !network::ValidIPv4(*v)) return fmt::format("{}: invalid {}: {}", name, what, *v);
    }
  }
  return std::nullopt;
}

}  // namespace

void Register(UpdateFunc update) { controller::Register(std::make_shared<EthController>(std::move(update))); }

EthController::EthController(UpdateFunc update) : update_(std::move(update)) {
  // The default is set once here, so update_ is never empty when applySettings calls it.
  if (!update_) update_ = [](const std::string& i, const std::string& ip, const std::string& m, const std::string& g) {
    return network::Update(i, ip, m, g);
  };
}

void EthController::Init(http::RouterGroup& api) {
  auto g = api.Group("/v1/eth", authz::HandleAuth, AdminFilter());
  g.GET("/settings", [this](http::Context& c) { getSettings(c); });
  g.POST("/settings", [this](http::Context& c) { updateSettings(c); });
  g.POST("/applySettings", [this](http::Context& c) { applySettings(c); });
}

void EthController::getSettings(http::Context& c) const { SuccessResponse(c, config::ToJson(config::Get()->Eth)); }

void EthController::updateSettings(http::Context& c) const {
  auto e = BindSettings(c);
  if (!e) {
    InternalErrorResponse(c, &e.error());
    return;
  }
  if (auto bad = Invalid(*e)) {
    BadRequestResponse(c, *bad);
    return;
  }
  auto r = config::Update([&](config::Config& cfg) { cfg.Eth = *e; });
  if (InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void EthController::applySettings(http::Context& c) const {
  // A copy keeps both interfaces on the same settings even if the table is changed during the
  // apply.
  const config::EthConfig e = config::Get()->Eth;
  if (e.Enabled) {
    const std::pair<const char*, const config::EthInterface*> ifaces[] = {{"eth0", &e.Eth0}, {"eth1", &e.Eth1}};
    for (const auto& [name, i] : ifaces) {
      if (!i->Enabled) continue;
      // A failure on eth1 does not undo what was already applied to eth0.
      if (InternalErrorResponse(c, update_(name, i->IP, i->Mask, i->Gateway))) return;
    }
  }
  SuccessResponse(c);
}

}  // namespace corvane::web::controller::eth
