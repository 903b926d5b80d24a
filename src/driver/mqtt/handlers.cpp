/*
 * Picks the payload handler for a channel by its data format name and constructs it on the given
 * collector; the handler is not started here.
 */
#include "driver/mqtt/alink_handler.h"
#include "driver/mqtt/collector.h"
#include "driver/mqtt/corvane_handler.h"
#include "driver/mqtt/custom_handler.h"
#include "driver/mqtt/family_handlers.h"

namespace corvane::driver::mqtt {

// The comparison is exact, letter case included: "Kepware" and "TopServer" give the same handler,
// while "kepware" or an empty name ends in the error.
Result<std::shared_ptr<IHandler>> NewHandler(std::string_view data_spec, Collector& c) {
  if (data_spec == "Corvane-V3") return std::make_shared<CorvaneHandler>(c, CorvaneHandler::Family::V3);
  if (data_spec == "Corvane-V1") return std::make_shared<CorvaneHandler>(c, CorvaneHandler::Family::V1);
  if (data_spec == "Corvane-V2") return std::make_shared<V2Handler>(c);
  if (data_spec == "Kepware" || data_spec == "KEPServer" || data_spec == "TopServer") {
    return std::make_shared<KepwareHandler>(c);
  }
  if (data_spec == "Alink") return std::make_shared<AlinkHandler>(c);
  if (data_spec == "WinCC") return std::make_shared<WinCCHandler>(c);
  if (data_spec == "Custom") return std::make_shared<CustomHandler>(c);
  return Fail("mqtt data spec not supported");
}

}  // namespace corvane::driver::mqtt
