// The guard of every route of the data, data channel, channel group and device point APIs:
// method x identity -> status and body. A request that passes the guards is answered by its
// handler with a fixed reply (an empty store, a missing field), so every cell is exact.
#include "api_fixture.h"

namespace corvane::web::apitest {
namespace {

// Checks access to the routes as a table: Routes lists a request, its guard and the answer its
// handler gives, and Refusal works out independently what the guard should say to a given role.
// EveryRouteByIdentity sends each request as nobody, guest, user, operator and admin, and expects
// the refusal if there is one and the handler's answer otherwise. All identities share one store,
// so a row must not change anything that a later request would see. A second test covers what
// comparing parsed JSON cannot show: key order, content type and two special identities.
enum class Guard {
  Open,   // no login
  Login,  // HandleAuth
  AF,     // HandleAuth, AdminFilter: GET for everyone, other methods admin only
  RF,     // HandleAuth, RoleFilter admin/operator/user
  Admin,  // HandleAuth, admin for every method
};

// One request with its expected outcome. status and answer apply when the guard lets the caller
// through; the refusal is not stored here because it depends on the role.
struct Route {
  std::string method;
  std::string target;
  Guard guard;
  std::string body;
  std::string content_type;
  int status;          // the handler's answer once the guards let the request through
  std::string answer;  // its JSON body; "" checks only that "success" is false; "-" a non-JSON body
};

const char* kJson = "application/json";
const char* kForm = "application/x-www-form-urlencoded";

std::vector<Route> Routes() {
  const std::string ok_null = R"({"data":null,"success":true})";
  const std::string ok_list = R"({"data":[],"success":true})";
  const std::string bad_id = R"({"msg":"id is required","success":false})";
  const std::string no_file = R"({"msg":"http: no such file","success":false})";
  // Each row that passes its guard is repeated for several identities, so the requests are built
  // to leave the store empty. "{" fails while decoding, before anything could be created, and
  // "nope" names nothing that a delete could remove. A row that created a channel would break the
  // empty lists expected from the GET rows.
  std::vector<Route> r = {
      // data channels
      {"GET", "/api/v1/datachannel", Guard::AF, "", "", 200, ok_list},
      {"GET", "/api/v1/datachannel/query?search=x&limit=0", Guard::AF, "", "", 200, ok_list},
      {"GET", "/api/v1/datachannel/one?id=nope", Guard::AF, "", "", 200, ok_null},
      {"POST", "/api/v1/datachannel", Guard::AF, "{", kJson, 400, ""},
      {"PUT", "/api/v1/datachannel", Guard::AF, "{", kJson, 400, ""},
      {"DELETE", "/api/v1/datachannel/nope", Guard::AF, "", "", 200, ok_null},
      {"PUT", "/api/v1/datachannel/update_group", Guard::AF, "{}", kJson, 400,
       R"({"msg":"Key: 'DataChannelGroupMove.ID' Error:Field validation for 'ID' failed on the 'required' tag","success":false})"},
      {"POST", "/api/v1/datachannel/enabled", Guard::AF, "", kForm, 400, bad_id},
      {"POST", "/api/v1/datachannel/disabled", Guard::AF, "", kForm, 400, bad_id},
      {"POST", "/api/v1/datachannel/restart", Guard::AF, "", kForm, 400, bad_id},
      {"GET", "/api/v1/datachannel/browse?id=nope", Guard::AF, "", "", 200, ok_null},
      {"GET", "/api/v1/datachannel/browseVars", Guard::AF, "", "", 400,
       R"({"msg":"dataChannelID is required","success":false})"},
      {"POST", "/api/v1/datachannel/browseVars", Guard::AF, "{}", kJson, 400,
       R"({"msg":"dataChannelID is required","success":false})"},
      {"GET", "/api/v1/datachannel/getOPCServers?id=nope", Guard::AF, "", "", 200, ok_null},
      {"POST", "/api/v1/datachannel/database/connect_test", Guard::AF, R"({"type":"oracle"})", kJson, 200,
       R"({"code":"err_database_connect","msg":"unsupported database driver: oracle","success":false})"},
      {"GET", "/api/v1/datachannel/plugins", Guard::AF, "", "", 200, ok_list},
      {"POST", "/api/v1/datachannel/import", Guard::AF, "", "", 500, no_file},
      {"POST", "/api/v1/datachannel/import_points", Guard::AF, "", "", 500, no_file},
      {"GET", "/api/v1/datachannel/export", Guard::Admin, "", "", 200, "-"},
      {"GET", "/api/v1/datachannel/export_opc_ua_client_cert", Guard::AF, "", "", 500,
       R"({"msg":"open ./opcua/client/cert.der: no such file or directory","success":false})"},
      {"GET", "/api/v1/datachannel/download_template", Guard::Open, "", "", 200, "-"},
      {"GET", "/api/v1/datachannel/download_points_template", Guard::Open, "", "", 200, "-"},
      // channel groups
      {"GET", "/api/v1/datachannel_group", Guard::AF, "", "", 200, ok_list},
      {"POST", "/api/v1/datachannel_group", Guard::AF, "{", kJson, 400, ""},
      {"PUT", "/api/v1/datachannel_group", Guard::AF, "{", kJson, 400, ""},
      {"DELETE", "/api/v1/datachannel_group/nope", Guard::AF, "", "", 200, ok_null},
      // device points
      {"GET", "/api/v1/device_point/paged", Guard::AF, "", "", 400, R"({"msg":"dataChannelID is required","success":false})"},
      {"GET", "/api/v1/device_point/query", Guard::AF, "", "", 400, R"({"msg":"dataChannelID is required","success":false})"},
      {"GET", "/api/v1/device_point/get/d/p", Guard::AF, "", "", 200, ok_null},
      {"POST", "/api/v1/device_point", Guard::AF, "{", kJson, 400, ""},
      {"PUT", "/api/v1/device_point", Guard::AF, "{", kJson, 400, ""},
      {"PUT", "/api/v1/device_point/update", Guard::AF, "{", kJson, 400, ""},
      {"PUT", "/api/v1/device_point/updateComm", Guard::AF, "{", kJson, 400, ""},
      {"DELETE", "/api/v1/device_point?dataChannelID=none", Guard::AF, "", "", 200, ok_null},
      {"POST", "/api/v1/device_point/import", Guard::AF, "", "", 500, no_file},
      {"GET", "/api/v1/device_point/export", Guard::AF, "", "", 400, R"({"msg":"channelID is required","success":false})"},
      {"GET", "/api/v1/device_point/downloadTemplate", Guard::Open, "", "", 200, "-"},
  };
  // The data API, under both prefixes.
  for (std::string p : {"/api", "/ws/api"}) {
    // Built once per prefix, so /ws/api has to enforce the same guards and give the same answers
    // as /api. No time series database is started, which is why queries and exports end in a fixed
    // error. The findLast, query and export POST rows use Login, so a guest may send them, unlike
    // a POST under AF.
    std::vector<Route> data = {
        {"GET", p + "/v1/data/raw_query?sql=SHOW%20DATABASES", Guard::Admin, "", "", 500,
         R"({"msg":"influxdb client is nil","success":false})"},
        {"GET", p + "/v1/data/findLast", Guard::Login, "", "", 400, R"({"msg":"deviceID is required","success":false})"},
        {"POST", p + "/v1/data/findLast", Guard::Login, "{}", kJson, 400, R"({"msg":"deviceID is required","success":false})"},
        {"GET", p + "/v1/data/findLastBatch", Guard::Login, "", "", 400,
         R"({"msg":"request points is required","success":false})"},
        {"POST", p + "/v1/data/findLastBatch", Guard::Login, "[]", kJson, 400,
         R"({"msg":"request points is required","success":false})"},
        {"GET", p + "/v1/data/query", Guard::Login, "", "", 200, R"({"msg":"tsdb not connected","success":false})"},
        {"POST", p + "/v1/data/query", Guard::Login, "{}", kJson, 200, R"({"msg":"tsdb not connected","success":false})"},
        {"POST", p + "/v1/data/setValue", Guard::RF, R"({"deviceID":"nodev","pointID":"p","value":"1"})", kJson, 200,
         R"({"code":"device_10","msg":"point not found:nodev","success":false})"},
        {"POST", p + "/v1/data/batchSetValue", Guard::RF, "{}", kJson, 400,
         R"({"msg":"invalid request params","success":false})"},
        {"POST", p + "/v1/data/exportReport", Guard::Login, "{}", kJson, 200, R"({"msg":"tsdb not enabled","success":false})"},
        {"POST", p + "/v1/data/exportSnapshot", Guard::Login, "{}", kJson, 200, R"({"msg":"tsdb not enabled","success":false})"},
        {"POST", p + "/v1/data/exportStatistic", Guard::Login, "{}", kJson, 200,
         R"({"msg":"tsdb not enabled","success":false})"},
        {"POST", p + "/v1/data/upload/real", Guard::RF, "[]", kJson, 200, ok_null},
        {"POST", p + "/v1/data/upload/his", Guard::RF, "[]", kJson, 200, ok_null},
    };
    r.insert(r.end(), data.begin(), data.end());
  }
  return r;
}

struct Identity {
  std::string name;
  std::string role;  // "" for no login
};

// What the guards answer for this identity, or nothing when they let the request through.
std::optional<std::pair<int, Json>> Refusal(const Route& rt, const std::string& role) {
  // Must come before the role check, or a caller without a login would be expected to get 401 from
  // an open route.
  if (rt.guard == Guard::Open) return std::nullopt;
  // Without a login the answer is 401 whatever the guard; 403 is for a known user whose role is
  // not enough.
  if (role.empty()) return std::pair{401, J(R"({"code":"login_3","msg":"user not login"})")};
  const Json denied = J(R"({"msg":"permission denied"})");
  switch (rt.guard) {
    // Open has already returned above; it is listed so that the switch names every guard.
    case Guard::Open:
    case Guard::Login: return std::nullopt;
    case Guard::AF:
      // A guest may GET these routes, but the same guest, a user or an operator gets 403 for a
      // POST, PUT or DELETE.
      if (rt.method == "GET" || role == "admin") return std::nullopt;
      return std::pair{403, denied};
    case Guard::Admin:
      // Unlike AF the method does not matter, so even a GET is refused to an operator.
      if (role == "admin") return std::nullopt;
      return std::pair{403, denied};
    case Guard::RF:
      if (role == "admin" || role == "operator" || role == "user") return std::nullopt;
      // This guard also reports the role it saw: a guest gets {"msg":"permission
      // denied","role":"guest"}. The other 403 answers have no "role" key.
      return std::pair{403, Json{{"msg", "permission denied"}, {"role", role}}};
  }
  // Every guard returns inside the switch; this covers a value outside the enum.
  return std::nullopt;
}

class Roles : public ApiTest {};

// Nests identities inside routes, so each route is tried by all five callers before the next one
// begins.
TEST_P(Roles, EveryRouteByIdentity) {
  // Fixed workbooks, so the downloads answer the same whoever passes.
  ctl::datachannel::ChannelWorkbooks cw;
  // The callbacks return text starting with "PK-", which the "-" rows look for. Import callbacks
  // are not set, because those rows send no file and are answered with the missing file error.
  cw.Export = [](std::string_view, std::string_view) -> Result<std::string> { return std::string("PK-export"); };
  cw.Template = []() -> Result<std::string> { return std::string("PK-channels"); };
  cw.PointsTemplate = []() -> Result<std::string> { return std::string("PK-channel-points"); };
  ctl::datachannel::SetChannelWorkbooks(cw);
  ctl::point::PointWorkbooks pw;
  // Only the template is needed for points: the export row stops at the missing channel ID.
  pw.Template = []() -> Result<std::string> { return std::string("PK-points"); };
  ctl::point::SetPointWorkbooks(pw);

  // Pairs of token and role. The token goes into the request, while the role is used only to
  // predict the outcome, so the two must belong together.
  const std::vector<std::pair<std::string, std::string>> who = {
      {"", ""}, {guest_, "guest"}, {user_, "user"}, {op_, "operator"}, {admin_, "admin"}};
  for (const auto& rt : Routes()) {
    for (const auto& [token, role] : who) {
      // Every check below runs many times, so the trace names the request and the caller in a
      // failure.
      SCOPED_TRACE(rt.method + " " + rt.target + " as " + (role.empty() ? "nobody" : role));
      auto r = Call(rt.method, rt.target, token, rt.body, rt.content_type);
      if (auto refused = Refusal(rt, role)) {
        EXPECT_EQ(r.status, refused->first) << r.body;
        EXPECT_EQ(r.json(), refused->second) << r.body;
        // The handler must not have run for a refused caller, so its expected answer does not
        // apply.
        continue;
      }
      EXPECT_EQ(r.status, rt.status) << r.body;
      if (rt.answer == "-") {
        EXPECT_TRUE(r.body.starts_with("PK-")) << r.body;
      } else if (rt.answer.empty()) {
        // The default is true, so a reply with no "success" field fails this check too. It is used
        // for decoding errors, whose wording is left open.
        EXPECT_EQ(r.json().value("success", true), false) << r.body;
      } else {
        // Both sides are parsed, so spacing and key order do not count here; the next test
        // compares the text itself.
        EXPECT_EQ(r.json(), J(rt.answer)) << r.body;
      }
    }
  }
}

// Compares raw body text, so a reply with the same fields in another order would fail.
TEST_P(Roles, RepliesKeepTheirKeyOrderAndContentType) {
  auto r = Call("GET", "/api/v1/device_point/paged", admin_);
  EXPECT_EQ(r.body, R"({"msg":"dataChannelID is required","success":false})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", "nodev"}, {"pointID", "p"}, {"value", "1"}});
  // An operator passes the role guard, so this is the handler's own error. Its keys are expected
  // in the order code, msg, success.
  EXPECT_EQ(r.body, R"({"code":"device_10","msg":"point not found:nodev","success":false})");
  // The application secret is an admin.
  r = Call("GET", "/api/v1/data/raw_query?sql=SHOW%20DATABASES", testing::kAppSecret);
  // A 500 from the handler is the sign of success here: a caller who was not an admin would have
  // been stopped with 403.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json(), J(R"({"msg":"influxdb client is nil","success":false})"));
  // A user removed after login keeps a valid token but no role.
  users_->Remove("plain");
  r = JsonCall("POST", "/api/v1/data/setValue", user_, {{"deviceID", "d"}, {"pointID", "p"}, {"value", "1"}});
  // 403 and not 401: the token is still accepted as a login, but the role lookup now finds nothing
  // and the guard reports an empty role.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json(), J(R"({"msg":"permission denied","role":""})"));
}

CORVANE_API_ENGINES(Roles);

}  // namespace
}  // namespace corvane::web::apitest
