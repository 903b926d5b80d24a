// The guard of every route of the settings, information, log, audit and branding APIs:
// method x identity -> status and body. A request the guards let through is answered by its
// handler with a fixed reply (defaults, an empty store, a malformed body).
#include "settings_fixture.h"

namespace corvane::web::settingstest {
namespace {

// Refusal alone reads these values, to predict what the guards answer. They set up nothing on the
// router, so a route whose guard changes must be reclassified here by hand.
enum class Guard {
  Open,   // no login
  Login,  // HandleAuth
  AF,     // HandleAuth, AdminFilter: GET for everyone logged in, other methods admin only
  Admin,  // HandleAuth, admin for every method
};

// One request with two possible outcomes: a refusal worked out from the guard and the caller's
// role, or the status and answer below once the handler is reached.
struct Route {
  std::string method, target;
  Guard guard;
  std::string body, content_type;
  int status;
  // The JSON reply; "" checks only that "success" is false, "*" that it is true, "PK" a workbook.
  std::string answer;
};

const char* kJson = "application/json";
const char* kForm = "application/x-www-form-urlencoded";

// The rows share one router, store and configuration, so their order counts. Restart stands before
// stop because the test ends by comparing the recorded calls in that order. The settings POSTs
// carry bodies that fail to bind, which leaves the defaults in place for the rows after them.
std::vector<Route> Routes() {
  const std::string ok_null = R"({"data":null,"success":true})";
  // The comparison tells null from []: an empty log page has null items, while an empty
  // operateRecord page has an empty array.
  const std::string no_logs = R"({"data":{"items":null,"total":0},"success":true})";
  return {
      {"GET", "/api/v1/mqtt/info", Guard::AF, "", "", 200, R"({"data":{"connected":false},"success":true})"},
      {"GET", "/api/v1/mqtt/settings", Guard::AF, "", "", 200,
       R"({"data":{"clientID":"","enabled":false,"version":"","host":"","port":0,"username":"","password":"",)"
       R"("keepAlive":0,"compressionType":"","tls":false},"success":true})"},
      {"POST", "/api/v1/mqtt/settings", Guard::AF, "port=x", kForm, 500,
       R"({"msg":"strconv.ParseInt: parsing \"x\": invalid syntax","success":false})"},
      {"POST", "/api/v1/mqtt/restart", Guard::AF, "", "", 200, ok_null},
      {"POST", "/api/v1/mqtt/stop", Guard::AF, "", "", 200, ok_null},
      {"GET", "/api/v1/tsdb/settings", Guard::AF, "", "", 200,
       R"({"data":{"readOnly":false,"enabled":false,"type":"","address":"","database":"","username":"",)"
       R"("password":"","token":"","retention":0},"success":true})"},
      {"POST", "/api/v1/tsdb/settings", Guard::AF, "", kJson, 500, R"({"msg":"EOF","success":false})"},
      {"POST", "/api/v1/tsdb/restart", Guard::AF, "", "", 200, ok_null},
      {"GET", "/api/v1/eth/settings", Guard::AF, "", "", 200,
       R"({"data":{"enabled":false,"eth0":{"enabled":false,"ip":"","mask":"","gateway":""},)"
       R"("eth1":{"enabled":false,"ip":"","mask":"","gateway":""}},"success":true})"},
      {"POST", "/api/v1/eth/settings", Guard::AF, "[]", kJson, 500,
       R"({"msg":"json: cannot unmarshal array into Go value of type config.Eth","success":false})"},
      {"POST", "/api/v1/eth/applySettings", Guard::AF, "", "", 200, ok_null},
      {"GET", "/auth/authenticate", Guard::Open, "", "", 200, "*"},
      {"GET", "/info", Guard::Open, "", "", 200, "{"},
      {"GET", "/zelvo/info", Guard::Open, "", "", 200, "{"},
      {"GET", "/perf/cpu", Guard::Open, "", "", 200, ok_null},
      {"GET", "/perf/mem", Guard::Open, "", "", 200, ok_null},
      {"GET", "/perf/net", Guard::Open, "", "", 200, ok_null},
      {"GET", "/perf/disk_io_count", Guard::Open, "", "", 200, ok_null},
      {"GET", "/perf/disk_io_bytes", Guard::Open, "", "", 200, ok_null},
      {"GET", "/api/v1/config", Guard::Open, "", "", 200, R"({"data":{"corvane":true},"success":true})"},
      {"GET", "/api/v1/logs/paged", Guard::Login, "", "", 200, no_logs},
      {"GET", "/api/v1/logs/query", Guard::Login, "", "", 200, no_logs},
      {"POST", "/api/v1/logs/query", Guard::Login, "{}", kJson, 200, no_logs},
      {"GET", "/api/v1/operateRecord/paged", Guard::AF, "", "", 200, R"({"data":{"items":[],"total":0},"success":true})"},
      {"GET", "/api/v1/operateRecord", Guard::AF, "", "", 200, R"({"data":[],"success":true})"},
      {"GET", "/api/v1/operateRecord/total", Guard::AF, "", "", 200, R"({"data":0,"success":true})"},
      {"GET", "/api/v1/operateRecord/export", Guard::AF, "", "", 200, "PK"},
      {"DELETE", "/api/v1/operateRecord/nope", Guard::AF, "", "", 200, ok_null},
      {"GET", "/api/v1/product", Guard::Open, "", "", 200, "*"},
      {"POST", "/api/v1/product", Guard::Admin, "{", kJson, 400, ""},
  };
}

// The status and body a guard answers with, or nullopt when the request should reach its handler.
// For POST /api/v1/mqtt/stop, nobody gets 401, an operator gets 403 and an admin gets nullopt.
std::optional<std::pair<int, Json>> Refusal(const Route& rt, const std::string& role) {
  // Has to come before the role check, or an open route called without a token would be expected
  // to answer 401.
  if (rt.guard == Guard::Open) return std::nullopt;
  // A missing login is decided before the role, so an admin route answers nobody with 401 and not
  // 403.
  if (role.empty()) return std::pair{401, J(R"({"code":"login_3","msg":"user not login"})")};
  const Json denied = J(R"({"msg":"permission denied"})");
  switch (rt.guard) {
    // Open has returned above; the label keeps the switch complete over the enum.
    case Guard::Open:
    case Guard::Login: return std::nullopt;
    case Guard::AF:
      if (rt.method == "GET" || role == "admin") return std::nullopt;
      return std::pair{403, denied};
    case Guard::Admin:
      if (role == "admin") return std::nullopt;
      return std::pair{403, denied};
  }
  // The four guards all return inside the switch; this covers the path past it.
  return std::nullopt;
}

// Overrides nothing, so the settings routes answer with blank defaults and the empty MQTT version
// selects v3.
class Roles : public SettingsTest {};

TEST_F(Roles, EveryRouteByIdentity) {
  // Each token is paired with the role it should resolve to. An empty token makes Call leave out
  // the X-Token header.
  const std::vector<std::pair<std::string, std::string>> who = {
      {"", ""}, {guest_, "guest"}, {user_, "user"}, {op_, "operator"}, {admin_, "admin"}};
  for (const auto& rt : Routes()) {
    for (const auto& [token, role] : who) {
      SCOPED_TRACE(rt.method + " " + rt.target + " as " + (role.empty() ? "nobody" : role));
      auto r = Call(rt.method, rt.target, token, rt.body, rt.content_type);
      if (auto refused = Refusal(rt, role)) {
        EXPECT_EQ(r.status, refused->first) << r.body;
        EXPECT_EQ(r.json(), refused->second) << r.body;
        // A refused request never ran the handler, so the row's own status and answer do not
        // apply.
        continue;
      }
      EXPECT_EQ(r.status, rt.status) << r.body;
      if (rt.answer == "PK") {
        // A workbook is a ZIP archive and starts with these two bytes; the sheet's content is not
        // looked at.
        EXPECT_TRUE(r.body.starts_with("PK")) << r.body.substr(0, 100);
      } else if (rt.answer == "*") {
        // The fallback is the opposite of the expected value, so a reply without "success" fails
        // here. The check for false below does the same with true.
        EXPECT_EQ(r.json().value("success", false), true) << r.body;
      } else if (rt.answer == "{") {
        // The "{" marker stands for a bare object: it must have "sn" and must not be wrapped in
        // the success envelope.
        EXPECT_TRUE(r.json().is_object() && r.json().contains("sn") && !r.json().contains("success")) << r.body;
      } else if (rt.answer.empty()) {
        EXPECT_EQ(r.json().value("success", true), false) << r.body;
      } else {
        EXPECT_EQ(r.json(), J(rt.answer)) << r.body;
      }
    }
  }
  // Nothing that was refused reached the families: only the admin's restart and stop did.
  EXPECT_EQ(families_.Take(), (std::vector<std::string>{"reset v3", "stop v3"}));
}

}  // namespace
}  // namespace corvane::web::settingstest
