// Fuzz entry for the server: any bytes, as a connection would deliver them, through the
// connection code the listeners run (limits, parser, late body, the whole router, reply).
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
  // The server's own limits: a header may grow to the full bound the server promises.
  (void)http::ServeRaw(*router, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
