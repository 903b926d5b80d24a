/*
 * Reads the current branding record and saves a new one, with the guards set per route.
 */
#include "web/controller/product/product.h"

#include "models/product.h"
#include "service/products_store.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::product {

void Register() { controller::Register(std::make_shared<productController>()); }

void productController::Init(http::RouterGroup& api) {
  // The group carries no guards, because its two routes differ: GET stays open and POST lists its
  // own. AdminOnly stands after HandleAuth, which has to identify the user first.
  auto g = api.Group("/v1/product");
  g.GET("", [this](http::Context& c) { load(c); });
  g.POST("", authz::HandleAuth, apicommon::AdminOnly(), [this](http::Context& c) { save(c); });
}

void productController::load(http::Context& c) const { SuccessResponse(c, models::ToJson(models::CurrentProduct())); }

void productController::save(http::Context& c) const {
  auto body = apicommon::ReadJsonBody(c);
  if (!body) {
    BadRequestResponse(c, body.error().What());
    return;
  }
  auto p = models::ProductFromJson(*body);
  if (!p) {
    BadRequestResponse(c, p.error().What());
    return;
  }
  // The record is echoed only after the save succeeded.
  if (InternalErrorResponse(c, service::ProductStore{}.Save(*p))) return;
  SuccessResponse(c, models::ToJson(*p));
}

}  // namespace corvane::web::controller::product
