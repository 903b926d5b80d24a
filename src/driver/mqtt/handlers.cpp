#include "driver/mqtt/collector.h"
#include "driver/mqtt/corvane_handler.h"

namespace corvane::driver::mqtt {

Result<std::shared_ptr<IHandler>> NewHandler(std::string_view data_spec, Collector& c) {
  if (data_spec == "Corvane-V3") return std::make_shared<CorvaneHandler>(c, CorvaneHandler::Family::V3);
  if (data_spec == "Corvane-V1") return std::make_shared<CorvaneHandler>(c, CorvaneHandler::Family::V1);
  return Fail("mqtt data spec not supported");
}

}  // namespace corvane::driver::mqtt
