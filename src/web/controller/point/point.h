// The device point API: list, read, create, change and delete the points of a channel and move
// them through workbooks. Routes below "/api/v1/device_point", login and AdminFilter; the
// template download beside the group without login. No route restarts a channel.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "service/workbook_points.h"
#include "util/error.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::point {

// The export filter (keys "deviceID", "dataChannelID", "pointID", "devAddr", "addr", "type", "order").
using service::DevicePointExportRequest;

// Point workbooks; empty members use the point service and its built-in template.
struct PointWorkbooks {
  std::function<Result<>(std::string_view workbook, std::string_view channel_id)> Import;
  std::function<Result<std::string>(const DevicePointExportRequest& filter)> Export;
  std::function<Result<std::string>()> Template;
};
void SetPointWorkbooks(PointWorkbooks w);

class devicePointController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

  void getPaged(http::Context& c);
  void getPoint(http::Context& c);
  void create(http::Context& c);
  void updateComm(http::Context& c);
  void deletePoint(http::Context& c);
  void importPoints(http::Context& c);
  void exportPoints(http::Context& c);
  void downloadTemplate(http::Context& c);
};

// Puts the controller into the registry (the controller table of start-up calls it).
void Register();

}  // namespace corvane::web::controller::point
