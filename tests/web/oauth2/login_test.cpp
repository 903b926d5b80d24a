// The login through an outside provider: the gateway's redirect, the provider's round trip
// (a fake provider on loopback, curl following its redirect as the browser would) and the
// callback, which shows the provider's user information and logs nobody in.
#include <gtest/gtest.h>

#include "config/config.h"
#include "web/oauth2/fake_provider.h"
#include "web/oauth2/oauth2_fixture.h"

namespace corvane::web {
namespace {

using corvane::testing::FakeProvider;
using corvane::testing::Quoted;
using corvane::testing::Shell;
using testing::Do;
using testing::One;
using testing::Params;

class ExternalLogin : public ::testing::Test, public testing::OAuth2Rig {
 protected:
  void SetUp() override {
    if (!provider.Ok()) GTEST_SKIP() << "python3 could not start the fake provider";
    saved = *config::Get();
    Settings(provider.Url("/authorize"));
    Build([](oauth2::Clock now) { return oauth2::NewMemoryStore(now); });
  }
  void TearDown() override { config::Publish(saved); }

  void Settings(const std::string& auth_url, const std::string& token_url = {}) {
    config::Config c = saved;
    c.OAuth2.AuthURL = auth_url;
    c.OAuth2.TokenURL = token_url.empty() ? provider.Url("/token") : token_url;
    c.OAuth2.UserInfoURL = provider.Url("/userinfo");
    c.OAuth2.ClientID = "gw-client";
    c.OAuth2.ClientSecret = "gw-secret";
    config::Publish(c);
  }
  // "/oauth2_login" on the host "gw.local:9005"; the address it sends the browser to.
  std::string Start() const {
    auto rep = Do(*router, "GET", "/oauth2_login");
    EXPECT_EQ(rep.status, 307);
    return std::string(rep.headers.Get("Location"));
  }
  // The provider's answer to the browser: the gateway's callback address with code and state.
  static std::string FollowAtProvider(const std::string& url) {
    return Shell("curl -s -o /dev/null -w '%{redirect_url}' " + Quoted(url));
  }
  testing::Reply Callback(const std::string& callback_url) const {
    auto at = callback_url.find("/oauth2_callback");
    return Do(*router, "GET", callback_url.substr(at));
  }

  FakeProvider provider;
  config::Config saved;
};

TEST_F(ExternalLogin, RoundTripShowsTheProvidersUserInformation) {
  const std::string start = Start();
  const std::string prefix = provider.Url("/authorize") +
                             "?client_id=gw-client&redirect_uri=http%3A%2F%2Fgw.local%3A9005%2Foauth2_callback"
                             "&response_type=code&state=";
  ASSERT_TRUE(start.starts_with(prefix)) << start;
  const std::string state = start.substr(prefix.size());
  EXPECT_EQ(state.size(), 8u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  EXPECT_NE(One(Params(Start()), "state"), state);  // every start gets a fresh state

  const std::string back = FollowAtProvider(start);
  ASSERT_TRUE(back.starts_with("http://gw.local:9005/oauth2_callback?")) << back;
  EXPECT_EQ(One(Params(back), "state"), state);

  ::testing::internal::CaptureStdout();
  auto rep = Callback(back);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(std::string(rep.headers.Get("Content-Type")).starts_with("text/plain"));
  Json user = Json::parse(rep.body, nullptr, false);
  EXPECT_EQ(user["name"], "Outside User");
  EXPECT_NE(out.find("getUserInfo: " + rep.body + "\n"), std::string::npos) << out;
  EXPECT_EQ(provider.Stats(), (Json{{"token", 1}, {"userinfo", 1}}));
  EXPECT_FALSE(rep.headers.Has("X-Token"));
  EXPECT_EQ(rep.body.find("token"), std::string::npos);  // no gateway token is issued

  // A state works once; one the gateway never issued makes no request to the provider.
  EXPECT_EQ(Callback(back).status, 400);
  EXPECT_EQ(Do(*router, "GET", "/oauth2_callback?code=prov-code&state=deadbeef").status, 400);
  EXPECT_EQ(Do(*router, "GET", "/oauth2_callback?code=prov-code").status, 400);
  EXPECT_EQ(provider.Stats(), (Json{{"token", 1}, {"userinfo", 1}}));
}

TEST_F(ExternalLogin, ProviderFailuresAreAnsweredAsText) {
  // A code the provider refuses: the exchange error, and no user-info request.
  std::string state = One(Params(Start()), "state");
  auto rep = Do(*router, "GET", "/oauth2_callback?code=wrong&state=" + state);
  EXPECT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find("cannot fetch token"), std::string::npos) << rep.body;
  EXPECT_NE(rep.body.find("invalid_grant"), std::string::npos) << rep.body;
  EXPECT_EQ(provider.Stats()["userinfo"], 0);

  // An unreachable token endpoint.
  Settings(provider.Url("/authorize"), "http://127.0.0.1:1/token");
  state = One(Params(Start()), "state");
  rep = Do(*router, "GET", "/oauth2_callback?code=prov-code&state=" + state);
  EXPECT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find("127.0.0.1:1/token"), std::string::npos) << rep.body;

  // An authorization address that has a query already gets the parameters after "&".
  Settings(provider.Url("/authorize?tenant=t1"));
  EXPECT_TRUE(Start().starts_with(provider.Url("/authorize?tenant=t1&client_id=gw-client&")));
}

TEST(IssuedStates, AcceptedOnceAndBounded) {
  controller::oauth2::IssuedStates s;
  s.Issue("aaaa0001");
  EXPECT_FALSE(s.Take("aaaa0002"));
  EXPECT_TRUE(s.Take("aaaa0001"));
  EXPECT_FALSE(s.Take("aaaa0001"));
  // Beyond the bound the oldest states go first.
  for (size_t i = 0; i <= controller::oauth2::IssuedStates::kMax; ++i) s.Issue("s" + std::to_string(i));
  EXPECT_FALSE(s.Take("s0"));
  EXPECT_TRUE(s.Take("s1"));
  EXPECT_TRUE(s.Take("s" + std::to_string(controller::oauth2::IssuedStates::kMax)));
}

}  // namespace
}  // namespace corvane::web
