#include "web/controller/group/group.h"

#include "models/data_channel.h"
#include "models/models.h"
#include "random/random.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::group {

namespace {

Result<models::DataChannelGroup> DecodeGroup(const http::Context& c) {
  auto j = apicommon::ReadJsonBody(c);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(apicommon::TypeError(*j, "DataChannelGroup"));
  return models::DataChannelGroupFromJson(*j);
}

Result<std::vector<models::DataChannelGroup>> AllGroups() {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query("SELECT `id`, `name`, `description` FROM `data_channel_groups` ORDER BY `name`");
  if (!rows) return Fail(rows.error());
  std::vector<models::DataChannelGroup> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(models::DataChannelGroupFromRow(r));
  return out;
}

Result<> Insert(db::Executor& ex, const models::DataChannelGroup& g) {
  auto r = ex.Exec("INSERT INTO `data_channel_groups` (`id`, `name`, `description`) VALUES (?, ?, ?)",
                   {g.ID, g.Name, g.Description});
  if (!r) return Fail(r.error());
  return {};
}

// The row with the group's ID updated, or the group inserted when no row has that ID. A name
// that another group bears is the database's unique-key error.
Result<> Save(const models::DataChannelGroup& g) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return (*h)->Transaction([&](db::Executor& ex) -> Result<> {
    auto r = ex.Exec("UPDATE `data_channel_groups` SET `name` = ?, `description` = ? WHERE `id` = ?",
                     {g.Name, g.Description, g.ID});
    if (!r) return Fail(r.error());
    if (r->rows_affected > 0) return {};
    return Insert(ex, g);
  });
}

// The group's channels are detached first, so no channel or point goes with the group.
Result<> Delete(std::string_view id) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return (*h)->Transaction([&](db::Executor& ex) -> Result<> {
    if (auto r = ex.Exec("UPDATE `data_channels` SET `group_id` = NULL WHERE `group_id` = ?", {std::string(id)}); !r) {
      return Fail(r.error());
    }
    if (auto r = ex.Exec("DELETE FROM `data_channel_groups` WHERE `id` = ?", {std::string(id)}); !r) {
      return Fail(r.error());
    }
    return {};
  });
}

}  // namespace

void DataChannelGroupController::Init(http::RouterGroup& api) {
  auto g = api.Group("/v1/datachannel_group", authz::HandleAuth, AdminFilter());
  g.GET("", [this](http::Context& c) { query(c); });
  g.POST("", [this](http::Context& c) { create(c); });
  g.PUT("", [this](http::Context& c) { update(c); });
  g.DELETE("/:id", [this](http::Context& c) { remove(c); });
}

void DataChannelGroupController::query(http::Context& c) {
  auto list = AllGroups();
  if (InternalErrorResponse(c, list)) return;
  OrderedJson a = OrderedJson::array();
  for (const auto& g : *list) a.push_back(models::ToJson(g));
  SuccessResponse(c, a);
}

void DataChannelGroupController::create(http::Context& c) {
  auto g = DecodeGroup(c);
  if (!g) return BadRequestResponse(c, g.error().What());
  g->ID = random::XID();
  auto h = models::Handle();
  if (InternalErrorResponse(c, h)) return;
  if (auto r = Insert(**h, *g); InternalErrorResponse(c, r)) return;
  SuccessResponse(c, models::ToJson(*g));
}

void DataChannelGroupController::update(http::Context& c) {
  auto g = DecodeGroup(c);
  if (!g) return BadRequestResponse(c, g.error().What());
  if (g->ID.empty()) return BadRequestResponse(c, "id is required");
  if (auto r = Save(*g); InternalErrorResponse(c, r)) return;
  SuccessResponse(c, models::ToJson(*g));
}

void DataChannelGroupController::remove(http::Context& c) {
  std::string id(c.Param("id"));
  if (id.empty()) return BadRequestResponse(c, "id");
  if (auto r = Delete(id); InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void Register() { controller::Register(Slot::DataChannelGroup, std::make_shared<DataChannelGroupController>()); }

CORVANE_REGISTER_CONTROLLER(Slot::DataChannelGroup, DataChannelGroupController);

}  // namespace corvane::web::controller::group
