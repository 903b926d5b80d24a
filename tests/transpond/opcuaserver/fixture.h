// The OPC UA server of all points over collectors held in memory: a collector whose device map
// the test fills, the server's sources (its own bus, certificate folder, loopback listener,
// recorded writes) and our OPC UA client on a private I/O context.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "driver/collector.h"
#include "support/process.h"
#include "opcua/client/client.h"
#include "opcua/node_peer.h"
#include "archive.h"
#include "transpond/opcuaserver/opcuaserver.h"
#include "support/ports.h"

namespace corvane::opcuaserver_test {

using namespace std::chrono_literals;
namespace ous = corvane::transpond::opcuaserver;
namespace ua = corvane::opcua::ua;
namespace client = corvane::opcua::client;
namespace secure = corvane::opcua::secure;
using MSM = ua::MessageSecurityMode;

// A running channel whose devices and points the test makes.
class PointsCollector : public driver::Collector {
 public:
  // Adds a point with its value and quality; returns it so the test can change it later.
  std::shared_ptr<driver::MeasurePoint> Add(const std::string& device, const std::string& point, const std::string& type,
                                            const std::string& access, Value v = {}, uint16_t quality = 0,
                                            bool is_array = false) {
    models::DevicePoint row;
    row.DeviceID = device;
    row.PointID = point;
    row.Name = point;
    row.Type = type;
    row.AccessMode = access;
    row.IsArray = is_array;
    // Value and Quality are set while the point is still private to this call, so its own lock is
    // not needed yet. Once it is in the map, a change must hold the point's lock, as the tests do.
    auto p = std::make_shared<driver::MeasurePoint>(row);
    p->Value = std::move(v);
    p->Quality = quality;
    std::lock_guard l(mu_);
    // A new device id makes an empty slot that the next line fills. A second point of the same
    // device finds the slot taken and joins that device's PointMap.
    auto& d = (*devices_)[device];
    if (!d) d = std::make_shared<driver::Device>(device);
    d->PointMap.Insert(p);
    return p;
  }
  // Writes from clients go to the SetValue of ServerEnv's sources, so both set methods here just
  // fail, and a write that came this way would show up as an error.
  Result<> BatchSetValue(const iot::BatchSetValueRequest&) override { return Fail("not used"); }
  int DeviceCount() const override { return static_cast<int>(devices_->size()); }
  std::shared_ptr<models::DataChannel> GetDataChannel() const override { return std::make_shared<models::DataChannel>(); }
  // Hands out the live map, not a copy: a point added later is visible through a pointer fetched
  // earlier. The lock covers the fetch of the pointer, not the use of the map afterwards.
  std::shared_ptr<const driver::DeviceMap> GetDeviceMap() const override {
    std::lock_guard l(mu_);
    return devices_;
  }
  bool IsRunning() const override { return true; }
  std::string Protocol() const override { return "Simulator"; }
  Result<> SetValue(const iot::SetValueRequest&) override { return Fail("not used"); }
  Result<> Start() override { return {}; }
  Result<> Stop() override { return {}; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<driver::DeviceMap> devices_ = std::make_shared<driver::DeviceMap>();
};

// One call to the write router. The value is the text the server made of the client's variant, for
// example "21.5" or "true", and the defaulted equality compares all three strings.
struct Write {
  std::string device, point, value;
  friend bool operator==(const Write&, const Write&) = default;
};

// The server's sources over a list of collectors, with the settings the test sets.
class ServerEnv {
 public:
  // The threads start in the body, when all members exist, including the contexts and work guards
  // declared further down. Without the guards run() would return at once, as nothing is queued
  // yet.
  ServerEnv() {
    io_thread_ = std::thread([this] { io_.run(); });
    client_thread_ = std::thread([this] { client_io_.run(); });
    // The section has to exist before Settings() is called, which dereferences it without a check.
    cfg_.OPCUA = config::OPCUAConfig{};
    cfg_.OPCUA->Enabled = true;
    cfg_.OPCUA->AuthMode = "anonymous";
    // Picked once per environment, so a server that is reset several times in a test comes back on
    // the same port unless the test changes it.
    cfg_.OPCUA->Port = corvane::testing::FreePort();
    cfg_.OPCUA->Security = std::vector<config::OPCUASecurity>{{"None", {}}};
  }
  // The order matters: the clients close while both contexts and the server still run, then the
  // client thread ends, then the manager goes while its I/O thread can still serve it, and io_
  // stops last. Both threads must be joined before the members go, because destroying a joinable
  // std::thread terminates the process.
  ~ServerEnv() {
    CloseClients();
    client_guard_.reset();
    client_io_.stop();
    client_thread_.join();
    manager_.reset();
    guard_.reset();
    io_.stop();
    io_thread_.join();
  }

  // The callbacks capture this environment and the pointers lead to its members, so the returned
  // sources must not outlive it.
  ous::Sources Sources() {
    ous::Sources s;
    s.io = &io_;
    s.RangeCollector = [this](const std::function<void(const ous::CollectorPtr&)>& fn) {
      // The list is copied under the lock and fn is called without it. A callback that asks for
      // Config or SetValue would otherwise lock the non-recursive mu_ twice and hang.
      std::vector<ous::CollectorPtr> copy;
      {
        std::lock_guard l(mu_);
        copy = collectors_;
      }
      for (auto& c : copy) fn(c);
    };
    s.SetValue = [this](std::string_view d, std::string_view p, std::string_view v) -> Result<> {
      std::lock_guard l(mu_);
      // Recorded before the error is looked at, so a write the router refuses is in Writes() as
      // well.
      writes_.push_back({std::string(d), std::string(p), std::string(v)});
      if (write_error_) return Fail(*write_error_);
      return {};
    };
    s.Config = [this] {
      std::lock_guard l(mu_);
      // Each call returns a fresh copy, so later Settings() calls do not change a configuration
      // the server already holds.
      return std::make_shared<const config::Config>(cfg_);
    };
    s.bus = &bus_;
    s.dir = dir_.Path();
    s.hosts = {"127.0.0.1"};
    s.listen_host = "127.0.0.1";
    return s;
  }
  // Created on first use, which lets a test add collectors and settings before the server reads
  // them. Until then Port() is 0 and Url() ends in ":0".
  ous::Manager& Manager() {
    if (!manager_) manager_ = std::make_unique<ous::Manager>(Sources());
    return *manager_;
  }
  std::shared_ptr<PointsCollector> AddCollector() {
    auto c = std::make_shared<PointsCollector>();
    std::lock_guard l(mu_);
    collectors_.push_back(c);
    return c;
  }
  // Runs f under mu_, so f must not call an environment method that takes the same lock. Tests
  // follow it with Manager().Reset() to make the server apply the change.
  void Settings(const std::function<void(config::OPCUAConfig&)>& f) {
    std::lock_guard l(mu_);
    f(*cfg_.OPCUA);
  }
  void FailWrites(std::optional<std::string> e) {
    std::lock_guard l(mu_);
    write_error_ = std::move(e);
  }
  std::vector<Write> Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(Port()); }
  uint16_t Port() const { return manager_ ? manager_->Port() : 0; }
  const std::string& Dir() const { return dir_.Path(); }
  eventbus::Bus& Bus() { return bus_; }
  boost::asio::io_context& Io() { return client_io_; }

  // A client session under the policy and mode with the identity; the application certificate
  // is made once per environment.
  Result<std::shared_ptr<client::Client>> Connect(const char* policy, MSM mode,
                                                  client::Identity id = client::Identity::Anonymous()) {
    // The endpoints are asked for on each call, since a reset may have changed what the server
    // offers. A policy and mode it does not offer fail in SelectEndpoint, before a session is
    // tried.
    auto eps = client::GetEndpointsSync(client_io_, Url());
    if (!eps) return Fail(eps.error());
    auto ep = client::SelectEndpoint(*eps, policy, mode);
    if (!ep) return Fail(ep.error());
    client::ClientOptions o;
    o.url = Url();
    o.endpoint = *ep;
    o.identity = std::move(id);
    o.auto_reconnect = false;
    o.application_uri = "urn:corvane:test:ua-client";
    // RSA key generation is slow, so the pair is kept for later connections. The certificate is
    // self-signed (the same key twice) and carries the URI of the options, because OPC UA expects
    // the application URI of the client and of its certificate to agree.
    if (app_key_.Empty()) {
      app_key_ = *secure::PrivateKey::GenerateRsa(2048);
      secure::CertificateRequest r;
      r.subject = {{"CN", "opcuaserver test client"}};
      r.application_uri = o.application_uri;
      app_cert_ = *secure::CreateCertificate(r, app_key_, app_key_);
    }
    o.certificate = app_cert_;
    o.key = app_key_;
    auto c = client::Client::Create(client_io_, o);
    if (auto r = c->ConnectSync(); !r) return Fail(r.error());
    // Reached after a successful connect only, so refused clients are not in the list that
    // CloseClients walks.
    clients_.push_back(c);
    return c;
  }
  // May be called again at no cost: the list is empty afterwards, so the destructor's call does
  // nothing when the test has already closed its clients.
  void CloseClients() {
    for (auto& c : clients_) c->CloseSync();
    clients_.clear();
  }

 private:
  // Declared first and so destroyed last: the certificate folder is still there while the manager
  // goes away.
  corvane::testing::TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread io_thread_;
  eventbus::Bus bus_;
  // Guards cfg_, collectors_, writes_ and write_error_, which the test thread and the server's
  // callbacks share.
  std::mutex mu_;
  config::Config cfg_;
  std::vector<ous::CollectorPtr> collectors_;
  std::vector<Write> writes_;
  std::optional<std::string> write_error_;
  std::unique_ptr<ous::Manager> manager_;

  // The client runs on its own context, as a remote client would.
  boost::asio::io_context client_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> client_guard_{client_io_.get_executor()};
  std::thread client_thread_;
  std::vector<std::shared_ptr<client::Client>> clients_;
  secure::PrivateKey app_key_;
  secure::Certificate app_cert_;

};

inline ua::ReadValueId Attr(const ua::NodeId& n, ua::AttributeId a = ua::AttributeId::Value) {
  return ua::ReadValueId{n, static_cast<uint32_t>(a), "", {}};
}

// Sets the node and the value and leaves the other fields, such as status and timestamps, at their
// defaults.
inline ua::WriteValue Put(const ua::NodeId& n, ua::Variant v) {
  ua::WriteValue w;
  w.node_id = n;
  w.value.value = std::move(v);
  return w;
}

// The variable of a point in the "DevicePoints" namespace (index 2).
inline ua::NodeId Var(const std::string& text) { return ua::NodeId::String(2, text); }

// Polls every 20 ms and checks once more after the limit, so a condition that came true during the
// last sleep still counts. The condition runs many times and should have no side effects.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

}  // namespace corvane::opcuaserver_test
