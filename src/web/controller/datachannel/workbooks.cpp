#include "web/controller/datachannel/workbooks.h"

namespace corvane::web::controller::datachannel {

namespace {

Error Unavailable() { return Error("channel workbooks are not available in this build"); }

}  // namespace

ChannelWorkbooks DefaultWorkbooks() {
  ChannelWorkbooks w;
  w.Import = [](std::string_view) -> Result<> { return Fail(Unavailable()); };
  w.ImportPoints = [](std::string_view) -> Result<> { return Fail(Unavailable()); };
  w.Export = [](std::string_view, std::string_view) -> Result<std::string> { return Fail(Unavailable()); };
  w.Template = []() -> Result<std::string> { return Fail(Unavailable()); };
  w.PointsTemplate = []() -> Result<std::string> { return Fail(Unavailable()); };
  return w;
}

}  // namespace corvane::web::controller::datachannel
