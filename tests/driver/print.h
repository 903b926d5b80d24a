// Readable test failure output for dynamic values.
#pragma once
#include <ostream>

#include "util/value.h"

namespace corvane {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.KindName() << "(" << v.ToText() << ")"; }
}  // namespace corvane
