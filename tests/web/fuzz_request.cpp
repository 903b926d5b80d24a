// Fuzz entry for the request parser and the router: any bytes, as a connection would deliver
// them, through the limits, the parser and the whole router of the server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fixture.h"
#include "web/http/raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::web;
  static const std::shared_ptr<http::Router> router = [] {
    auto users = std::make_shared<testing::FakeUsers>();
    users->Add("admin", "admin", "admin-pw");
    auto r = CreateRouter(testing::TestOptions(users));
    return r ? *r : nullptr;
  }();
  if (!router) return 0;
  http::RawLimits limits;
  limits.max_header_bytes = 16 * 1024;
  (void)http::ServeRaw(*router, std::string_view(reinterpret_cast<const char*>(data), size), limits);
  return 0;
}
