// Reading command records: member names match without regard to letter case.
#pragma once
#include <initializer_list>
#include <string_view>

#include "util/json.h"

namespace corvane::transpond::common {

// Renames the members of a JSON object to the record's names when they match one without regard to
// letter case (an exact match wins; a later member of the same name replaces an earlier one).
// Members that match no name keep theirs; anything but an object is returned as it is.
OrderedJson CanonicalMembers(const OrderedJson& j, std::initializer_list<std::string_view> names);

}  // namespace corvane::transpond::common
