// TLS files of the northbound MQTT link: "mqtt/ca.crt", "mqtt/client.crt", "mqtt/client.key".
#pragma once
#include <filesystem>

#include "transpond/common/mqtt_client.h"
#include "util/error.h"

namespace corvane::transpond::common {

inline constexpr const char* kCaFile = "mqtt/ca.crt";
inline constexpr const char* kClientCertFile = "mqtt/client.crt";
inline constexpr const char* kClientKeyFile = "mqtt/client.key";

// Checks the three files under `base` (the working folder): the CA file must hold at least one PEM
// certificate ("加载CA证书失败: %v" when it cannot be read, "添加证书到证书池失败" when it holds none),
// and the client certificate must load with its private key ("加载客户端证书失败: %v"). The broker's
// certificate is then verified against that CA and the client presents that certificate.
Result<TlsFiles> NewTLSConfig(const std::filesystem::path& base = ".");

}  // namespace corvane::transpond::common
