/*
 * Starts and stops one of two MQTT forwarding families, picked by the configured version, beside
 * an optional OPC UA server. For v3 the entry also owns the event bus subscriptions and hands what
 * they deliver to the v3 forwarder; v1 makes its own. The mutex guards the subscription list and
 * the OPC UA callbacks, which are taken out under the lock before they are ended or called. The
 * free functions work on the process-wide forwarders, and StoreServices builds the callbacks that
 * read the stores and the cache.
 */
#include "transpond/transpond.h"

#include "cache/cache.h"
#include "log/log.h"
#include "recovery/recovery.h"
#include "service/data_channels_store.h"
#include "service/device_points_store.h"
#include "service/mqtt_states_store.h"

namespace corvane::transpond {
namespace {

// Kept for the whole process: the process-wide forwarding logs from its destructor at exit.
const log::Log& Log() {
  static const log::Log* l = new log::Log(log::Module("transpond"));
  return *l;
}

}  // namespace

Entry::Entry(transpond_v3::Forwarder& v3, transpond_v1::Forwarder& v1, ConfigSource config, eventbus::Bus* bus)
    : v3_(v3), v1_(v1), config_(std::move(config)), bus_(bus) {}

// The bus callbacks capture this, so they have to be unsubscribed before the members go. The
// forwarders are held by reference and are not stopped here.
Entry::~Entry() {
  std::vector<eventbus::Subscriber> subs;
  {
    std::lock_guard lk(mu_);
    subs.swap(v3_subs_);
  }
  for (auto& s : subs) s.Unsubscribe();
}

eventbus::Bus& Entry::BusRef() const { return bus_ ? *bus_ : eventbus::SystemBus(); }

Result<> Entry::Run() {
  auto cfg = config_();
  Result<> mqtt;
  // With MQTT switched off the result stays a plain success, although no family was started.
  if (cfg->MQTT.Enabled) mqtt = cfg->MQTT.Version == kVersionV1 ? v1_.Run() : RunV3();
  if (cfg->OPCUA && cfg->OPCUA->Enabled) {
    OpcUaServer s;
    {
      std::lock_guard lk(mu_);
      // Copied so that the server's Run is called without mu_, leaving SetOpcUaServer and the v3
      // feeds free to take the lock meanwhile.
      s = opcua_;
    }
    if (s.Run) {
      // An OPC UA failure is logged and goes no further; the caller sees the MQTT result alone.
      if (auto r = recovery::GuardError([&] { return s.Run(); }); !r) {
        Log().WithError(r.error()).Error("opc ua server start error");
      }
    } else {
      Log().Warn("opc ua server is not available in this build");
    }
  }
  return mqtt;
}

void Entry::Stop() {
  // The configured family first; the other one too, in case the version changed while it ran
  // (stopping a family that never started does nothing).
  auto cfg = config_();
  if (cfg->MQTT.Version == kVersionV1) {
    v1_.Stop();
    StopV3();
  } else {
    StopV3();
    v1_.Stop();
  }
  OpcUaServer s;
  {
    std::lock_guard lk(mu_);
    s = opcua_;
  }
  if (s.Stop) recovery::Guard([&] { s.Stop(); });
}

Result<> Entry::RunV3() {
  // Copied by value because the config pointer returned by config_() is released at the end of
  // this statement.
  config::MQTTConfig mqtt = config_()->MQTT;
  if (!mqtt.Enabled || mqtt.Version == kVersionV1) return {};
  {
    std::lock_guard lk(mu_);
    auto& bus = BusRef();
    // Each run appends four subscriptions, so StopV3 has to come between two runs, as in ResetV3,
    // or an event would be forwarded twice. Events that arrive before the link is up are dropped
    // by the v3 forwarder.
    v3_subs_.push_back(eventbus::SubscribeDeviceState(bus, [this](const eventbus::DeviceStatePtr& s) {
      if (s) v3_.PublishDeviceState(*s);
    }));
    v3_subs_.push_back(eventbus::SubscribeDataChannelState(bus, [this](const eventbus::ChannelStatePtr& s) {
      if (s) v3_.PublishChannelState(*s);
    }));
    v3_subs_.push_back(eventbus::SubscribeCloudRealtimeData(bus, [this](const eventbus::PointDataListPtr& l) {
      if (l) v3_.PublishPointData(*l);
    }));
    v3_subs_.push_back(eventbus::SubscribeSerialData(bus, [this](const eventbus::SerialDataListPtr& l) {
      if (l) v3_.PublishSerialData(*l);
    }));
  }
  return v3_.Run();
}

void Entry::StopV3() {
  std::vector<eventbus::Subscriber> subs;
  {
    std::lock_guard lk(mu_);
    subs.swap(v3_subs_);
  }
  // The feeds are ended first, so that the bus is cut off before the connector goes down.
  for (auto& s : subs) s.Unsubscribe();
  v3_.StopAll();
}

Result<> Entry::ResetV3() {
  StopV3();
  return RunV3();
}

bool Entry::V3Subscribed() const {
  std::lock_guard lk(mu_);
  return !v3_subs_.empty();
}

void Entry::SetOpcUaServer(OpcUaServer server) {
  std::lock_guard lk(mu_);
  opcua_ = std::move(server);
}

// ---- the process-wide forwarding --------------------------------------------------------------

Entry& Default() {
  // Both forwarders are built before the entry, as its arguments, and so are destroyed after it at
  // exit.
  static Entry e(transpond_v3::Default(), transpond_v1::Default());
  return e;
}

Result<> Run() {
  if (auto r = Default().Run(); !r) Log().Fatal("{}", r.error());
  return {};
}

void Stop() { Default().Stop(); }

Result<> ResetV3() {
  if (auto r = Default().ResetV3(); !r) Log().Fatal("{}", r.error());
  return {};
}

void StopV3() { Default().StopV3(); }

Result<> ResetV1() { return transpond_v1::Reset(); }

bool Connected() {
  return config::Get()->MQTT.Version == kVersionV1 ? transpond_v1::Connected() : transpond_v3::Connected();
}

void SetServices(const common::Services& services) {
  transpond_v3::Default().SetServices(services);
  transpond_v1::Default().SetServices(services);
}

void SetOpcUaServer(OpcUaServer server) { Default().SetOpcUaServer(std::move(server)); }

void SetV3OnConnected(std::function<void(transpond_v3::Connector&)> hook) {
  transpond_v3::Default().SetOnConnected(std::move(hook));
}

common::Services StoreServices() {
  common::Services s;
  s.ListChannels = []() -> Result<std::vector<common::ChannelRow>> {
    auto states = service::DatachannelService{}.States();
    if (!states) return Fail(states.error());
    std::vector<common::ChannelRow> out;
    out.reserve(states->size());
    for (auto& st : *states) {
      out.push_back(common::ChannelRow{std::move(st.ID), st.Running, st.Connected, st.Disabled, st.StateChangeTime});
    }
    return out;
  };
  s.ListForwardedPoints = []() -> Result<std::vector<Result<common::PointRow>>> {
    auto keys = service::DevicePointsService{}.ForwardedKeys();
    if (!keys) return Fail(keys.error());
    std::vector<Result<common::PointRow>> out;
    out.reserve(keys->size());
    for (auto& k : *keys) out.push_back(common::PointRow{std::move(k.DeviceID), std::move(k.PointID), false});
    return out;
  };
  s.GetPointData = [](const std::string& device_id, const std::string& point_id) -> Result<iot::PointData> {
    auto p = cache::GetPointData(device_id, point_id);
    // Two failures are told apart: an error from the cache itself, and a lookup that worked but
    // found no value.
    if (!p) return Fail(p.error());
    if (!*p) return Fail("not found");
    return **p;
  };
  s.GetLastActiveTime = [] { return service::MqttStateStore{}.GetLastActiveTime(); };
  s.UpdateActiveTime = [](const Time& t) { service::MqttStateStore{}.UpdateActiveTime(t); };
  return s;
}

}  // namespace corvane::transpond
