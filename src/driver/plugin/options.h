// The option record of plug-in driver channels (key "extension") and its sheet "Extension".
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "models/option_fields.h"
#include "util/error.h"
#include "util/json.h"

namespace corvane::driver::plugin {

// The identifier of a plug-in driver names its program file, so it must be letters, digits, "_",
// "." and "-" only, without "..". Checked wherever an ID comes in (the field's check).
Result<> CheckExtensionID(std::string_view id);

// Both members are written; "options" is null when absent. On the sheet 驱动标识 is the ID
// (checked) and 驱动配置 the options as JSON text: an empty cell gives an empty object, a text that
// is not a JSON object fails the import; the export writes the options' compact text (members
// sorted) only when they are present.
struct ExtensionOption {
  std::string ID;
  std::optional<Json> Options;  // a JSON object handed to the driver

  static constexpr std::string_view kKey = "extension";
  static constexpr int kOrder = 20;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("id").Check(CheckExtensionID), r.ID);
    v(Key("options"), r.Options);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("驱动标识").Req().Check(CheckExtensionID), r.ID);
      v(Col("驱动配置"), r.Options);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const ExtensionOption&, const ExtensionOption&) = default;
};

}  // namespace corvane::driver::plugin
