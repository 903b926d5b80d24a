// Field lists of the record, in file order, shared by the TOML reader and writer.
// A visitor is called as v(name, field) for every field.
#pragma once
#include <concepts>
#include <optional>
#include <vector>

#include "config/config.h"

namespace corvane::config {

// The strings are the TOML keys, so renaming one changes the file format, while renaming only the
// member does not. A member left out of its list is never assigned by Decode, and nothing reports
// it. Records are taken by non-const reference because the reader assigns through them; a const
// record does not bind.
template <class V> void VisitFields(V& v, HTTPSConfig& t) {
  v("Port", t.Port);
  v("HostPolicy", t.HostPolicy);
}
template <class V> void VisitFields(V& v, HuaweiIotConfig& t) {
  v("Enabled", t.Enabled);
  v("ServerAddr", t.ServerAddr);
}
template <class V> void VisitFields(V& v, DTUServerConfig& t) {
  v("Enabled", t.Enabled);
  v("Port", t.Port);
  v("IDLength", t.IDLength);
}
// Only type and range are checked when these are read: a negative MaxIdleConns or an empty Address
// passes through unchanged, so judging the values is left to later code.
template <class V> void VisitFields(V& v, MySQLConfig& t) {
  v("Address", t.Address);
  v("MaxIdleConns", t.MaxIdleConns);
  v("MaxOpenConns", t.MaxOpenConns);
  v("ConnMaxLifetime", t.ConnMaxLifetime);
}
template <class V> void VisitFields(V& v, RedisConfig& t) {
  v("Addr", t.Addr);
  v("Password", t.Password);
  v("DB", t.DB);
  v("MaxIdle", t.MaxIdle);
  v("MaxActive", t.MaxActive);
  v("IdleTimeout", t.IdleTimeout);
  v("ConnectTimeout", t.ConnectTimeout);
  v("ReadTimeout", t.ReadTimeout);
  v("WriteTimeout", t.WriteTimeout);
}
template <class V> void VisitFields(V& v, TSDBConfig& t) {
  v("ReadOnly", t.ReadOnly);
  v("Enabled", t.Enabled);
  v("Type", t.Type);
  v("Address", t.Address);
  v("Database", t.Database);
  v("Username", t.Username);
  v("Password", t.Password);
  v("Token", t.Token);
  v("Retention", t.Retention);
  // The member default is 1024, not 0, so decoding into a fresh record without this key leaves
  // 1024, while an explicit 0 is stored as 0.
  v("SpoolLimitMB", t.SpoolLimitMB);
}
template <class V> void VisitFields(V& v, MQTTConfig& t) {
  v("ClientID", t.ClientID);
  v("Enabled", t.Enabled);
  v("Version", t.Version);
  v("Address", t.Address);
  v("Host", t.Host);
  v("Port", t.Port);
  v("Username", t.Username);
  v("Password", t.Password);
  // This member is an int64_t and picks the 64-bit overload of the reader: 3000000000 is accepted
  // here but is out of range for Port above.
  v("KeepAlive", t.KeepAlive);
  v("CompressionType", t.CompressionType);
  v("TLS", t.TLS);
}
template <class V> void VisitFields(V& v, OPCUASecurity& t) {
  v("Policy", t.Policy);
  // Being a TextList, a missing key leaves it disengaged, while Mode = [] gives an engaged, empty
  // list.
  v("Mode", t.Mode);
}
template <class V> void VisitFields(V& v, OPCUAConfig& t) {
  v("Enabled", t.Enabled);
  v("AuthMode", t.AuthMode);
  v("Port", t.Port);
  v("Username", t.Username);
  v("Password", t.Password);
  // A list of records: in the file an array of tables, such as repeated [[OPCUA.Security]]
  // headers. Each element is visited with the OPCUASecurity list.
  v("Security", t.Security);
}
template <class V> void VisitFields(V& v, CorsConfig& t) {
  v("AllowAllOrigins", t.AllowAllOrigins);
  v("AllowOrigins", t.AllowOrigins);
  v("AllowHeaders", t.AllowHeaders);
  v("ExposeHeaders", t.ExposeHeaders);
  v("AllowCredentials", t.AllowCredentials);
  v("AllowWebSockets", t.AllowWebSockets);
}
template <class V> void VisitFields(V& v, SessionConfig& t) {
  v("Key", t.Key);
  v("Path", t.Path);
  v("Domain", t.Domain);
  v("MaxAge", t.MaxAge);
  v("Secure", t.Secure);
  v("HttpOnly", t.HttpOnly);
}
template <class V> void VisitFields(V& v, NotifyConfig& t) {
  v("Enabled", t.Enabled);
  v("AppKey", t.AppKey);
  v("AppSecret", t.AppSecret);
  v("BaseUrl", t.BaseUrl);
  v("Channels", t.Channels);
}
template <class V> void VisitFields(V& v, EthInterface& t) {
  v("Enabled", t.Enabled);
  v("IP", t.IP);
  v("Mask", t.Mask);
  v("Gateway", t.Gateway);
}
template <class V> void VisitFields(V& v, EthConfig& t) {
  v("Enabled", t.Enabled);
  // Both interfaces share one field list; the reader tells them apart by the table it is bound to.
  v("Eth0", t.Eth0);
  v("Eth1", t.Eth1);
}
template <class V> void VisitFields(V& v, OAuth2Client& t) {
  v("ID", t.ID);
  v("Secret", t.Secret);
  v("Domain", t.Domain);
  v("UserID", t.UserID);
}
template <class V> void VisitFields(V& v, OAuth2Config& t) {
  // An optional list, so "no Clients key" and "Clients = []" remain two states; code that asks
  // whether a client is configured has to handle both.
  v("Clients", t.Clients);
  v("AuthURL", t.AuthURL);
  v("TokenURL", t.TokenURL);
  v("UserInfoURL", t.UserInfoURL);
  v("ClientID", t.ClientID);
  v("ClientSecret", t.ClientSecret);
  v("DefaultClientSecret", t.DefaultClientSecret);
}
// The root list, where Decode starts; the nested lists are reached through the record members
// below. Names may repeat between levels, as Port does here and in HTTPS, because each table is
// looked up on its own. A new kind of table needs its own list and an entry in the Record concept,
// or the reader has no overload for it and the build fails.
template <class V> void VisitFields(V& v, Config& c) {
  v("Debug", c.Debug);
  v("LogLevel", c.LogLevel);
  v("LogHook", c.LogHook);
  v("LogFile", c.LogFile);
  v("OriginalUsername", c.OriginalUsername);
  v("OriginalPassword", c.OriginalPassword);
  // Optional, so that an unset password and an empty one stay different; turning this into a plain
  // string would merge the two.
  v("DefaultAdminPassword", c.DefaultAdminPassword);
  v("DefaultUserPassword", c.DefaultUserPassword);
  v("Name", c.Name);
  v("ProjectID", c.ProjectID);
  v("GatewayID", c.GatewayID);
  v("GatewaySecret", c.GatewaySecret);
  v("SN", c.SN);
  v("FirmVersion", c.FirmVersion);
  v("Type", c.Type);
  v("ProductKey", c.ProductKey);
  v("IoTServerBaseUrl", c.IoTServerBaseUrl);
  v("WebShell", c.WebShell);
  v("Demo", c.Demo);
  v("Port", c.Port);
  // A plain member, so the record is there even when the file has no such table and then holds its
  // defaults.
  v("HTTPS", c.HTTPS);
  v("GinMode", c.GinMode);
  v("ShowSQL", c.ShowSQL);
  v("DatabaseType", c.DatabaseType);
  // The capital B is part of the key, but "DatabaseName" in a file is still found through the
  // reader's match without letter case.
  v("DataBaseName", c.DataBaseName);
  v("AppSecret", c.AppSecret);
  v("MapKey", c.MapKey);
  // This and the other optional tables stay disengaged until the file has them, so test them
  // before use.
  v("HuaweiIot", c.HuaweiIot);
  v("DTUServer", c.DTUServer);
  v("MySQL", c.MySQL);
  v("Redis", c.Redis);
  v("TSDB", c.TSDB);
  v("MQTT", c.MQTT);
  v("OPCUA", c.OPCUA);
  v("Cors", c.Cors);
  v("Session", c.Session);
  v("Notify", c.Notify);
  v("Eth", c.Eth);
  v("OAuth2", c.OAuth2);
  // The keys from here on are top-level although they follow the tables in this list. In TOML a
  // bare key after a table header belongs to that table, so they must be written ahead of the
  // first header or they would be read back as part of it.
  v("DataPath", c.DataPath);
  v("ZuvivezPort", c.ZuvivezPort);
  v("CacheWriterWorkerSize", c.CacheWriterWorkerSize);
  v("CacheWriterBatchSize", c.CacheWriterBatchSize);
  v("CacheWriterFlushInterval", c.CacheWriterFlushInterval);
  v("PluginCookie", c.PluginCookie);
}

// A record type: one with a field list (a TOML table).
template <class T>
concept Record =
    std::same_as<T, HTTPSConfig> || std::same_as<T, HuaweiIotConfig> || std::same_as<T, DTUServerConfig> ||
    std::same_as<T, MySQLConfig> || std::same_as<T, RedisConfig> || std::same_as<T, TSDBConfig> ||
    std::same_as<T, MQTTConfig> || std::same_as<T, OPCUASecurity> || std::same_as<T, OPCUAConfig> ||
    std::same_as<T, CorsConfig> || std::same_as<T, SessionConfig> || std::same_as<T, NotifyConfig> ||
    std::same_as<T, EthInterface> || std::same_as<T, EthConfig> || std::same_as<T, OAuth2Client> ||
    std::same_as<T, OAuth2Config> || std::same_as<T, Config>;

}  // namespace corvane::config
