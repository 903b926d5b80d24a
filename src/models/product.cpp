#include "models/product.h"

#include <memory>
#include <mutex>

#include "db/db.h"
#include "models/json_fields.h"
#include "models/models.h"

namespace corvane::models {

namespace {

std::mutex g_product_mu;
Product g_product;

constexpr const char* kColumns =
    "`id`,`title`,`short_title`,`logo`,`short_logo`,`favicon`,`login_image`,`login_footer`";

}  // namespace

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

void Product::Init() {
  Product p;
  if (auto h = Handle()) {
    auto row = (*h)->QueryRow(std::string("SELECT ") + kColumns + " FROM `products` WHERE `id` = ? LIMIT 1",
                              {kSettingID});
    if (row && *row) {
      const db::Row& r = **row;
      p = Product{r.Text("id"),         r.Text("title"),   r.Text("short_title"), r.Text("logo"),
                  r.Text("short_logo"), r.Text("favicon"), r.Text("login_image"), r.Text("login_footer")};
    }
  }
  if (p.ID.empty()) p = DefaultProduct();
  SetCurrentProduct(std::move(p));
}

Result<> Product::Save() const {
  if (ID.empty()) return Fail("product without ID");
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(
      "UPDATE `products` SET `title` = ?, `short_title` = ?, `logo` = ?, `short_logo` = ?, `favicon` = ?, "
      "`login_image` = ?, `login_footer` = ? WHERE `id` = ?",
      {Title, ShortTitle, Logo, ShortLogo, Favicon, LoginImage, LoginFooter, ID});
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) {
    auto ins = (*h)->Exec(std::string("INSERT INTO `products` (") + kColumns + ") VALUES (?,?,?,?,?,?,?,?)",
                          {ID, Title, ShortTitle, Logo, ShortLogo, Favicon, LoginImage, LoginFooter});
    if (!ins) return Fail(ins.error());
  }
  SetCurrentProduct(*this);
  return {};
}

OrderedJson ToJson(const Product& p) {
  return OrderedJson{{"id", p.ID},           {"title", p.Title},         {"shortTitle", p.ShortTitle},
                     {"logo", p.Logo},       {"shortLogo", p.ShortLogo}, {"favicon", p.Favicon},
                     {"loginImage", p.LoginImage}, {"loginFooter", p.LoginFooter}};
}

Result<Product> ProductFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("json: a product must be an object");
  Product p;
  for (auto r : {detail::ReadString(j, "id", p.ID), detail::ReadString(j, "title", p.Title),
                 detail::ReadString(j, "shortTitle", p.ShortTitle), detail::ReadString(j, "logo", p.Logo),
                 detail::ReadString(j, "shortLogo", p.ShortLogo), detail::ReadString(j, "favicon", p.Favicon),
                 detail::ReadString(j, "loginImage", p.LoginImage),
                 detail::ReadString(j, "loginFooter", p.LoginFooter)})
    if (!r) return Fail(r.error());
  return p;
}

}  // namespace corvane::models
