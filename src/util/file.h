// Files written whole: a reader sees the old content or the new one, never a part.
#pragma once
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace corvane {

// Writes the data to a temporary file (mode 0600) beside `file`, syncs it and renames it over
// `file`; the folder must exist. On an error nothing is left behind and `file` is unchanged.
Result<> WritePrivateFile(const std::filesystem::path& file, std::string_view data);

}  // namespace corvane
