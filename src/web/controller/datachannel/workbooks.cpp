/*
 * Binds each workbook function to the channel service and its templates, giving the controller a
 * complete set to fall back on.
 */
#include "web/controller/datachannel/workbooks.h"

#include "service/data_channels_store.h"
#include "service/workbook_channels.h"
#include "service/workbook_points.h"
#include "service/workbook_templates.h"

namespace corvane::web::controller::datachannel {

ChannelWorkbooks DefaultWorkbooks() {
  ChannelWorkbooks w;
  // The lambdas capture nothing and create a DatachannelService per call, so the returned
  // functions can be copied, kept and called after this function has ended.
  w.Import = [](std::string_view book) { return service::Import(service::DatachannelService{}, book); };
  w.ImportPoints = [](std::string_view book) { return service::ImportPoints(service::DatachannelService{}, book); };
  w.Export = [](std::string_view protocol, std::string_view search) {
    return service::Export(service::DatachannelService{}, protocol, search);
  };
  w.Template = [] { return service::ChannelTemplateBytes(); };
  // The channel point template names each row's channel ("通道名称").
  w.PointsTemplate = [] { return service::MultiChannelPointTemplateBytes(); };
  return w;
}

}  // namespace corvane::web::controller::datachannel
