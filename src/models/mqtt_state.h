// Last time the northbound MQTT link was known to be up (table mqtt_states, row "mqtt").
#pragma once
#include <string>

#include "util/time.h"

namespace corvane::models {

struct MqttState {
  static constexpr const char* kRowID = "mqtt";
  std::string ID;
  Time LastActive;

  // Makes sure the row "mqtt" exists (inserted with the current time); an existing row keeps its time.
  static void Init();
  // Sets last_active of the row "mqtt"; nothing is reported.
  static void UpdateActiveTime(const Time& t);
  // last_active of the row "mqtt"; the zero time when there is no row or the query fails.
  static Time GetLastActiveTime();
};

}  // namespace corvane::models
