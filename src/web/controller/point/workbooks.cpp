#include "web/controller/point/workbooks.h"

namespace corvane::web::controller::point {

namespace {

Error Unavailable() { return Error("point workbooks are not available in this build"); }

}  // namespace

PointWorkbooks DefaultWorkbooks() {
  PointWorkbooks w;
  w.Import = [](std::string_view, std::string_view) -> Result<> { return Fail(Unavailable()); };
  w.Export = [](const DevicePointExportRequest&) -> Result<std::string> { return Fail(Unavailable()); };
  w.Template = []() -> Result<std::string> { return Fail(Unavailable()); };
  return w;
}

}  // namespace corvane::web::controller::point
