// A gateway process for the will test: connects the v3 forwarding to the broker given as arguments
// (host port gateway-id), prints "connected" and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "transpond/transpond_v3/connector.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 4) return 2;
  config::Config c;
  c.GatewayID = argv[3];
  c.SN = "SN-child";
  c.MQTT.Enabled = true;
  c.MQTT.Host = argv[1];
  c.MQTT.Port = std::stoi(argv[2]);
  c.MQTT.KeepAlive = 60;
  config::Publish(c);
  transpond::transpond_v3::Forwarder f;
  if (!f.Run()) return 3;
  for (int i = 0; i < 1000 && !f.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!f.Connected()) return 4;
  std::puts("connected");
  std::fflush(stdout);
  for (;;) pause();
}
