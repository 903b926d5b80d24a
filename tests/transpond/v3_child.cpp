// A gateway process for the will tests: connects the v3 (or, with a fourth argument "v1", the v1)
// forwarding to the broker given as arguments (host port gateway-id), prints "connected" and waits
// to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "transpond/transpond_v1/connector.h"
#include "transpond/transpond_v3/connector.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 4 && argc != 5) return 2;
  const bool v1 = argc == 5 && std::string(argv[4]) == "v1";
  config::Config c;
  c.GatewayID = argv[3];
  c.SN = "SN-child";
  c.MQTT.Enabled = true;
  c.MQTT.Host = argv[1];
  c.MQTT.Port = std::stoi(argv[2]);
  c.MQTT.KeepAlive = 60;
  if (v1) c.MQTT.Version = "CorvaneV1";
  config::Publish(c);
  auto wait = [](auto& f) {
    for (int i = 0; i < 1000 && !f.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f.Connected();
  };
  transpond::transpond_v3::Forwarder f3;
  transpond::transpond_v1::Forwarder f1;
  if (v1 ? !f1.Run() : !f3.Run()) return 3;
  if (v1 ? !wait(f1) : !wait(f3)) return 4;
  std::puts("connected");
  std::fflush(stdout);
  for (;;) pause();
}
