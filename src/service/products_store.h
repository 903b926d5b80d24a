// The store of table products: the product branding row "setting".
#pragma once
#include "models/product.h"
#include "util/error.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task.
struct ProductStore {
  // Loads the current product: the row "setting" when it exists, else the default product.
  void Init() const;
  // Stores the product (update of the row with its ID, or insert) and, when that worked, makes it
  // the current product.
  Result<> Save(const models::Product& p) const;
};

}  // namespace corvane::service
