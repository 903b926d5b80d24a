// The link-state record: the last time the northbound MQTT link was known to be up (table
// mqtt_states, row "mqtt").
#pragma once
#include <string>

#include "util/time.h"

namespace corvane::models {

struct MqttState {
  static constexpr const char* kRowID = "mqtt";
  std::string ID;
  Time LastActive;
};

}  // namespace corvane::models
