// The product branding record shown by the web application (table products, row "setting") and
// the process-wide current product; its statements are in the products store.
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
