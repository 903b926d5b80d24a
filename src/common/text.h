// Text helpers shared by the workbook readers.
#pragma once
#include <string>
#include <string_view>

namespace corvane::common {

// Removes leading and trailing Unicode white space (ASCII blanks and controls \t\n\v\f\r,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// ASCII letters changed in case; other bytes (UTF-8 included) kept.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace corvane::common
