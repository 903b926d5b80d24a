// File-system checks.
#pragma once
#include <string>

namespace corvane::common {

// False only when the path is known not to exist (ENOENT, or a path part that is not a
// directory); true when it exists and also when the check fails for another reason, such as
// missing permission.
bool PathExists(const std::string& path);

}  // namespace corvane::common
