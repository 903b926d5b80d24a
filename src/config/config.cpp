/*
 * Builds the process configuration in layers and publishes it as an immutable snapshot. Load
 * decodes the file, lets environment variables and defaults complete it, registers the
 * command-line flags from the result and publishes it; ParseCommandLine then applies the arguments
 * to a copy and publishes that. Load has to run first, since it registers the flags. Readers take
 * a shared pointer from Get and keep a consistent record even while a newer one replaces it.
 * Update and Save also write the record back to the file, under a lock of their own.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "config/flag.h"
#include "log/log.h"
#include "util/time.h"

namespace corvane::config {

namespace {

// ---- Environment readers -----------------------------------------------------------------

bool EnvBool(std::string_view text) { return ParseBoolText(text).value_or(false); }

// Decimal text; anything else reads as 0.
int EnvIntOrZero(std::string_view text) {
  // The int limits are passed as bounds so that the cast loses nothing.
  return static_cast<int>(ParseDecimal(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()).value_or(0));
}

// Keeps empty parts and surrounding spaces: "a,,b" gives "a", "" and "b", and empty text gives one
// empty part.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(',', start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// The parts of an MQTT broker address that the record keeps.
struct BrokerUrl {
  std::string scheme;
  std::string host;
  std::string port;
};

// Reads a URL the way the broker settings expect it: "scheme://[user@]host[:port][/path]".
// Text without a scheme whose first segment holds a colon, a bad port or control characters do
// not parse. A URL without an authority part parses with an empty host.
std::optional<BrokerUrl> ParseBrokerUrl(std::string_view raw) {
  // Read as unsigned, so bytes of UTF-8 text above 0x7f are not mistaken for control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  BrokerUrl u;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (later && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = raw.substr(0, i);
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    auth = auth.substr(0, auth.find('/'));
    // The last @ ends the user part, so an @ within it does not cut the host short.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth, port;
    // An IPv6 host stands in brackets because its own colons would look like the port separator:
    // "[::1]:1883" gives host "::1" and port "1883".
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(1, close - 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    // An empty port passes, as in "broker" or "broker:". The range is not checked here, since the
    // port stays text until the caller converts it.
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    u.host = host;
    u.port = port;
    return u;
  }
  if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  return u;
}

// The code travels with the error, and Load chooses from it how to report the failure.
Error IllegalEnv(std::string_view name, std::string_view value, std::string_view code) {
  Error e(fmt::format("illegal envvar {}: {}", name, value));
  e.WithCode(std::string(code));
  return e;
}

// A field that is 0 takes its variable (which must be a number) when set, else its default.
Result<> FillStrictInt(int& field, const Getenv& env, std::string_view name, int def, std::string_view code) {
  if (field != 0) return {};
  if (auto v = env(name)) {
    auto n = ParseDecimal(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!n) return std::unexpected(IllegalEnv(name, *v, code));
    // A variable set to 0 is stored as 0 and returns at once; the default is for an unset
    // variable.
    field = static_cast<int>(*n);
    return {};
  }
  field = def;
  return {};
}

// Text already in the field, normally from the file, wins over the variable, and the variable wins
// over the default.
void FillText(std::string& field, const Getenv& env, std::string_view name, std::string_view def = {}) {
  if (!field.empty()) return;
  if (auto v = env(name)) field = *v;
  else field = def;
}

void FillBool(bool& field, const Getenv& env, std::string_view name) {
  // Only false is open to the variable; a field that is already true stays true.
  if (field) return;
  if (auto v = env(name)) field = EnvBool(*v);
}

const std::vector<std::string>& BuiltInHeaders() {
  static const std::vector<std::string> h = {"Authorization", "AccessKey",  "X-Token", "X-AccessKey", "UserToken",
                                             "X-Language",    "X-WebAppID", "X-App",   "X-Action"};
  return h;
}

// ---- Process state -------------------------------------------------------------------------

struct State {
  std::mutex mu;  // guards current
  // Starts with a default record, so Get has something to return before the first Publish.
  std::shared_ptr<const Config> current = std::make_shared<const Config>();
  // Taken before mu when both are needed, as Update and Save do. Code that holds mu must not take
  // this one, or the two orders could deadlock.
  std::mutex file_mu;  // the configuration file lock
  // The flag callbacks keep a pointer to this member, so it has to stay at one address for the
  // life of the process.
  Config staging;      // where the command-line flags write
  FlagSet flags;
};

State& S() {
  // A function-local static is initialised once, even when several threads make the first call.
  static State s;
  return s;
}

void PrintBanner() {
  std::fputs(
      "\n"
      "================================================\n"
      "   ____\n"
      "  / ___|___  _ ____   ____ _ _ __   ___\n"
      " | |   / _ \\| '__\\ \\ / / _` | '_ \\ / _ \\\n"
      " | |__| (_) | |   \\ V / (_| | | | |  __/\n"
      "  \\____\\___/|_|    \\_/ \\__,_|_| |_|\\___|\n"
      "\n"
      "  https://www.velmora.com\n"
      "================================================\n",
      stdout);
}

std::filesystem::path ExecutableDir(const std::string& argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A relative argv0 is resolved against the current directory, so this has to run before Load
  // changes that directory.
  if (ec || exe.empty()) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path();
}

}  // namespace

// ---- Environment rules -----------------------------------------------------------------------

Result<> ApplyEnvironment(Config& c, const Getenv& env) {
  // Upstream platform URL without trailing slashes.
  if (!c.IoTServerBaseUrl.empty()) {
    while (!c.IoTServerBaseUrl.empty() && c.IoTServerBaseUrl.back() == '/') c.IoTServerBaseUrl.pop_back();
  } else {
    c.IoTServerBaseUrl = kDefaultIoTServerBaseUrl;
  }
  if (c.HuaweiIot && c.HuaweiIot->ServerAddr.empty()) c.HuaweiIot->ServerAddr = kDefaultHuaweiServerAddr;

  // The variable wins over the file here, unlike in the Fill helpers. It is read before GatewayID,
  // which falls back to SN.
  if (auto sn = env("SN")) c.SN = *sn;
  if (c.GatewayID.empty()) c.GatewayID = c.SN;

  if (c.Port == 0) {
    if (auto p = env("HTTP_PORT")) c.Port = EnvIntOrZero(*p);
  }
  // An HTTPS port alone is enough, and then Port stays 0. With neither port set, an HTTP_PORT that
  // is not a number reads as 0 and also ends at 9005.
  if (c.Port == 0 && c.HTTPS.Port == 0) c.Port = 9005;

  FillText(c.GinMode, env, "GIN_MODE", "release");
  FillText(c.LogHook, env, "LOG_HOOK", "none");
  FillText(c.LogLevel, env, "LOG_LEVEL", "info");
  FillBool(c.ShowSQL, env, "SHOW_SQL");
  FillText(c.FirmVersion, env, "FIRM_VERSION");
  FillText(c.Type, env, "GW_TYPE");
  FillText(c.DatabaseType, env, "DATABASE_TYPE", "MySQL");
  FillText(c.DataBaseName, env, "DATABASE_NAME", "iot-quillmark");

  // Has to follow the DatabaseType default: an empty type has become "MySQL" by now and needs a
  // section to fill. A section given in the file is completed whatever the type is.
  if (c.DatabaseType == "MySQL" && !c.MySQL) c.MySQL.emplace();
  if (c.MySQL) {
    auto& m = *c.MySQL;
    FillText(m.Address, env, "MYSQL_ADDR", kDefaultMySQLAddress);
    // The first bad number ends the whole pass and leaves c partly filled; Build then discards it.
    if (auto r = FillStrictInt(m.MaxIdleConns, env, "MYSQL_MAX_IDLE_CONNS", 10, kIllegalEnvFatal); !r) return r;
    if (auto r = FillStrictInt(m.MaxOpenConns, env, "MYSQL_MAX_OPEN_CONNS", 100, kIllegalEnvFatal); !r) return r;
    if (auto r = FillStrictInt(m.ConnMaxLifetime, env, "MYSQL_MAX_LIFE_TIME", 30, kIllegalEnvFatal); !r) return r;
  }

  // Filled only when the file has a Redis section; no variable creates one.
  if (c.Redis) {
    auto& r = *c.Redis;
    if (r.Addr.empty()) r.Addr = "localhost:6379";
    FillText(r.Password, env, "REDIS_PASSWORD");
    // Carries another code than the MySQL numbers, so Load prints the message to stderr instead of
    // logging it as fatal.
    if (auto e = FillStrictInt(r.DB, env, "REDIS_DB", 0, kIllegalEnvStderr); !e) return e;
    if (auto e = FillStrictInt(r.MaxIdle, env, "REDIS_MAX_IDLE", 0, kIllegalEnvStderr); !e) return e;
    if (r.MaxActive == 0) {
      if (auto v = env("REDIS_MAX_ACTIVE")) r.MaxActive = EnvIntOrZero(*v);
    }
    // Applied last, so a 0 from the variable is replaced as well: REDIS_MAX_IDLE=0 ends as 50.
    if (r.MaxIdle == 0) r.MaxIdle = 50;
    if (r.MaxActive == 0) r.MaxActive = 100;
  }

  auto& q = c.MQTT;
  // The MQTT variables replace what the file says instead of only filling gaps.
  if (auto v = env("MQTT_ENABLED")) q.Enabled = EnvBool(*v);
  if (auto v = env("MQTT_ADDR")) q.Address = *v;
  if (!q.Address.empty()) {
    if (auto u = ParseBrokerUrl(q.Address)) {
      q.Host = u->host;
      if (auto p = ParseDecimal(u->port, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())) {
        q.Port = static_cast<int>(*p);
      }
      if (u->scheme == "ssl" || u->scheme == "tls") q.TLS = true;
    }
  }
  // Address is only a way to enter the parts above, so it is emptied once they are taken over and
  // later steps see Host, Port and TLS alone.
  q.Address.clear();
  if (auto v = env("MQTT_CLIENT_ID")) q.ClientID = *v;
  if (auto v = env("MQTT_USERNAME")) q.Username = *v;
  if (auto v = env("MQTT_PASSWORD")) q.Password = *v;
  if (auto v = env("MQTT_KEEP_ALIVE")) {
    q.KeepAlive = ParseDecimal(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()).value_or(0);
  }
  // Also catches a variable that is not a number, which was read as 0 just above.
  if (q.KeepAlive == 0) q.KeepAlive = 30;
  if (q.CompressionType.empty()) q.CompressionType = "none";

  auto& cors = c.Cors;
  FillBool(cors.AllowAllOrigins, env, "CORS_ALLOW_ALL_ORIGINS");
  // The variable supplies the list only when the file names no origins; the two are not merged.
  if (!cors.AllowOrigins || cors.AllowOrigins->empty()) {
    if (auto v = env("CORS_ALLOW_ORIGINS")) cors.AllowOrigins = SplitComma(*v);
  }
  bool file_headers = cors.AllowHeaders && !cors.AllowHeaders->empty();
  cors.AllowHeaders = BuiltInHeaders();
  if (!file_headers) {
    if (auto v = env("CORS_ALLOW_HEADERS")) {
      for (auto& h : SplitComma(*v)) cors.AllowHeaders->push_back(std::move(h));
    }
  }
  if (!cors.AllowCredentials) {
    // FillBool does not fit here, because it would leave false when the variable is unset, and the
    // default is true.
    auto v = env("CORS_ALLOW_CREDENTIALS");
    cors.AllowCredentials = v ? EnvBool(*v) : true;
  }
  if (!cors.AllowWebSockets) {
    auto v = env("CORS_ALLOW_WEBSOCKETS");
    cors.AllowWebSockets = v ? EnvBool(*v) : true;
  }

  auto& s = c.Session;
  FillText(s.Key, env, "SESSION_KEY");
  FillText(s.Path, env, "SESSION_PATH");
  FillText(s.Domain, env, "SESSION_DOMAIN");
  if (s.Path.empty()) s.Path = "/";
  if (s.MaxAge == 0) {
    if (auto v = env("SESSION_MAX_AGE")) s.MaxAge = EnvIntOrZero(*v);
  }
  FillBool(s.Secure, env, "SESSION_SECURE");
  FillBool(s.HttpOnly, env, "SESSION_HTTP_ONLY");
  return {};
}

Result<Config> Build(const std::filesystem::path& file, const Getenv& env) {
  Config c;
  std::error_code ec;
  // A missing file is no error: the record then comes from the environment and the defaults alone.
  // The error_code overload makes a failed check count as missing instead of throwing.
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened has its fail bit set and stops here. An empty file marks only
    // the output stream, so it goes on to Decode as empty text.
    if (!in.good() && !in.eof()) {
      Error e(fmt::format("read {}: failed", file.string()));
      return std::unexpected(e.WithCode(std::string(kDecodeFailed)));
    }
    if (auto r = Decode(text.str(), c, file.string()); !r) {
      Error e = r.error();
      return std::unexpected(e.WithCode(std::string(kDecodeFailed)));
    }
  }
  // Runs after decoding, because most of its rules fill only what the file left empty or 0.
  if (auto r = ApplyEnvironment(c, env); !r) return std::unexpected(r.error());
  return c;
}

// cur supplies the values shown for the flags and is read only during this call. The callbacks
// keep t and write through it at parse time, so the target must outlive the flag set.
void RegisterFlags(FlagSet& fs, const Config& cur, Config* t) {
  fs.Bool("mqtt.enabled", cur.MQTT.Enabled, "mqtt enabled", [t](bool v) { t->MQTT.Enabled = v; });
  fs.String("mqtt.clientID", cur.MQTT.ClientID, "mqtt clientID", [t](std::string v) { t->MQTT.ClientID = std::move(v); });
  fs.String("mqtt.username", cur.MQTT.Username, "mqtt username", [t](std::string v) { t->MQTT.Username = std::move(v); });
  fs.String("mqtt.password", cur.MQTT.Password, "mqtt password", [t](std::string v) { t->MQTT.Password = std::move(v); },
            true);
  fs.Int64("mqtt.keepAlive", cur.MQTT.KeepAlive, "mqtt keep alive, default is 30s",
           [t](int64_t v) { t->MQTT.KeepAlive = v; });
  // The flags of an optional section exist only when the section does. The callbacks test it again
  // because the target is a different record, which is assigned anew before each parse.
  if (cur.MySQL) {
    // The address is registered in masked form so that its password does not show in the flag's
    // value; the callback stores the given text unchanged.
    fs.String("mysql.addr", RedactDsn(cur.MySQL->Address), "mysql address", [t](std::string v) {
      if (t->MySQL) t->MySQL->Address = std::move(v);
    });
    fs.Int("mysql.maxIdle", cur.MySQL->MaxIdleConns, "mysql max idle conns", [t](int v) {
      if (t->MySQL) t->MySQL->MaxIdleConns = v;
    });
    fs.Int("mysql.maxOpen", cur.MySQL->MaxOpenConns, "mysql max open conns", [t](int v) {
      if (t->MySQL) t->MySQL->MaxOpenConns = v;
    });
    fs.Int("mysql.maxLife", cur.MySQL->ConnMaxLifetime, "mysql max life time", [t](int v) {
      if (t->MySQL) t->MySQL->ConnMaxLifetime = v;
    });
  }
  if (cur.Redis) {
    fs.String("redis.addr", cur.Redis->Addr, "redis address", [t](std::string v) {
      if (t->Redis) t->Redis->Addr = std::move(v);
    });
    fs.String(
        "redis.password", cur.Redis->Password, "redis password",
        [t](std::string v) {
          if (t->Redis) t->Redis->Password = std::move(v);
        },
        true);
    fs.Int("redis.db", cur.Redis->DB, "redis db", [t](int v) {
      if (t->Redis) t->Redis->DB = v;
    });
    fs.Int("redis.maxIdle", cur.Redis->MaxIdle, "redis max idle conns", [t](int v) {
      if (t->Redis) t->Redis->MaxIdle = v;
    });
    fs.Int("redis.maxActive", cur.Redis->MaxActive, "redis max active conns", [t](int v) {
      if (t->Redis) t->Redis->MaxActive = v;
    });
  }
  fs.String("session.key", cur.Session.Key, "session key", [t](std::string v) { t->Session.Key = std::move(v); }, true);
  fs.String("session.path", cur.Session.Path, "session path", [t](std::string v) { t->Session.Path = std::move(v); });
  fs.String("session.domain", cur.Session.Domain, "session domain",
            [t](std::string v) { t->Session.Domain = std::move(v); });
  fs.Int("session.maxAge", cur.Session.MaxAge,
         "session max age: <=0 means no 'Max-Age' attribute specified, >0 means Max-Age attribute present and given in "
         "seconds",
         [t](int v) { t->Session.MaxAge = v; });
  fs.Bool("session.secure", cur.Session.Secure, "session secure", [t](bool v) { t->Session.Secure = v; });
  fs.Bool("session.httpOnly", cur.Session.HttpOnly, "session http only", [t](bool v) { t->Session.HttpOnly = v; });
}

Getenv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    // A variable that is set but empty counts as unset, so "HTTP_PORT=" leads to the default like
    // a missing one.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

// Masks the password: "app:abc@tcp(db:3306)/iot" becomes "app:****@tcp(db:3306)/iot". Text without
// an @, or without a colon before it, is returned unchanged.
std::string RedactDsn(std::string_view dsn) {
  size_t slash = dsn.rfind('/');
  std::string_view head = slash == std::string_view::npos ? dsn : dsn.substr(0, slash);
  // The last @ before the final slash ends the user part, so a password may itself contain @ or a
  // colon.
  size_t at = head.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  size_t colon = head.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  return std::string(dsn.substr(0, colon + 1)) + "****" + std::string(dsn.substr(at));
}

// ---- The process-wide record -------------------------------------------------------------------

std::shared_ptr<const Config> Get() {
  // Held only while the pointer is copied; the record behind it is const and is read without a
  // lock.
  std::lock_guard lk(S().mu);
  return S().current;
}

void Publish(Config c) {
  // Built before the lock is taken, so readers do not wait for the allocation.
  auto next = std::make_shared<const Config>(std::move(c));
  std::lock_guard lk(S().mu);
  S().current = std::move(next);
}

Result<> Update(const std::function<void(Config&)>& change) {
  // Covers the read, the change and the write together, so two concurrent updates cannot overwrite
  // each other's changes.
  std::lock_guard file_lock(S().file_mu);
  Config next = *Get();
  // Runs with file_mu held, so change must not call Update or Save, which would lock the same
  // mutex again. Get is fine, as mu is free here.
  change(next);
  Publish(next);
  // The new record is already in effect at this point, so an error returned from here concerns the
  // file only.
  return WriteFile(next, std::filesystem::path(kConfigFile));
}

Result<> Save() {
  // Locked before Get, so the record written is not older than one that an Update has just saved.
  std::lock_guard file_lock(S().file_mu);
  return WriteFile(*Get(), std::filesystem::path(kConfigFile));
}

FlagSet& CommandLine() { return S().flags; }

void Load(const std::string& argv0) {
  SetLocalZone("Asia/Shanghai");
  PrintBanner();

  std::error_code ec;
  auto env = ProcessEnv();
  // With ec a failed change does not throw; the process stays where it was, and the directory
  // printed below shows it.
  if (auto wd = env("VELMORA_WD")) std::filesystem::current_path(*wd, ec);
  else std::filesystem::current_path(ExecutableDir(argv0), ec);
  ec.clear();
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) std::printf("cwd %s\n", cwd.c_str());
  std::printf("config path:%s\n", std::string(kConfigDir).c_str());
  std::printf("data path:%s\n", std::string(kDataDir).c_str());
  std::fflush(stdout);
  std::filesystem::create_directories(std::filesystem::path(kDataDir), ec);

  auto built = Build(std::filesystem::path(kConfigFile), env);
  if (!built) {
    const Error& e = built.error();
    if (e.Code() == kIllegalEnvFatal) log::Log().Fatal("{}", e.What());
    if (e.Code() == kDecodeFailed) std::fprintf(stderr, "config file %s: %s\n", std::string(kConfigFile).c_str(), e.What().c_str());
    else std::fprintf(stderr, "%s\n", e.What().c_str());
    // _Exit does not flush the streams or run static destructors and exit handlers, so the output
    // has to be flushed first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  auto& st = S();
  st.flags.SetProgram(argv0);
  // Has to come before the next line, which moves the record out of built.
  RegisterFlags(st.flags, *built, &st.staging);
  Publish(std::move(*built));
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  auto& st = S();
  // Starts from the published record, so settings without a flag on the command line keep their
  // values.
  st.staging = *Get();
  std::string out;
  auto r = st.flags.Parse(args, out);
  if (!out.empty()) {
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
  }
  switch (r) {
    // Only a successful parse is published; after help or an error the changes stay in staging and
    // are overwritten by the next call.
    case FlagSet::Result::Ok: Publish(st.staging); return ParseOutcome::Ok;
    case FlagSet::Result::Help: return ParseOutcome::Help;
    case FlagSet::Result::Error: return ParseOutcome::Error;
  }
  // Reached only by a value outside the three enumerators.
  return ParseOutcome::Error;
}

}  // namespace corvane::config
