// The authorization and token endpoints and the bearer check.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "log/log.h"
#include "random/random.h"
#include "util/url.h"
#include "web/authz/authz.h"
#include "web/authz/tokenstore/tokenstore.h"
#include "web/oauth2/oauth2.h"

namespace corvane::web::oauth2 {

namespace {

namespace ts = authz::tokenstore;

// An RFC 6749 error: its code, a description and the HTTP status of a token reply.
struct OAuthError {
  std::string code;
  std::string description;
  // Err changes this for two codes only: 401 for "invalid_client", 500 for "server_error". Answers
  // sent by redirect ignore it, since those are 302 whatever the code.
  int status = 400;
};

// Builds the error for a code. With an empty description the standard text is looked up in kText;
// a code absent from that table keeps an empty description and status 400. The map's keys are
// views, which is sound because they point at string literals.
OAuthError Err(std::string_view code, std::string description = {}) {
  static const std::map<std::string_view, std::string_view> kText = {
      {"invalid_request",
       "The request is missing a required parameter, includes an invalid parameter value, includes a parameter "
       "more than once, or is otherwise malformed"},
      {"invalid_client", "Client authentication failed"},
      {"invalid_grant",
       "The provided authorization grant or refresh token is invalid, expired, revoked, does not match the "
       "redirection URI used in the authorization request, or was issued to another client"},
      {"unsupported_grant_type", "The authorization grant type is not supported by the authorization server"},
      {"unsupported_response_type",
       "The authorization server does not support obtaining an authorization code using this method"},
      {"invalid_scope", "The requested scope is invalid, unknown, or malformed"},
      {"access_denied", "The resource owner or authorization server denied the request"},
      {"server_error",
       "The authorization server encountered an unexpected condition that prevented it from fulfilling the "
       "request"},
  };
  OAuthError e;
  e.code = std::string(code);
  if (description.empty()) {
    auto it = kText.find(code);
    if (it != kText.end()) description = std::string(it->second);
  }
  e.description = std::move(description);
  if (code == "invalid_client") e.status = 401;
  if (code == "server_error") e.status = 500;
  return e;
}

log::Log Log() { return log::Module("oauth2"); }

// The form view of a request (body fields first, then the query).
std::string Form(const http::Context& c, std::string_view key) { return c.FormValue(key).value_or(std::string()); }

// A new code or token: 32 random bytes, base64url.
std::string NewToken() {
  // 32 bytes are 256 bits of randomness. The base64url form can go into a redirect address or a
  // form value without characters that need escaping in its alphabet.
  unsigned char b[32];
  random::FillRandom(b, sizeof b);
  return ts::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// RFC 7636 4.1: 43 to 128 characters of [A-Za-z0-9-._~] (the verifier, and so a challenge).
bool PkceText(std::string_view s) {
  // The lower bound of 43 is also the length of an unpadded base64url SHA-256 digest (32 bytes),
  // so an S256 challenge just fits. One with a trailing "=" fails the character test below.
  if (s.size() < 43 || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 127; hence the cast first.
    unsigned char u = static_cast<unsigned char>(ch);
    return std::isalnum(u) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
  });
}

// Tells whether the verifier sent to the token endpoint fits the challenge stored with the code. A
// missing verifier arrives as "" and fails the length check, so a code issued with a challenge
// can't be exchanged without one.
bool VerifierMatches(const TokenInfo& t, std::string_view verifier) {
  if (!PkceText(verifier)) return false;
  // For S256 the verifier is hashed and encoded the way the client did it, and the two texts are
  // compared; the challenge is never decoded.
  if (t.CodeChallengeMethod == "S256") {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string want = ts::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return ts::ConstantTimeEqual(want, t.CodeChallenge);
  }
  // Any other method is "plain": HandleAuthorizeRequest stores a challenge only with "plain" or
  // "S256", so nothing else reaches this line.
  return ts::ConstantTimeEqual(verifier, t.CodeChallenge);
}

// Splits a scope text at whitespace into a set, so order, repeats and extra spaces don't matter:
// "write read  read" gives {read, write}.
std::set<std::string> Words(std::string_view s) {
  std::set<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// The end instant itself counts as expired: created at 10:00 with two hours, a code is valid just
// before 12:00 and refused at 12:00 exactly. A lifetime of zero is expired from the start.
bool Expired(const Time& created, std::chrono::nanoseconds lifetime, const Time& now) {
  return created.Add(lifetime) <= now;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Keys and values are both escaped, so a "&" or "=" inside a client's state can't add or split
// parameters. The order of the list is kept.
std::string Encode(const Params& p) {
  std::string out;
  for (const auto& [k, v] : p) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k);
    out += '=';
    out += PercentEncode(v);
  }
  return out;
}

// The redirect address with the parameters in its query, or (implicit grant, RFC 6749 4.2.2) in
// its fragment. Validated addresses carry no fragment of their own.
std::string WithParams(const std::string& redirect, const Params& p, bool fragment) {
  if (fragment) return redirect + "#" + Encode(p);
  if (redirect.find('?') == std::string::npos) return redirect + "?" + Encode(p);
  char last = redirect.back();
  return redirect + (last == '?' || last == '&' ? "" : "&") + Encode(p);
}

void TokenReply(http::Context& c, int status, const Json& body) {
  c.Data(status, "application/json;charset=UTF-8", body.dump());
  c.Header("Cache-Control", "no-store");
  c.Header("Pragma", "no-cache");
}

void TokenError(http::Context& c, const OAuthError& e) {
  TokenReply(c, e.status, Json{{"error", e.code}, {"error_description", e.description}});
}

// Builds the success body. The lifetime is cut to whole seconds, so two hours become 7200. Scope
// and refresh token are left out when empty, as with client credentials, which get no refresh
// token.
Json TokenJson(const TokenInfo& t) {
  Json j = {{"access_token", t.Access},
            {"token_type", "Bearer"},
            {"expires_in", std::chrono::duration_cast<std::chrono::seconds>(t.AccessExpiresIn).count()}};
  if (!t.Scope.empty()) j["scope"] = t.Scope;
  if (!t.Refresh.empty()) j["refresh_token"] = t.Refresh;
  return j;
}

}  // namespace

Server::Server(ServerOptions o) : tokens_(std::move(o.Tokens)), now_(std::move(o.Now)) {
  // Done in the body, after the clock has been moved into now_, so that the default store and the
  // server's own expiry checks run on the same clock.
  if (!tokens_) tokens_ = NewMemoryStore(now_);
  for (auto& cl : o.Clients) {
    // The ID is copied before the client is moved into the map, because the key and the moved
    // record are arguments of one call. When two clients share an ID, the later one replaces the
    // earlier.
    std::string id = cl.ID;
    clients_.insert_or_assign(std::move(id), std::move(cl));
  }
}

// The pointer refers into clients_, which only the constructor fills, so it stays valid as long as
// the server does. An unknown ID gives nullptr.
const Client* Server::FindClient(std::string_view id) const {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : &it->second;
}

// Validates the client and redirect address first, then the response type and challenge, then
// stores one record and sends its code or token back by redirect. A failed Result means nothing
// was written, so the caller must answer; after the redirect check the result is always success,
// even for a refusal.
Result<> Server::HandleAuthorizeRequest(http::Context& c, const std::string& user_id) {
  const std::string client_id = Form(c, "client_id");
  if (client_id.empty()) return Fail("invalid_request: client_id is required");
  const Client* cli = FindClient(client_id);
  if (!cli) return Fail("invalid_client: unknown client");
  std::string redirect = Form(c, "redirect_uri");
  // Without a redirect address the client's Domain is used and stored as RedirectURI. The later
  // code exchange must then send exactly that Domain as its redirect_uri, because it compares the
  // two texts.
  if (redirect.empty()) redirect = cli->Domain;
  if (!RedirectAllowed(cli->Domain, redirect)) return Fail("invalid_request: redirect_uri is not on the client's domain");

  // From here on the answer goes to the redirect address.
  const std::string response_type = Form(c, "response_type");
  const std::string state = Form(c, "state");
  const bool implicit = response_type == "token";
  // Shared exit for success and refusal. The client's state goes back unchanged in both cases, and
  // the implicit flow gets its errors in the fragment too, since the same flag picks the place.
  auto answer = [&](Params p) {
    if (!state.empty()) p.emplace_back("state", state);
    c.Redirect(302, WithParams(redirect, p, implicit));
    return Result<>();
  };
  auto refuse = [&](const OAuthError& e) { return answer({{"error", e.code}, {"error_description", e.description}}); };
  if (response_type.empty()) return refuse(Err("invalid_request", "response_type is required"));
  if (response_type != "code" && !implicit) return refuse(Err("unsupported_response_type"));

  const Time now = Now();
  TokenInfo t;
  t.ClientID = cli->ID;
  t.UserID = user_id;
  t.RedirectURI = redirect;
  t.Scope = Form(c, "scope");
  if (!implicit) {
    std::string challenge = Form(c, "code_challenge");
    std::string method = Form(c, "code_challenge_method");
    // A challenge is optional, but a method on its own is refused rather than ignored: the client
    // evidently meant to use one, and continuing would issue a code without that binding.
    if (challenge.empty()) {
      if (!method.empty()) return refuse(Err("invalid_request", "code_challenge_method without code_challenge"));
    } else {
      if (method.empty()) method = "plain";
      if (method != "plain" && method != "S256") {
        return refuse(Err("invalid_request", "code_challenge_method must be plain or S256"));
      }
      if (!PkceText(challenge)) return refuse(Err("invalid_request", "code_challenge is malformed"));
      // Stored with the code's record, which is where HandleTokenRequest finds it again when the
      // verifier arrives.
      t.CodeChallenge = std::move(challenge);
      t.CodeChallengeMethod = std::move(method);
    }
    // Only the code is filled in here, and Store::Create files a record with a code under that
    // code. Access and refresh tokens come later, in a new record made by the token endpoint.
    t.Code = NewToken();
    t.CodeCreateAt = now;
    t.CodeExpiresIn = kCodeLifetime;
  } else {
    t.Access = NewToken();
    t.AccessCreateAt = now;
    t.AccessExpiresIn = kImplicitAccessLifetime;
  }
  // The record must be stored before the redirect is sent, or the client could present a code or
  // token the store doesn't know yet.
  if (auto r = tokens_->Create(t); !r) {
    Log().WithError(r.error()).Warn("oauth2: storing the authorization failed");
    return refuse(Err("server_error"));
  }
  if (!implicit) return answer({{"code", t.Code}});
  Params p = {{"access_token", t.Access},
              {"expires_in", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.AccessExpiresIn).count())}};
  if (!t.Scope.empty()) p.emplace_back("scope", t.Scope);
  p.emplace_back("token_type", "Bearer");
  return answer(std::move(p));
}

// Authenticates the client, fills a new record according to the grant, stores it and replies.
// Refusals are written to the response by the lambda and returned as success, so the caller has
// nothing left to answer.
Result<> Server::HandleTokenRequest(http::Context& c) {
  auto refuse = [&c](const OAuthError& e) {
    TokenError(c, e);
    return Result<>();
  };
  if (c.Method() != "GET" && c.Method() != "POST") {
    return refuse(Err("invalid_request", "token requests are GET or POST"));
  }
  const std::string grant = Form(c, "grant_type");
  if (grant.empty()) return refuse(Err("invalid_request", "grant_type is required"));
  // The gateway never takes passwords of its users from other applications.
  if (grant == "password") return refuse(Err("access_denied"));
  // The grant is checked before the client, so an unknown grant gets 400 even with wrong
  // credentials. It also lets the final else below stand for "refresh_token" alone.
  if (grant != "authorization_code" && grant != "client_credentials" && grant != "refresh_token") {
    return refuse(Err("unsupported_grant_type"));
  }
  const Client* cli = FindClient(Form(c, "client_id"));
  const std::string secret = Form(c, "client_secret");
  // An unknown client and a wrong secret get the same answer, so the reply doesn't tell which IDs
  // exist. An empty secret is refused before the comparison, so a client configured without one
  // can't use this endpoint.
  if (!cli || secret.empty() || !ts::ConstantTimeEqual(secret, cli->Secret)) {
    return refuse(Err("invalid_client"));
  }
  auto store_failed = [&](const Error& e) {
    Log().WithError(e).Warn("oauth2: token store failed");
    return refuse(Err("server_error"));
  };

  const Time now = Now();
  TokenInfo t;
  t.ClientID = cli->ID;
  t.Access = NewToken();
  t.AccessCreateAt = now;
  // Stays empty except for a refresh, where it names the access token to withdraw once the new
  // pair is stored.
  std::string old_access;
  if (grant == "client_credentials") {
    t.Scope = Form(c, "scope");
    t.AccessExpiresIn = kClientAccessLifetime;
  } else if (grant == "authorization_code") {
    const std::string code = Form(c, "code");
    const std::string redirect = Form(c, "redirect_uri");
    if (code.empty() || redirect.empty()) {
      return refuse(Err("invalid_request", "code and redirect_uri are required"));
    }
    auto rec = tokens_->GetByCode(code);
    // Two levels are tested: a failed Result is a store failure (500), an empty optional inside it
    // is an unknown code (400 "invalid_grant").
    if (!rec) return store_failed(rec.error());
    // The code is bound to the client and redirect address it was issued for; the address must
    // match character for character, not just lie on the same host. All these mismatches share one
    // answer.
    if (!*rec || (*rec)->ClientID != cli->ID || (*rec)->RedirectURI != redirect ||
        Expired((*rec)->CodeCreateAt, (*rec)->CodeExpiresIn, now)) {
      return refuse(Err("invalid_grant"));
    }
    // Checked before the code is removed, so a refused request doesn't use the code up.
    if (!(*rec)->CodeChallenge.empty() && !VerifierMatches(**rec, Form(c, "code_verifier"))) {
      return refuse(Err("invalid_grant", "code_verifier does not match the code challenge"));
    }
    // A code works once: of two exchanges at the same time only the one that removes it wins.
    auto removed = tokens_->RemoveByCode(code);
    if (!removed) return store_failed(removed.error());
    if (!*removed) return refuse(Err("invalid_grant"));
    t.UserID = (*rec)->UserID;
    t.RedirectURI = (*rec)->RedirectURI;
    t.Scope = (*rec)->Scope;
    t.AccessExpiresIn = kCodeAccessLifetime;
    t.Refresh = NewToken();
    t.RefreshCreateAt = now;
    t.RefreshExpiresIn = kCodeRefreshLifetime;
  } else {  // refresh_token
    const std::string refresh = Form(c, "refresh_token");
    if (refresh.empty()) return refuse(Err("invalid_request", "refresh_token is required"));
    auto rec = tokens_->GetByRefresh(refresh);
    if (!rec) return store_failed(rec.error());
    if (!*rec || (*rec)->ClientID != cli->ID || Expired((*rec)->RefreshCreateAt, (*rec)->RefreshExpiresIn, now)) {
      return refuse(Err("invalid_grant"));
    }
    const std::string scope = Form(c, "scope");
    if (!scope.empty()) {
      auto granted = Words((*rec)->Scope);
      // A refresh may keep or narrow the scope but not widen it: with "read write" granted, "read"
      // passes and "read admin" is refused. This too comes before the removal, so the refresh
      // token survives the refusal.
      for (const auto& w : Words(scope)) {
        if (!granted.contains(w)) return refuse(Err("invalid_scope"));
      }
    }
    auto removed = tokens_->RemoveByRefresh(refresh);
    if (!removed) return store_failed(removed.error());
    // Losing the race for the refresh token ends here: when two requests carry the same one, the
    // call that removed nothing gets no new pair.
    if (!*removed) return refuse(Err("invalid_grant"));
    // The new pair keeps the access lifetime and the refresh token's original end.
    t.UserID = (*rec)->UserID;
    t.RedirectURI = (*rec)->RedirectURI;
    t.Scope = scope.empty() ? (*rec)->Scope : scope;
    t.AccessExpiresIn = (*rec)->AccessExpiresIn;
    t.Refresh = NewToken();
    // The creation time is copied, not set to now, so refreshing doesn't extend the login: 70
    // hours into a 72-hour lifetime, the new refresh token has 2 hours left.
    t.RefreshCreateAt = (*rec)->RefreshCreateAt;
    t.RefreshExpiresIn = (*rec)->RefreshExpiresIn;
    old_access = (*rec)->Access;
  }
  if (auto r = tokens_->Create(t); !r) return store_failed(r.error());
  // The old access token goes only after the new pair is stored. A failure is just logged, because
  // the old refresh token is already used up and the client needs the reply to carry on.
  if (!old_access.empty()) {
    if (auto r = tokens_->RemoveByAccess(old_access); !r) {
      Log().WithError(r.error()).Warn("oauth2: removing the refreshed access token failed");
    }
  }
  TokenReply(c, 200, TokenJson(t));
  return {};
}

// Resolves an access token to its record. A store failure is logged and treated like an unknown
// token, so the request counts as unauthenticated rather than being let through.
std::optional<TokenInfo> Server::LoadAccessToken(std::string_view access) {
  if (access.empty()) return std::nullopt;
  auto rec = tokens_->GetByAccess(access);
  if (!rec) {
    Log().WithError(rec.error()).Warn("oauth2: reading an access token failed");
    return std::nullopt;
  }
  if (!*rec) return std::nullopt;
  const Time now = Now();
  if (Expired((*rec)->AccessCreateAt, (*rec)->AccessExpiresIn, now)) return std::nullopt;
  // An access token also ends with its refresh token: issued at hour 71 of 72 with two hours of
  // its own, it is refused from hour 72 on.
  if (!(*rec)->Refresh.empty() && Expired((*rec)->RefreshCreateAt, (*rec)->RefreshExpiresIn, now)) return std::nullopt;
  return std::move(**rec);
}

std::optional<TokenInfo> Server::ValidationBearerToken(const http::Context& c) { return LoadAccessToken(BearerToken(c)); }

std::string BearerToken(const http::Context& c) {
  std::string_view auth = c.GetHeader("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The size must exceed the scheme's, so a bare "Bearer " falls through to the query. With more
  // after it the header decides alone: only spaces there yield "", with no look at query or body.
  if (auth.size() > kScheme.size() && http::EqualFold(auth.substr(0, kScheme.size()), kScheme)) {
    auth.remove_prefix(kScheme.size());
    while (!auth.empty() && auth.front() == ' ') auth.remove_prefix(1);
    while (!auth.empty() && auth.back() == ' ') auth.remove_suffix(1);
    return std::string(auth);
  }
  if (auto q = c.Query("access_token"); !q.empty()) return q;
  // RFC 6750 2.2: a form-encoded body of a method that has one. The session middleware runs
  // before the guards, which refuse before a body is read; so a body still on the wire is read
  // for this only when it declares a small length (a form carrying a token is short).
  if (c.Method() == "GET" || c.Method() == "HEAD" || c.ContentType() != "application/x-www-form-urlencoded") return {};
  if (c.BodyPending()) {
    std::string_view len = c.GetHeader("Content-Length");
    size_t n = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // The whole header must be one number within the limit: 65536 is read, while 65537, "12x",
    // "-1", an overflowing value or a missing length gives no token and leaves the body unread.
    if (len.empty() || ec != std::errc() || end != len.data() + len.size() || n > kMaxBearerFormBytes) return {};
  }
  return c.PostForm("access_token");
}

std::shared_ptr<Server> NewServer(ServerOptions o) { return std::make_shared<Server>(std::move(o)); }

namespace {
// The process-wide server and the mutex that guards the pointer; the server object itself is used
// outside the lock.
struct Shared {
  std::mutex mu;
  std::shared_ptr<Server> server;
};
Shared& S() {
  // A function-local static is created on first use, and C++ makes that initialisation
  // thread-safe, so Current and Install work even during static initialisation elsewhere.
  static Shared s;
  return s;
}
}  // namespace

std::shared_ptr<Server> Current() {
  // The lock covers only copying the pointer. The caller's copy keeps the server alive even if
  // Install replaces it meanwhile.
  std::lock_guard lk(S().mu);
  return S().server;
}

void Install(std::shared_ptr<Server> s) {
  {
    // Held in its own block so the mutex is released before the validator is registered; the
    // validator takes it again through Current, and std::mutex is not recursive.
    std::lock_guard lk(S().mu);
    S().server = std::move(s);
  }
  authz::SetBearerValidator([](http::Context& c) -> std::optional<authz::BearerIdentity> {
    // Looked up per call instead of captured, so requests after a later Install use the new
    // server.
    auto server = Current();
    if (!server) return std::nullopt;
    auto t = server->ValidationBearerToken(c);
    if (!t) return std::nullopt;
    // Copied rather than moved, so the record handed over next to it keeps its own UserID. It is
    // empty for client-credentials tokens.
    std::string user = t->UserID;
    return authz::BearerIdentity{std::move(user), std::move(*t)};
  });
}

}  // namespace corvane::web::oauth2
