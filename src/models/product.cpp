/*
 * Holds the branding record: built-in defaults, JSON conversion and one process-wide copy behind a
 * mutex. Readers and writers exchange whole copies, so nobody holds the lock while using a record
 * or sees one half changed.
 */
#include "models/product.h"

#include <memory>
#include <mutex>

#include "models/json_fields.h"

namespace corvane::models {

namespace {

std::mutex g_product_mu;
Product g_product;

}  // namespace

// Builds the defaults without making them current; that takes a call to SetCurrentProduct.
Product DefaultProduct() {
  Product p;
  p.ID = Product::kSettingID;
  p.Title = "Corvane 工业物联网边缘网关";
  p.ShortTitle = "Corvane";
  p.Logo = "imgs/logo.png";
  p.ShortLogo = "imgs/logo-short.png";
  p.Favicon = "";
  p.LoginImage = "imgs/login-bg.png";
  p.LoginFooter = "Corvane IoT Edge Gateway";
  return p;
}

Product CurrentProduct() {
  std::lock_guard lk(g_product_mu);
  return g_product;
}

void SetCurrentProduct(Product p) {
  std::lock_guard lk(g_product_mu);
  g_product = std::move(p);
}

OrderedJson ToJson(const Product& p) {
  return OrderedJson{{"id", p.ID},           {"title", p.Title},         {"shortTitle", p.ShortTitle},
                     {"logo", p.Logo},       {"shortLogo", p.ShortLogo}, {"favicon", p.Favicon},
                     {"loginImage", p.LoginImage}, {"loginFooter", p.LoginFooter}};
}

Result<Product> ProductFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("json: a product must be an object");
  Product p;
  // All eight reads run while the list is built, before the first check, and the error returned is
  // the first in list order. A failure discards p and leaves the current product alone.
  for (auto r : {detail::ReadString(j, "id", p.ID), detail::ReadString(j, "title", p.Title),
                 detail::ReadString(j, "shortTitle", p.ShortTitle), detail::ReadString(j, "logo", p.Logo),
                 detail::ReadString(j, "shortLogo", p.ShortLogo), detail::ReadString(j, "favicon", p.Favicon),
                 detail::ReadString(j, "loginImage", p.LoginImage),
                 detail::ReadString(j, "loginFooter", p.LoginFooter)})
    if (!r) return Fail(r.error());
  return p;
}

}  // namespace corvane::models
