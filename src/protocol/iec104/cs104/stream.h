// The client station's connection: TCP or TLS over TCP, full duplex (one read and one write may
// run at the same time from two tasks), deadlines on every operation, Close from any task.
// Asio and OpenSSL stay inside stream.cpp.
#pragma once
#include <memory>
#include <string_view>

#include "net/link.h"
#include "protocol/iec104/cs104/config.h"

namespace corvane::protocol::iec104::cs104 {

// Dials host:port; fails with a time-out error past the deadline.
Result<std::shared_ptr<net::Conn>> DialTCP(std::string_view host, std::string_view port, net::Deadline d);
// Dials and completes a TLS handshake that verifies the server's certificate chain and its name
// (tls->ServerName, else host). The deadline covers both.
Result<std::shared_ptr<net::Conn>> DialTLS(std::string_view host, std::string_view port, const TLSConfig* tls,
                                           net::Deadline d);

}  // namespace corvane::protocol::iec104::cs104
