/*
 * Keeps a single row, keyed by kRowID, with a last-active time. Init has to create it first, since
 * UpdateActiveTime only updates and would match nothing.
 */
#include "models/mqtt_state.h"

#include "db/db.h"
#include "models/models.h"

namespace corvane::models {

void MqttState::Init() {
  auto h = Handle();
  if (!h) return;
  auto n = (*h)->QueryInt("SELECT count(*) FROM `mqtt_states` WHERE `id` = ?", {kRowID});
  // A failed count stops here too; an existing row keeps its stored time.
  if (!n || *n > 0) return;
  (void)(*h)->Exec("INSERT INTO `mqtt_states` (`id`,`last_active`) VALUES (?,?)", {kRowID, Time::Now()});
}

void MqttState::UpdateActiveTime(const Time& t) {
  auto h = Handle();
  if (!h) return;
  (void)(*h)->Exec("UPDATE `mqtt_states` SET `last_active` = ? WHERE `id` = ?", {t, kRowID});
}

Time MqttState::GetLastActiveTime() {
  auto h = Handle();
  if (!h) return Time();
  auto row = (*h)->QueryRow("SELECT `last_active` FROM `mqtt_states` WHERE `id` = ? LIMIT 1", {kRowID});
  // A failed query and a missing row both give the default Time.
  if (!row || !*row) return Time();
  return (*row)->TimeAt("last_active");
}

}  // namespace corvane::models
