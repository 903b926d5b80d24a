// Product branding shown by the web application (table products, row "setting").
#pragma once
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace corvane::models {

struct Product {
  static constexpr const char* kSettingID = "setting";
  std::string ID;
  std::string Title;
  std::string ShortTitle;
  std::string Logo;        // path or inline image data
  std::string ShortLogo;
  std::string Favicon;
  std::string LoginImage;
  std::string LoginFooter;

  // Loads the current product: the row "setting" when it exists, else the default product.
  static void Init();
  // Stores the record (update of the row with its ID, or insert) and, when that worked, makes
  // it the current product.
  Result<> Save() const;

  friend bool operator==(const Product&, const Product&) = default;
};

Product DefaultProduct();
// The process-wide current product (empty until Init or a save); replaced as a whole.
Product CurrentProduct();
void SetCurrentProduct(Product p);

// JSON: "id", "title", "shortTitle", "logo", "shortLogo", "favicon", "loginImage", "loginFooter".
OrderedJson ToJson(const Product& p);
Result<Product> ProductFromJson(const OrderedJson& j);

}  // namespace corvane::models
