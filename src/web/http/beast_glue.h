// Internal: conversion between Beast messages and Context (only the server's own .cpp files
// include this header).
#pragma once
#include <string>

#include <boost/beast/http.hpp>

#include "web/http/context.h"
#include "web/http/router.h"

namespace corvane::web::http::detail {

namespace bhttp = boost::beast::http;
using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

// Moves a parsed request into our form.
Request FromBeast(BeastRequest&& req, std::string remote_addr, bool tls);
// The reply of a finished handler chain. keep_alive: whether the connection may stay open.
BeastResponse ToBeast(Context& c, unsigned version, bool head, bool keep_alive);
// A plain-text error reply ("400 Bad Request") that closes the connection.
BeastResponse ErrorReply(int status, unsigned version);
// Runs the chain with the fault guard around it (a fault that escapes every middleware is
// answered with 500 and no body).
void RunGuarded(const Router& router, Context& c);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate();

}  // namespace corvane::web::http::detail
