/*
 * Converts four configuration records to ordered JSON and back. Writing builds an object key by
 * key, so key order follows the statements in ToJson. Reading goes through In, which looks up one
 * key at a time and holds the first error; once that is set, later reads do nothing, so FromJson
 * can list its fields without checking after each. Each FromJson fills a copy of the target, asks
 * Done for the verdict and only then assigns the copy back.
 */
#include "config/json.h"

#include <limits>

#include <fmt/format.h>

namespace corvane::config {

namespace {

// Reads present keys into fields; the first key of the wrong type is the error.
struct In {
  // Borrowed, so the document must outlive the reader.
  const Json& j;
  std::optional<Error> err;

  // Returns null after an error, for a missing key and for a JSON null, so null leaves a field as
  // it was and cannot clear it. A value that is not an object reads as one without keys.
  const Json* Find(const char* key) {
    if (err || !j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Assigns without looking at an earlier error; callers get here only while err is still empty,
  // which is what keeps the first error.
  void Bad(const char* key, const char* want) { err = Error(fmt::format("json: cannot read \"{}\" as {}", key, want)); }

  void operator()(const char* key, bool& v) {
    if (auto* x = Find(key)) {
      if (x->is_boolean()) v = x->get<bool>();
      else Bad(key, "bool");
    }
  }
  template <class I>
  void Integer(const char* key, I& v) {
    auto* x = Find(key);
    if (!x) return;
    // Tested first because is_number_integer also holds for unsigned values. For a 32-bit int,
    // 3000000000 fails the limit check and v stays untouched; 1.0 is a float and ends in the last
    // branch.
    if (x->is_number_unsigned()) {
      auto u = x->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return Bad(key, "integer");
      v = static_cast<I>(u);
    } else if (x->is_number_integer()) {
      auto s = x->get<int64_t>();
      if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) return Bad(key, "integer");
      v = static_cast<I>(s);
    } else {
      Bad(key, "integer");
    }
  }
  void operator()(const char* key, int& v) { Integer(key, v); }
  void operator()(const char* key, int64_t& v) { Integer(key, v); }
  void operator()(const char* key, std::string& v) {
    if (auto* x = Find(key)) {
      if (x->is_string()) v = x->get<std::string>();
      else Bad(key, "string");
    }
  }
  void operator()(const char* key, TextList& v) {
    auto* x = Find(key);
    if (!x) return;
    if (!x->is_array()) return Bad(key, "list of text");
    // Collected apart so that a bad element leaves v as it was. An empty array gives a present but
    // empty list.
    std::vector<std::string> out;
    for (const auto& e : *x) {
      if (!e.is_string()) return Bad(key, "list of text");
      out.push_back(e.get<std::string>());
    }
    v = std::move(out);
  }
};

OrderedJson Iface(const EthInterface& i) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = i.Enabled;
  o["ip"] = i.IP;
  o["mask"] = i.Mask;
  o["gateway"] = i.Gateway;
  return o;
}

void ReadIface(In& in, EthInterface& i) {
  in("enabled", i.Enabled);
  in("ip", i.IP);
  in("mask", i.Mask);
  in("gateway", i.Gateway);
}

Result<> Done(In& in) {
  if (in.err) return Fail(*in.err);
  return {};
}

}  // namespace

OrderedJson ToJson(const TSDBConfig& t) {
  OrderedJson o = OrderedJson::object();
  o["readOnly"] = t.ReadOnly;
  o["enabled"] = t.Enabled;
  o["type"] = t.Type;
  o["address"] = t.Address;
  o["database"] = t.Database;
  o["username"] = t.Username;
  o["password"] = t.Password;
  o["token"] = t.Token;
  o["retention"] = t.Retention;
  return o;
}

OrderedJson ToJson(const MQTTConfig& t) {
  OrderedJson o = OrderedJson::object();
  o["clientID"] = t.ClientID;
  o["enabled"] = t.Enabled;
  o["version"] = t.Version;
  o["host"] = t.Host;
  o["port"] = t.Port;
  o["username"] = t.Username;
  o["password"] = t.Password;
  o["keepAlive"] = t.KeepAlive;
  o["compressionType"] = t.CompressionType;
  o["tls"] = t.TLS;
  return o;
}

OrderedJson ToJson(const OPCUAConfig& t) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = t.Enabled;
  if (!t.AuthMode.empty()) o["authMode"] = t.AuthMode;
  o["port"] = t.Port;
  o["username"] = t.Username;
  o["password"] = t.Password;
  // Null stands for no list at all; a present list without records is written as [].
  if (!t.Security) {
    o["security"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : *t.Security) {
      OrderedJson e = OrderedJson::object();
      if (!s.Policy.empty()) e["policy"] = s.Policy;
      if (s.Mode && !s.Mode->empty()) e["mode"] = *s.Mode;
      list.push_back(std::move(e));
    }
    o["security"] = std::move(list);
  }
  return o;
}

OrderedJson ToJson(const EthConfig& t) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = t.Enabled;
  o["eth0"] = Iface(t.Eth0);
  o["eth1"] = Iface(t.Eth1);
  return o;
}

Result<> FromJson(const Json& j, TSDBConfig& t) {
  TSDBConfig n = t;
  In in{j, {}};
  in("readOnly", n.ReadOnly);
  in("enabled", n.Enabled);
  in("type", n.Type);
  in("address", n.Address);
  in("database", n.Database);
  in("username", n.Username);
  in("password", n.Password);
  in("token", n.Token);
  in("retention", n.Retention);
  if (auto r = Done(in); !r) return r;
  t = std::move(n);
  return {};
}

Result<> FromJson(const Json& j, MQTTConfig& t) {
  // Address is not read from JSON; it survives because n starts as a copy of t.
  MQTTConfig n = t;
  In in{j, {}};
  in("clientID", n.ClientID);
  in("enabled", n.Enabled);
  in("version", n.Version);
  in("host", n.Host);
  in("port", n.Port);
  in("username", n.Username);
  in("password", n.Password);
  in("keepAlive", n.KeepAlive);
  in("compressionType", n.CompressionType);
  in("tls", n.TLS);
  if (auto r = Done(in); !r) return r;
  t = std::move(n);
  return {};
}

Result<> FromJson(const Json& j, OPCUAConfig& t) {
  OPCUAConfig n = t;
  In in{j, {}};
  in("enabled", n.Enabled);
  in("authMode", n.AuthMode);
  in("port", n.Port);
  in("username", n.Username);
  in("password", n.Password);
  // A present list replaces the old one whole; records are not merged.
  if (auto* sec = in.Find("security")) {
    if (!sec->is_array()) {
      in.Bad("security", "list of records");
    } else {
      std::vector<OPCUASecurity> list;
      for (const auto& e : *sec) {
        OPCUASecurity s;
        In ein{e, {}};
        // Must come before the reads: Find sees no keys in a non-object, so a bare number would
        // otherwise pass as a record with default fields.
        if (!e.is_object()) ein.Bad("security", "list of records");
        ein("policy", s.Policy);
        ein("mode", s.Mode);
        if (ein.err) {
          in.err = ein.err;
          // The partial list still reaches n.Security below, but Done then fails and n is dropped.
          break;
        }
        list.push_back(std::move(s));
      }
      n.Security = std::move(list);
    }
  }
  if (auto r = Done(in); !r) return r;
  t = std::move(n);
  return {};
}

Result<> FromJson(const Json& j, EthConfig& t) {
  EthConfig n = t;
  In in{j, {}};
  in("enabled", n.Enabled);
  // The pointers lead into the copy n, so a failure in eth1 also discards what was read for eth0.
  for (auto [key, iface] : {std::pair{"eth0", &n.Eth0}, std::pair{"eth1", &n.Eth1}}) {
    if (auto* x = in.Find(key)) {
      In sub{*x, {}};
      // Sets the error first, which turns the reads in ReadIface into no-ops.
      if (!x->is_object()) sub.Bad(key, "record");
      ReadIface(sub, *iface);
      if (sub.err && !in.err) in.err = sub.err;
    }
  }
  if (auto r = Done(in); !r) return r;
  t = std::move(n);
  return {};
}

}  // namespace corvane::config
