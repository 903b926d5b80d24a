/*
 * Keeps one timestamp in a single fixed row. UpdateActiveTime only updates, so Init must have
 * inserted the row first or the new time is lost without notice.
 */
#include "service/mqtt_states_store.h"

#include "models/models.h"
#include "models/mqtt_state.h"

namespace corvane::service {

using models::MqttState;

void MqttStateStore::Init() const {
  auto h = models::Handle();
  if (!h) return;
  auto n = (*h)->QueryInt("SELECT count(*) FROM `mqtt_states` WHERE `id` = ?", {MqttState::kRowID});
  // A failed count also stops here, so the insert runs only when the row is known to be missing.
  if (!n || *n > 0) return;
  (void)(*h)->Exec("INSERT INTO `mqtt_states` (`id`,`last_active`) VALUES (?,?)", {MqttState::kRowID, Time::Now()});
}

void MqttStateStore::UpdateActiveTime(const Time& t) const {
  auto h = models::Handle();
  if (!h) return;
  (void)(*h)->Exec("UPDATE `mqtt_states` SET `last_active` = ? WHERE `id` = ?", {t, MqttState::kRowID});
}

Time MqttStateStore::GetLastActiveTime() const {
  auto h = models::Handle();
  if (!h) return Time();
  auto row = (*h)->QueryRow("SELECT `last_active` FROM `mqtt_states` WHERE `id` = ? LIMIT 1", {MqttState::kRowID});
  // The outer test catches a failed query, the inner one a missing row.
  if (!row || !*row) return Time();
  return (*row)->TimeAt("last_active");
}

}  // namespace corvane::service
