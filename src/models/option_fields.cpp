/*
 * Turns a JSON value into one text cell; a throw while dumping is logged and leaves the row
 * unchanged.
 */
#include "models/option_fields.h"

#include "log/log.h"

namespace corvane::models::detail {

void AppendJsonCell(Cells& row, const Json& j) {
  try {
    row.push_back(TextCell(Dump(OrderedJson(j), true)));
  } catch (const std::exception& e) {
    log::Module("models").WithField("error", e.what()).Error("json marshal extension option fail");
  }
}

}  // namespace corvane::models::detail
