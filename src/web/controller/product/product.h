// The branding of the web application, "/api/v1/product": reading needs no login (the login page
// shows it), saving needs the role "admin".
//
//   GET  ""  success with the current branding record
//   POST ""  JSON body, the whole record: stored under its "id" and made current; success with
//            the stored record, 500 when it could not be stored (the current one stays)
#pragma once
#include "web/controller/controller.h"

namespace corvane::web::controller::product {

class productController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

 private:
  void load(http::Context& c) const;
  void save(http::Context& c) const;
};

void Register();

}  // namespace corvane::web::controller::product
