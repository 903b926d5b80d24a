// The northbound MQTT settings of "/api/v1/mqtt/": any logged-in user reads, the POST routes need
// the role "admin".
//
//   GET  info      {"connected": link state of the selected family}
//   GET  settings  the MQTT table, "password" sent empty
//   POST settings  multipart form: the table's keys and the optional parts "caFile", "certFile",
//                  "keyFile" (each at most 50 MiB, saved 0600 as mqtt/ca.crt, mqtt/client.crt,
//                  mqtt/client.key); stores the table (an empty password keeps the stored one),
//                  stops the former family when the version moved to the other one, and resets the
//                  selected family
//   POST restart   Reset of the selected family
//   POST stop      Stop of the selected family ("enabled" stays as stored)
//
// The family is v1 when "version" is exactly "CorvaneV1", else v3. Settings whose reset would end
// the process (v1 without a gateway ID, v3 without a serial number) are refused with 400 and
// change nothing.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/error.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::mqtt {

inline constexpr std::size_t kMaxFileSize = 52428800;  // inclusive

// The northbound families as the routes drive them (true: v1, false: v3).
struct Families {
  std::function<void(bool v1)> Reset;
  std::function<void(bool v1)> Stop;
  std::function<bool(bool v1)> Connected;
};

struct Options {
  Families Northbound;            // members left empty: the process-wide forwarding
  std::filesystem::path Dir = "mqtt";  // folder of the TLS files (working directory)
};

// Writes an uploaded file 0600 through a temporary file; over kMaxFileSize: "key file size" and
// nothing is written.
Result<> saveFile(std::string_view data, const std::filesystem::path& target);

class MQTTController : public Controller, public BaseController {
 public:
  explicit MQTTController(Options o = {});
  // Also creates the TLS folder (0755) when it is missing; a failure is logged.
  void Init(http::RouterGroup& api) override;

 private:
  void getInfo(http::Context& c) const;
  void getSettings(http::Context& c) const;
  void updateSettings(http::Context& c) const;
  void restart(http::Context& c) const;
  void stop(http::Context& c) const;

  Options o_;
  // One settings change, restart or stop at a time, so two resets never run side by side.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

void Register(Options o = {});

}  // namespace corvane::web::controller::mqtt
