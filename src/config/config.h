// The gateway's configuration record: "./config/config.toml", environment variables and
// command-line flags, one process-wide instance written back by Save.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::config {

class FlagSet;

// Lists keep "absent" apart from "empty": an absent list is left out of the file, an empty one is
// written as [].
using TextList = std::optional<std::vector<std::string>>;

struct HTTPSConfig {
  int Port = 0;  // 0: no HTTPS listener
  std::string HostPolicy;
  bool operator==(const HTTPSConfig&) const = default;
};

struct HuaweiIotConfig {
  bool Enabled = false;
  std::string ServerAddr;  // the platform's MQTT endpoint
  bool operator==(const HuaweiIotConfig&) const = default;
};

struct DTUServerConfig {
  bool Enabled = false;
  int Port = 0;      // 0 or less: 9018
  int IDLength = 0;  // bytes of the DTU ID; 0: 16
  bool operator==(const DTUServerConfig&) const = default;
};

struct MySQLConfig {
  std::string Address;      // DSN; holds a password: never log it, use RedactDsn
  int MaxIdleConns = 0;
  int MaxOpenConns = 0;
  int ConnMaxLifetime = 0;  // minutes
  bool operator==(const MySQLConfig&) const = default;
};

struct RedisConfig {
  std::string Addr;  // one address, or several separated by "," for a cluster
  std::string Password;
  int DB = 0;
  int MaxIdle = 0;
  int MaxActive = 0;
  int IdleTimeout = 0;     // seconds; the client applies 240 for 0 or less
  int ConnectTimeout = 0;  // seconds; 10 for 0 or less
  int ReadTimeout = 0;     // seconds; 10 for 0 or less
  int WriteTimeout = 0;    // seconds; 10 for 0 or less
  bool operator==(const RedisConfig&) const = default;
};

struct TSDBConfig {
  bool ReadOnly = false;
  bool Enabled = false;
  std::string Type;  // "InfluxDB", "InfluxDB2" or "IoTDB"
  std::string Address;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string Token;
  int Retention = 0;  // days
  // MiB of disk the history spool may fill while the store does not take values (0 or less: 1024).
  int SpoolLimitMB = 1024;
  bool operator==(const TSDBConfig&) const = default;
};

struct MQTTConfig {
  std::string ClientID;
  bool Enabled = false;
  std::string Version;  // "CorvaneV1": the v1 message family; anything else: v3
  std::string Address;  // input only: always empty after loading
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  int64_t KeepAlive = 0;         // seconds
  std::string CompressionType;   // "none", "gzip" or "snappy"
  bool TLS = false;
  bool operator==(const MQTTConfig&) const = default;
};

struct OPCUASecurity {
  std::string Policy;
  TextList Mode;
  bool operator==(const OPCUASecurity&) const = default;
};

struct OPCUAConfig {
  bool Enabled = false;
  std::string AuthMode;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::optional<std::vector<OPCUASecurity>> Security;
  bool operator==(const OPCUAConfig&) const = default;
};

struct CorsConfig {
  bool AllowAllOrigins = false;
  TextList AllowOrigins;
  TextList AllowHeaders;
  TextList ExposeHeaders;
  bool AllowCredentials = false;
  bool AllowWebSockets = false;
  bool operator==(const CorsConfig&) const = default;
};

struct SessionConfig {
  std::string Key;
  std::string Path;
  std::string Domain;
  int MaxAge = 0;  // seconds; lifetime of login tokens
  bool Secure = false;
  bool HttpOnly = false;
  bool operator==(const SessionConfig&) const = default;
};

struct NotifyConfig {
  bool Enabled = false;
  std::string AppKey;
  std::string AppSecret;
  std::string BaseUrl;
  std::string Channels;  // comma-separated
  bool operator==(const NotifyConfig&) const = default;
};

struct EthInterface {
  bool Enabled = false;
  std::string IP;
  std::string Mask;
  std::string Gateway;
  bool operator==(const EthInterface&) const = default;
};

struct EthConfig {
  bool Enabled = false;
  EthInterface Eth0;
  EthInterface Eth1;
  bool operator==(const EthConfig&) const = default;
};

struct OAuth2Client {
  std::string ID;
  std::string Secret;
  std::string Domain;
  std::string UserID;
  bool operator==(const OAuth2Client&) const = default;
};

struct OAuth2Config {
  std::optional<std::vector<OAuth2Client>> Clients;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::string ClientID;
  std::string ClientSecret;
  // Secret of the built-in clients "corvane" and "corvane2"; they exist only while it is set (not
  // empty) and no client is configured.
  std::optional<std::string> DefaultClientSecret;
  bool operator==(const OAuth2Config&) const = default;
};

// The whole record, fields in file order.
struct Config {
  bool Debug = false;
  std::string LogLevel;
  std::string LogHook;
  bool LogFile = false;
  std::string OriginalUsername;
  std::string OriginalPassword;
  // Password of the first administrator and of new users; unset means the built-in default.
  // Empty: the account gets a hash that matches no password.
  std::optional<std::string> DefaultAdminPassword;
  std::optional<std::string> DefaultUserPassword;
  std::string Name;
  std::string ProjectID;
  std::string GatewayID;
  std::string GatewaySecret;
  std::string SN;
  std::string FirmVersion;
  std::string Type;
  std::string ProductKey;
  std::string IoTServerBaseUrl;
  bool WebShell = false;
  bool Demo = false;
  int Port = 0;
  HTTPSConfig HTTPS;
  std::string GinMode;
  bool ShowSQL = false;
  std::string DatabaseType;
  std::string DataBaseName;
  std::string AppSecret;
  std::string MapKey;
  std::optional<HuaweiIotConfig> HuaweiIot;
  std::optional<DTUServerConfig> DTUServer;
  std::optional<MySQLConfig> MySQL;
  std::optional<RedisConfig> Redis;
  TSDBConfig TSDB;
  MQTTConfig MQTT;
  std::optional<OPCUAConfig> OPCUA;
  CorsConfig Cors;
  SessionConfig Session;
  NotifyConfig Notify;
  EthConfig Eth;
  OAuth2Config OAuth2;
  // Read from the file and written back; nothing else uses them.
  std::string DataPath;
  int ZuvivezPort = 0;
  int CacheWriterWorkerSize = 0;
  int CacheWriterBatchSize = 0;
  int CacheWriterFlushInterval = 0;
  // Handshake cookie of plug-in driver programs; unset means the built-in one.
  std::optional<std::string> PluginCookie;
  bool operator==(const Config&) const = default;
};

// Paths relative to the working directory that the load step sets.
inline constexpr std::string_view kConfigDir = "./config";
inline constexpr std::string_view kConfigFile = "./config/config.toml";
inline constexpr std::string_view kDataDir = "./db";
inline constexpr std::string_view kDefaultIoTServerBaseUrl = "https://cloud.velmora.com";
inline constexpr std::string_view kDefaultHuaweiServerAddr = "tls://iot-mqtts.cn-north-4.myhuaweicloud.com:8883";
inline constexpr std::string_view kDefaultMySQLAddress = "root:vexq@(127.0.0.1:3306)/";

// ---- The process-wide record ----------------------------------------------------------------
// Readers take a snapshot; it never changes under them. Writers replace the record (and so every
// table) as a whole, so a reader never sees half a table.
std::shared_ptr<const Config> Get();
// Replaces the record (the load step, the flags; tests).
void Publish(Config c);
// Changes a copy of the record under the configuration file lock, publishes it and saves it to
// the configuration file. The record stays changed when the save fails.
Result<> Update(const std::function<void(Config&)>& change);
// Rewrites the configuration file from the current record.
Result<> Save();

// ---- File form -------------------------------------------------------------------------------
// The TOML text of a record: plain settings first in record order, then the tables.
std::string Encode(const Config& c);
// Decodes TOML text into `c` (keys match field names exactly, else ignoring letter case; unknown
// keys are ignored). Fields decoded before an error stay set; the error names the line and key.
Result<> Decode(std::string_view text, Config& c, std::string_view source = "config.toml");
// Writes the record to `file` through a temporary file (0600) in the same folder and a rename.
// A missing folder is an error; nothing is created then.
Result<> WriteFile(const Config& c, const std::filesystem::path& file);

// ---- Load step -------------------------------------------------------------------------------
// Environment look-up; an unset or empty variable is nullopt.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
Getenv ProcessEnv();

// Error codes of Build. Both end start-up with exit code 1: the first through the logger at
// fatal level, the second as a line on standard error.
inline constexpr std::string_view kIllegalEnvFatal = "config.illegal_env_fatal";
inline constexpr std::string_view kIllegalEnvStderr = "config.illegal_env";
inline constexpr std::string_view kDecodeFailed = "config.decode";

// Builds the record from the file (missing: empty record) and the environment, applying the
// defaults. Does not touch the process state.
Result<Config> Build(const std::filesystem::path& file, const Getenv& env);
// Applies the environment rules and defaults to a decoded record.
Result<> ApplyEnvironment(Config& c, const Getenv& env);
// Registers the record's flags on `fs`: their defaults are taken from `current`, their values
// are written into `*target` when parsed. The MySQL and Redis flags exist only when their tables do.
void RegisterFlags(FlagSet& fs, const Config& current, Config* target);

// The process's command line (the log sinks register their flags here too).
FlagSet& CommandLine();

// The whole load step: zone "Asia/Shanghai", banner, working directory ("VELMORA_WD" or the
// executable's folder), "./db", the file and the environment, the flags on CommandLine(), publish.
// Ends the process on the fatal errors (exit code 1).
void Load(const std::string& argv0);

enum class ParseOutcome { Ok, Help, Error };
// Parses the arguments after the program name against CommandLine(). On success the flags' values
// are in the published record. Help and Error have printed their text and the usage on standard
// error; the caller ends the process (0 and 2).
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// "user:password@..." with the password replaced by "****", for any text shown or logged.
std::string RedactDsn(std::string_view dsn);

}  // namespace corvane::config
