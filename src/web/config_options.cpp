/*
 * Turns the gateway configuration into web server options and keeps the token signing key on disk.
 * OptionsFromConfig copies the plain settings, picks the login token backend and leaves hooks to
 * be called later: AppSecret and Demo look at the published record on each call, and OAuth2 is set
 * up only when its hook runs. The Redis client found while the options are built is captured by
 * that hook, so login tokens and OAuth2 share one client.
 */
#include "web/config_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cache/redis/redis.h"
#include "log/log.h"
#include "web/redis_tokens.h"

namespace corvane::web {

std::string ReadSigningKey(const std::string& path) {
  std::ifstream f(path);
  std::string key;
  // Only the first line counts. A missing file, an empty file and a rejected key all give the same
  // empty result.
  if (!f || !std::getline(f, key)) return {};
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  // The length is taken after trailing white space is stripped; 16 and 256 themselves are
  // accepted.
  if (key.size() < 16 || key.size() > 256) return {};
  return key;
}

Result<> WriteSigningKey(const std::string& path, const std::string& key) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // The error code is ignored because a directory that could not be made shows up as a failed open
  // below.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::string tmp = path + ".tmp";
  // The temporary file sits beside the target so that the rename stays within one file system and
  // replaces the key in one step.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  std::string text = key + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Flushed before the rename, so the final name does not point at data still unwritten. The call
  // comes first in the expression so that it runs even after a short write.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Failf("write {}: {}", tmp, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", path, std::strerror(errno));
  }
  return {};
}

Options OptionsFromConfig(const config::Config& c) {
  Options o = DefaultOptions();
  o.Port = c.Port;
  o.HTTPSPort = c.HTTPS.Port;
  o.Mode = c.GinMode;
  o.Debug = c.Debug;
  o.SessionMaxAge = c.Session.MaxAge;
  std::shared_ptr<cache::redis::Client> redis;
  if (c.Redis) {
    if (auto client = cache::redis::Current()) {
      o.RedisTokens = NewRedisTokenBackend(client, c.Session.MaxAge);
      redis = client;
    } else {
      log::Module("web").Warn("no Redis client: login tokens are signed tokens");
    }
  }
  // The pointer is empty when no Redis table or client exists, which selects the memory store in
  // InitOAuth2.
  o.InitOAuth2 = [redis] { InitOAuth2(redis); };
  o.AppSecret = [] { return config::Get()->AppSecret; };
  o.Demo = [] { return config::Get()->Demo; };
  o.SigningKey = ReadSigningKey(kSigningKeyFile);
  o.SaveSigningKey = [](const std::string& key) { return WriteSigningKey(kSigningKeyFile, key); };
  return o;
}

void InitOAuth2(std::shared_ptr<cache::redis::Client> redis, std::string prefix) {
  // A private copy is edited; other readers see the default clients only once the copy is
  // published.
  config::Config cfg = *config::Get();
  auto& o2 = cfg.OAuth2;
  if (!o2.Clients || o2.Clients->empty()) {
    const std::string secret = o2.DefaultClientSecret.value_or(std::string());
    if (secret.empty()) {
      log::Module("web").Info("OAuth2: no clients configured and no default client secret set: no client can get tokens");
    } else {
      std::vector<config::OAuth2Client> defaults;
      for (const auto& d : oauth2::DefaultClients(secret)) defaults.push_back({d.ID, d.Secret, d.Domain, d.UserID});
      o2.Clients = std::move(defaults);
      config::Publish(cfg);
    }
  }
  oauth2::ServerOptions so;
  for (const auto& cl : o2.Clients.value_or(std::vector<config::OAuth2Client>{})) {
    so.Clients.push_back({cl.ID, cl.Secret, cl.Domain, cl.UserID});
  }
  // The prefix matters only for Redis; the memory store ignores it.
  so.Tokens = redis ? oauth2::NewRedisStore(std::move(redis), std::move(prefix)) : oauth2::NewMemoryStore();
  oauth2::Install(oauth2::NewServer(std::move(so)));
}

}  // namespace corvane::web
