/*
 * Lists, creates, changes and deletes channel groups by passing decoded bodies and ids to the
 * group store. Each handler creates its own store object and keeps nothing in the controller, so
 * requests share no state here. Bad input is answered before the store is called, and store
 * failures go out as internal errors.
 */
#include "web/controller/group/group.h"

#include "models/data_channel.h"
#include "service/data_channel_groups_store.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::group {

namespace {

Result<models::DataChannelGroup> DecodeGroup(const http::Context& c) {
  auto j = apicommon::ReadJsonBody(c);
  if (!j) return Fail(j.error());
  // Anything but an object is refused, null included, before the field decoder sees it.
  if (!j->is_object()) return Fail(apicommon::TypeError(*j, "DataChannelGroup"));
  return models::DataChannelGroupFromJson(*j);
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
  auto list = service::DataChannelGroupStore{}.FindAll();
  if (InternalErrorResponse(c, list)) return;
  // Starting from an array makes an empty store answer [] and not null.
  OrderedJson a = OrderedJson::array();
  for (const auto& g : *list) a.push_back(models::ToJson(g));
  SuccessResponse(c, a);
}

void DataChannelGroupController::create(http::Context& c) {
  auto g = DecodeGroup(c);
  if (!g) return BadRequestResponse(c, g.error().What());
  if (auto r = service::DataChannelGroupStore{}.Create(*g); InternalErrorResponse(c, r)) return;
  SuccessResponse(c, models::ToJson(*g));
}

void DataChannelGroupController::update(http::Context& c) {
  auto g = DecodeGroup(c);
  if (!g) return BadRequestResponse(c, g.error().What());
  // Save gets the group to change from the body, not from the route, so a body without an id is
  // stopped here.
  if (g->ID.empty()) return BadRequestResponse(c, "id is required");
  if (auto r = service::DataChannelGroupStore{}.Save(*g); InternalErrorResponse(c, r)) return;
  SuccessResponse(c, models::ToJson(*g));
}

void DataChannelGroupController::remove(http::Context& c) {
  std::string id(c.Param("id"));
  if (id.empty()) return BadRequestResponse(c, "id");
  // The reply is sent inside the condition when the delete fails, which is why the branch just
  // returns.
  if (auto r = service::DataChannelGroupStore{}.Delete(id); InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void Register() { controller::Register(std::make_shared<DataChannelGroupController>()); }

}  // namespace corvane::web::controller::group
