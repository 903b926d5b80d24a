// Internal: the stream types of the server and the websocket hand-over (server.cpp and
// websocket.cpp only).
#pragma once
#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "web/http/context.h"
#include "web/http/websocket.h"

namespace corvane::web::http::detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Lets the server close a websocket at shutdown: the socket stores its closer here (set and
// called on the connection's executor). `dead` is set when the I/O task has stopped for good.
struct WsCloser {
  std::function<void()> close;
  std::atomic<bool> dead{false};
};

// The server's websocket: made from the connection's stream on its executor, then the handler
// thread answers the upgrade request with Handshake.
class ServerWebSocket : public WebSocket {
 public:
  virtual Result<> Handshake(const Request& req, const Headers& extra) = 0;
};

std::unique_ptr<ServerWebSocket> MakeWebsocket(PlainStream&& stream, std::string remote_addr,
                                               std::shared_ptr<WsCloser> closer);
std::unique_ptr<ServerWebSocket> MakeWebsocket(TlsStream&& stream, std::string remote_addr,
                                               std::shared_ptr<WsCloser> closer);

}  // namespace corvane::web::http::detail
