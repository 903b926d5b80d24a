#include "service/data_channel_groups_store.h"

#include "db/db.h"
#include "models/models.h"
#include "random/random.h"

namespace corvane::service {

Result<std::string> DataChannelGroupStore::FindOrCreateByName(const std::string& name) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto row = (*h)->QueryRow("SELECT `id` FROM `data_channel_groups` WHERE `name` = ? LIMIT 1", {name});
  if (!row) return Fail(row.error());
  if (*row) return (*row)->Text("id");
  std::string id = random::XID();
  auto r = (*h)->Exec("INSERT INTO `data_channel_groups` (`id`, `name`, `description`) VALUES (?, ?, ?)",
                      {id, name, std::string()});
  if (!r) return Fail(r.error());
  return id;
}

}  // namespace corvane::service
