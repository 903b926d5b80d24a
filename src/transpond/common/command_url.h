// Addresses built from the text of a remote command. A command may only name a resource on the
// configured platform: a result whose scheme, host or port differ from those of the base address
// is refused, so a crafted payload cannot send the configuration package (passwords included) to
// another server or fetch one from it.
#pragma once
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::transpond::common {

// The URL itself when it is an absolute http or https URL with the scheme, host (any letter case)
// and port (the scheme's default when none is written) of base; otherwise
// "url <url> refused: it does not point to <scheme>://<host>:<port>" (or the reason it does not
// parse); the base's own parse error when the base is no such URL.
Result<std::string> CheckCommandUrl(std::string_view base, std::string_view url);

// base + "/" + each part percent-encoded and joined with "/"; base is used as it stands.
std::string JoinEncoded(std::string_view base, std::initializer_list<std::string_view> parts);

}  // namespace corvane::transpond::common
