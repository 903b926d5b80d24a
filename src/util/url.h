// Percent-encoding of URL parts and forms: the one encoder and decoder of the tree.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace corvane {

// Every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~) becomes "%XX" (upper-case hex).
std::string PercentEncode(std::string_view s);

// "k1=v1&k2=v2" with keys and values percent-encoded.
std::string FormEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Decodes "%XX" (and "+" as a blank when plus_is_space). A malformed escape fails with
// "invalid URL escape \"%zz\"".
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// As PercentDecode, but a malformed escape is kept as written (request paths and queries).
std::string PercentDecodeLenient(std::string_view s, bool plus_is_space);

}  // namespace corvane
