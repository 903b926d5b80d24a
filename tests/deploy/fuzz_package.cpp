// Fuzz entry for deploy packages: after a control byte the input is either the whole package or
// one of its three entries in an otherwise good package. A package that reads is written again
// as an export writes it and must read back to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deploy.h"
#include "service/deploy_package.h"
#include "support/stored_zip.h"
#include "util/json.h"

using namespace corvane;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The rows as an export writes them, one JSON line each.
std::vector<std::string> Lines(const deploy::Package& p) {
  std::vector<std::string> out;
  for (const auto& g : p.Groups) out.push_back(Dump(models::ToJson(g), true));
  out.push_back("");
  for (const auto& c : p.Channels) out.push_back(Dump(service::PackageChannelJson(c), true));
  out.push_back("");
  for (const auto& d : p.Points) out.push_back(Dump(models::ToJson(d), true));
  return out;
}

std::string Exported(const deploy::Package& p) {
  std::string out;
  service::ZipWriter zw([&](std::string_view b) -> Result<> {
    out.append(b);
    return {};
  });
  auto entry = [&](std::string_view name, const auto& rows, auto encode) {
    Check(zw.Create(name).has_value());
    for (const auto& r : rows) Check(zw.Write(Dump(encode(r), true) + "\n").has_value());
  };
  entry(service::kGroupsEntry, p.Groups, [](const models::DataChannelGroup& g) { return models::ToJson(g); });
  entry(service::kChannelsEntry, p.Channels, [](const models::DataChannel& c) { return service::PackageChannelJson(c); });
  entry(service::kPointsEntry, p.Points, [](const models::DevicePoint& d) { return models::ToJson(d); });
  Check(zw.Close().has_value());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  deploy::Limits limits;
  limits.max_package = 1 << 20;
  limits.max_inflated = 4 << 20;

  std::string package;
  const int which = data[0] % 4;
  if (which == 3) {
    package = std::string(input);
  } else {
    std::string entries[3] = {R"({"id":"g","name":"G"})", R"({"id":"c","name":"C","protocol":"Modbus TCP"})",
                              R"({"deviceID":"d","pointID":"p","dataChannelID":"c"})"};
    entries[which] = std::string(input);
    package = corvane::testing::StoredZip({{std::string(service::kGroupsEntry), entries[0]},
                                           {std::string(service::kChannelsEntry), entries[1]},
                                           {std::string(service::kPointsEntry), entries[2]}});
  }
  auto p = deploy::ReadPackage(package, limits);
  if (!p) return 0;
  auto again = deploy::ReadPackage(Exported(*p), limits);
  Check(again.has_value());
  Check(Lines(*again) == Lines(*p));
  return 0;
}
