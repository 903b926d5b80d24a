// Internal: the reply of a finished chain as bytes on the wire, and the chain's fault guard (the
// server's own .cpp files only).
#pragma once
#include <string>

#include "web/http/context.h"
#include "web/http/router.h"

namespace corvane::web::http::detail {

// Writes the status line and header of the chain's reply into `head` and moves its body into
// `body` (none for HEAD and for 1xx, 204 and 304). keep_alive: whether the connection stays open.
// Header text that could split the reply (CR, LF) is replaced by blanks.
void SerializeReply(Context& c, unsigned version, bool head_request, bool keep_alive, std::string& head,
                    std::string& body);
// A plain-text error reply ("400 Bad Request") that closes the connection.
std::string ErrorReply(int status);
// Runs the chain with the fault guard around it (a fault that escapes every middleware is
// answered with 500 and no body).
void RunGuarded(const Router& router, Context& c);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate();

}  // namespace corvane::web::http::detail
