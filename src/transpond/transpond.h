// The northbound forwarding entry: starts and stops the MQTT forwarding of the configured family
// (v1 for the version "CorvaneV1", v3 otherwise) and the OPC UA server, and feeds the v3 connector
// from the event bus.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "eventbus/eventbus.h"
#include "transpond/common/services.h"
#include "transpond/transpond_v1/connector.h"
#include "transpond/transpond_v3/connector.h"
#include "util/error.h"

namespace corvane::transpond {

inline constexpr std::string_view kVersionV1 = "CorvaneV1";

// The OPC UA server as the entry starts and stops it (filled by start-up when the server exists).
struct OpcUaServer {
  std::function<Result<>()> Run;
  std::function<void()> Stop;
};

class Entry {
 public:
  using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;
  Entry(transpond_v3::Forwarder& v3, transpond_v1::Forwarder& v1, ConfigSource config = config::Get,
        eventbus::Bus* bus = nullptr);
  ~Entry();

  // With MQTT enabled: the v1 forwarding for "CorvaneV1", else the v3 forwarding; then the OPC UA
  // server when its settings exist and are enabled. The error of a family that cannot start
  // ("config gateway id is empty", "config SN is empty") is returned; the OPC UA server still starts.
  Result<> Run();
  // Stops the forwarding of the configured version (whether or not MQTT is enabled) and then the
  // other family, should the version have changed while it ran; then the OPC UA server.
  void Stop();

  // The v3 forwarding: with MQTT enabled and a version other than "CorvaneV1", subscribes the four
  // bus feeds (device state, channel state, cloud real-time data, serial data) and runs the v3
  // connector; otherwise nothing.
  Result<> RunV3();
  // Unsubscribes the feeds and stops the v3 connector.
  void StopV3();
  Result<> ResetV3();
  // True while the four feeds are subscribed.
  bool V3Subscribed() const;

  void SetOpcUaServer(OpcUaServer server);

 private:
  eventbus::Bus& BusRef() const;
  transpond_v3::Forwarder& v3_;
  transpond_v1::Forwarder& v1_;
  ConfigSource config_;
  eventbus::Bus* bus_;
  mutable std::mutex mu_;
  std::vector<eventbus::Subscriber> v3_subs_;
  OpcUaServer opcua_;
};

// ---- the process-wide forwarding --------------------------------------------------------------

// Over transpond_v3::Default() and transpond_v1::Default(), made on first use together with the v3
// point batch writer and activity ticker.
Entry& Default();
// Run and Stop of the process-wide entry for the run and stop sequences. An empty gateway ID (v1)
// or serial number (v3) is logged at fatal level and ends the process.
Result<> Run();
void Stop();
// For the web server after the MQTT settings change.
Result<> ResetV3();
void StopV3();
Result<> ResetV1();
// The link state of the running family (false when none runs).
bool Connected();

// Hands the gateway's operations to both families.
void SetServices(const common::Services& services);
void SetOpcUaServer(OpcUaServer server);
// Hands the v3 deploy, monitor and time services their on-connect step.
void SetV3OnConnected(std::function<void(transpond_v3::Connector&)> hook);

// The members served by the stores that exist today: channel rows and forwarded points from the
// configuration database, latest values from the realtime cache, the link's last active time from
// the mqtt_states row. The write router, the channel restart and the history store are left empty
// (they answer "not supported" / "tsdb not connected") for start-up to fill.
common::Services StoreServices();

}  // namespace corvane::transpond
