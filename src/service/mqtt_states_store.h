// The store of table mqtt_states: the last time the northbound MQTT link was known to be up,
// in the row "mqtt".
#pragma once
#include "util/time.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task and
// reports nothing.
struct MqttStateStore {
  // Makes sure the row "mqtt" exists (inserted with the current time); an existing row keeps its time.
  void Init() const;
  // Sets last_active of the row "mqtt".
  void UpdateActiveTime(const Time& t) const;
  // last_active of the row "mqtt"; the zero time when there is no row or the query fails.
  Time GetLastActiveTime() const;
};

}  // namespace corvane::service
