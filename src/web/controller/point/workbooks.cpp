/*
 * Connects the three workbook functions to the point service and its template; the functions
 * capture nothing and make a service object per call, so copies of them can be kept and run
 * independently.
 */
#include "web/controller/point/workbooks.h"

#include "service/device_points_store.h"
#include "service/workbook_points.h"
#include "service/workbook_templates.h"

namespace corvane::web::controller::point {

PointWorkbooks DefaultWorkbooks() {
  PointWorkbooks w;
  w.Import = [](std::string_view book, std::string_view channel) {
    return service::Import(service::DevicePointsService{}, book, channel);
  };
  w.Export = [](const DevicePointExportRequest& f) { return service::Export(service::DevicePointsService{}, f); };
  w.Template = [] { return service::PointTemplateBytes(); };
  return w;
}

}  // namespace corvane::web::controller::point
