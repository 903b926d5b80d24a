/*
 * Keeps the product row in the database and the process-wide current product in step. Init fills
 * the current product from the row, and Save replaces it after a successful write.
 */
#include "service/products_store.h"

#include "db/db.h"
#include "models/models.h"

namespace corvane::service {

namespace {

using models::Product;

// Used for both the SELECT and the INSERT; the values bound in Save must follow this order.
constexpr const char* kColumns =
    "`id`,`title`,`short_title`,`logo`,`short_logo`,`favicon`,`login_image`,`login_footer`";

}  // namespace

void ProductStore::Init() const {
  Product p;
  if (auto h = models::Handle()) {
    auto row = (*h)->QueryRow(std::string("SELECT ") + kColumns + " FROM `products` WHERE `id` = ? LIMIT 1",
                              {Product::kSettingID});
    if (row && *row) {
      const db::Row& r = **row;
      p = Product{r.Text("id"),         r.Text("title"),   r.Text("short_title"), r.Text("logo"),
                  r.Text("short_logo"), r.Text("favicon"), r.Text("login_image"), r.Text("login_footer")};
    }
  }
  // No handle, a failed query and a missing row all leave the ID empty and end here, so a current
  // product is set in every case.
  if (p.ID.empty()) p = models::DefaultProduct();
  models::SetCurrentProduct(std::move(p));
}

Result<> ProductStore::Save(const Product& p) const {
  if (p.ID.empty()) return Fail("product without ID");
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(
      "UPDATE `products` SET `title` = ?, `short_title` = ?, `logo` = ?, `short_logo` = ?, `favicon` = ?, "
      "`login_image` = ?, `login_footer` = ? WHERE `id` = ?",
      {p.Title, p.ShortTitle, p.Logo, p.ShortLogo, p.Favicon, p.LoginImage, p.LoginFooter, p.ID});
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) {
    auto ins = (*h)->Exec(std::string("INSERT INTO `products` (") + kColumns + ") VALUES (?,?,?,?,?,?,?,?)",
                          {p.ID, p.Title, p.ShortTitle, p.Logo, p.ShortLogo, p.Favicon, p.LoginImage, p.LoginFooter});
    if (!ins) return Fail(ins.error());
  }
  // Reached only after the write succeeded; on an error the previous product stays current.
  models::SetCurrentProduct(p);
  return {};
}

}  // namespace corvane::service
