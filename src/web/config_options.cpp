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
  if (!f || !std::getline(f, key)) return {};
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  if (key.size() < 16 || key.size() > 256) return {};
  return key;
}

Result<> WriteSigningKey(const std::string& path, const std::string& key) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  std::string text = key + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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
  if (c.Redis) {
    if (auto client = cache::redis::Current()) {
      o.RedisTokens = NewRedisTokenBackend(client, c.Session.MaxAge);
    } else {
      log::Module("web").Warn("no Redis client: login tokens are signed tokens");
    }
  }
  o.AppSecret = [] { return config::Get()->AppSecret; };
  o.Demo = [] { return config::Get()->Demo; };
  o.SigningKey = ReadSigningKey(kSigningKeyFile);
  o.SaveSigningKey = [](const std::string& key) { return WriteSigningKey(kSigningKeyFile, key); };
  return o;
}

}  // namespace corvane::web
