/*
 * Opens and accepts TCP streams that carry length-prefixed OPC UA messages, and agrees size bounds
 * with the peer before other traffic flows. A client goes through Connect: URL parsing, name
 * resolution, TCP connect, HEL out, then ACK or ERR back. A server goes through Listen, Accept and
 * then AcceptHello, which must come before ordinary reads because it sets the bound that Read
 * applies. Both sides keep the agreed limits in Impl beside the socket. The encode, decode and
 * negotiate functions work on bytes and structs alone and do no I/O. Socket errors come back as
 * values rather than exceptions.
 */
#include "opcua/transport/connection.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::opcua::transport {

namespace st = ua::status;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using secure::UaError;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so timeouts and
// I/O errors can be handled as ordinary results.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The size field counts the 8-byte header as well as the body: three type letters, the letter F
// and four size bytes, lowest first. An ACK body of five 32-bit values is 20 bytes, so its size is
// 28 and goes out as 1C 00 00 00.
std::string Frame(std::string_view type, std::string_view body) {
  std::string out(type);
  out += 'F';
  uint32_t n = static_cast<uint32_t>(8 + body.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
  out.append(body);
  return out;
}

// Body of a HEL/ACK/ERR message after its 8-byte header.
Result<ua::Decoder> Body(std::string_view m, std::string_view type) {
  // The length test comes first so that m[3] is never read from a short message. The size field is
  // not compared here, because Connection::Read has already cut the message to it.
  if (m.size() < 8 || m.substr(0, 3) != type || m[3] != 'F')
    return Fail(UaError(st::BadTcpMessageTypeInvalid, "expected a " + std::string(type) + " message"));
  // One string limit covers both the HEL endpoint URL and the ERR reason. The returned decoder
  // keeps a view into m, so the message bytes must outlive it.
  ua::DecodeLimits lim;
  lim.max_string_length = kMaxUrl;
  return ua::Decoder(m.substr(8), lim);
}

// End of stream and a reset both mean the peer is gone and share one status. Other errors keep the
// system's text, and what names the operation that failed.
Error IoError(const boost::system::error_code& ec, std::string_view what) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset)
    return UaError(st::BadConnectionClosed, std::string(what) + ": connection closed");
  return UaError(st::BadCommunicationError, std::string(what) + ": " + ec.message());
}

}  // namespace

// The field order is the wire order and must match DecodeHello. The buffer sizes are from the
// sender's point of view, which is why both negotiate functions cross them over.
std::string EncodeHello(const Hello& h) {
  std::string b;
  ua::Encoder e(b);
  e.Write(h.protocol_version);
  e.Write(h.receive_buffer);
  e.Write(h.send_buffer);
  e.Write(h.max_message);
  e.Write(h.max_chunks);
  e.Write(h.endpoint_url);
  return Frame("HEL", b);
}

// The reads run without checks between them because the decoder remembers its first error and
// yields zeros or empty strings after it. The single test at the end therefore covers the six
// fields, and also refuses extra bytes after the URL.
Result<Hello> DecodeHello(std::string_view m) {
  auto d = Body(m, "HEL");
  if (!d) return Fail(d.error());
  Hello h;
  d->Read(h.protocol_version);
  d->Read(h.receive_buffer);
  d->Read(h.send_buffer);
  d->Read(h.max_message);
  d->Read(h.max_chunks);
  d->Read(h.endpoint_url);
  if (!d->Ok() || d->Remaining() != 0) return Fail(UaError(st::BadDecodingError, "malformed HEL"));
  return h;
}

std::string EncodeAck(const Acknowledge& a) {
  std::string b;
  ua::Encoder e(b);
  e.Write(a.protocol_version);
  e.Write(a.receive_buffer);
  e.Write(a.send_buffer);
  e.Write(a.max_message);
  e.Write(a.max_chunks);
  return Frame("ACK", b);
}

// Works like DecodeHello without the URL: a body of exactly 20 bytes is accepted, a shorter or
// longer one is malformed.
Result<Acknowledge> DecodeAck(std::string_view m) {
  auto d = Body(m, "ACK");
  if (!d) return Fail(d.error());
  Acknowledge a;
  d->Read(a.protocol_version);
  d->Read(a.receive_buffer);
  d->Read(a.send_buffer);
  d->Read(a.max_message);
  d->Read(a.max_chunks);
  if (!d->Ok() || d->Remaining() != 0) return Fail(UaError(st::BadDecodingError, "malformed ACK"));
  return a;
}

std::string EncodeError(uint32_t status, std::string_view reason) {
  std::string b;
  ua::Encoder e(b);
  e.Write(status);
  // The cut matches the string limit that Body sets for the receiving side, so a long reason is
  // shortened instead of making the whole ERR undecodable.
  e.Write(std::string(reason.substr(0, 4096)));
  return Frame("ERR", b);
}

// Returns an error in every case: the one the peer sent, or one saying that the message was not a
// readable ERR. Bytes after the reason are ignored.
Error DecodeError(std::string_view m) {
  auto d = Body(m, "ERR");
  if (!d) return d.error();
  uint32_t status = 0;
  std::string reason;
  d->Read(status);
  d->Read(reason);
  if (!d->Ok()) return UaError(st::BadDecodingError, "malformed ERR");
  // A peer may send status 0, which would read as success, so it is replaced by a bad status.
  return UaError(status ? status : st::BadUnexpectedError,
                 "server error " + ua::StatusCode(status).Name() + (reason.empty() ? "" : ": " + reason));
}

// Takes the smaller of what one side sends and the other receives, in each direction. With own
// buffers of 65536 both ways and a client that receives 8192 and sends 100000, the server sends at
// most 8192 and receives at most 65536.
Result<std::pair<Acknowledge, secure::Limits>> NegotiateServer(const Hello& h, const secure::Limits& own) {
  if (h.receive_buffer < kMinBuffer || h.send_buffer < kMinBuffer)
    return Fail(UaError(st::BadTcpInternalError, "buffer sizes below 8192"));
  if (h.endpoint_url.size() > kMaxUrl) return Fail(UaError(st::BadTcpEndpointUrlInvalid, "endpoint URL too long"));
  secure::Limits l = own;
  l.send_buffer = std::min(own.send_buffer, h.receive_buffer);
  l.receive_buffer = std::min(own.receive_buffer, h.send_buffer);
  // Message and chunk maxima are not reduced to a common value. Each side states its own, and the
  // peer's are stored separately as bounds on what is sent to it.
  l.peer_max_message = h.max_message;
  l.peer_max_chunks = h.max_chunks;
  Acknowledge a;
  a.receive_buffer = l.receive_buffer;
  a.send_buffer = l.send_buffer;
  a.max_message = own.max_message;
  a.max_chunks = own.max_chunks;
  return std::pair{a, l};
}

// Compares the ACK with the HEL that was sent, not with own, because Connect may have raised the
// offered sizes to kMinBuffer. The server's receive size then becomes our send size: an offer to
// send 65536 answered by a receive buffer of 16384 leaves send_buffer at 16384.
Result<secure::Limits> NegotiateClient(const Hello& sent, const Acknowledge& a, const secure::Limits& own) {
  // The server may only lower the sizes the client offered.
  if (a.receive_buffer < kMinBuffer || a.send_buffer < kMinBuffer || a.receive_buffer > sent.send_buffer ||
      a.send_buffer > sent.receive_buffer)
    return Fail(UaError(st::BadTcpInternalError, "server acknowledged invalid buffer sizes"));
  secure::Limits l = own;
  l.send_buffer = a.receive_buffer;
  l.receive_buffer = a.send_buffer;
  l.peer_max_message = a.max_message;
  l.peer_max_chunks = a.max_chunks;
  return l;
}

Result<Url> ParseUrl(std::string_view u) {
  constexpr std::string_view scheme = "opc.tcp://";
  if (!u.starts_with(scheme)) return Fail(UaError(st::BadTcpEndpointUrlInvalid, "not an opc.tcp URL: " + std::string(u)));
  u.remove_prefix(scheme.size());
  Url out;
  auto slash = u.find('/');
  std::string_view hostport = u.substr(0, slash);
  if (slash != std::string_view::npos) out.path = std::string(u.substr(slash));
  std::string_view port;
  // An IPv6 address contains colons itself, so it needs brackets to be told apart from the port.
  // The brackets are not kept in host, which goes to the resolver as it is.
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(UaError(st::BadTcpEndpointUrlInvalid, "invalid host"));
    out.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return Fail(UaError(st::BadTcpEndpointUrlInvalid, "invalid port"));
      port = hostport.substr(close + 2);
    }
  } else {
    auto colon = hostport.rfind(':');
    out.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (out.host.empty()) return Fail(UaError(st::BadTcpEndpointUrlInvalid, "URL without a host"));
  // An empty port, as in "host:", keeps the default. Otherwise the whole text must be a number
  // from 1 to 65535: from_chars reports 70000 as out of range for a 16-bit value, and the
  // end-pointer test refuses "48a".
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || out.port == 0)
      return Fail(UaError(st::BadTcpEndpointUrlInvalid, "invalid port"));
  }
  return out;
}

// State of one connection. The limits are provisional until the handshake replaces them, and
// remote stays empty if the peer address could not be read.
struct Connection::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(ex) {}
  tcp::socket socket;
  secure::Limits limits;
  std::string remote;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() { Close(); }

namespace {

// Runs op against a deadline; a timed-out op is cancelled and reported.
template <typename Op>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> WithDeadline(asio::any_io_executor ex, Millis timeout,
                                                                           Op op) {
  asio::steady_timer t(ex, timeout);
  // Whichever finishes first wins and the other is cancelled. The combined wait ends after both
  // have stopped, so buffers that op refers to are no longer in use when this returns. Index 1
  // means that the timer won.
  auto r = co_await (op() || t.async_wait(kTuple));
  if (r.index() == 1) co_return std::tuple{boost::system::error_code(asio::error::timed_out), size_t{0}};
  co_return std::get<0>(r);
}

}  // namespace

// Reads the 8-byte header, checks the size it announces, then reads the rest. Callers must await
// one Read before starting the next, or the two would take each other's bytes, and must keep the
// Connection alive until it ends.
asio::awaitable<Result<std::string>> Connection::Read(Millis timeout) {
  auto& s = impl_->socket;
  std::string head(8, '\0');
  auto [ec, n] = co_await WithDeadline(s.get_executor(), timeout,
                                       [&] { return asio::async_read(s, asio::buffer(head), kTuple); });
  if (ec == asio::error::timed_out) co_return Fail(UaError(st::BadTimeout, "read timed out"));
  if (ec) co_return Fail(IoError(ec, "read"));
  uint32_t size = 0;
  // The cast to uint8_t comes first because a plain char may be signed, and a byte such as 0x80
  // would otherwise spread ones into the higher bits.
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<uint8_t>(head[4 + i])) << (8 * i);
  // A limit of zero counts as not set and falls back to the minimum buffer. Both size checks must
  // stay ahead of the resize, so that the peer's number cannot cause an allocation above the limit
  // or a cut into the header.
  uint32_t max = impl_->limits.receive_buffer ? impl_->limits.receive_buffer : kMinBuffer;
  if (size < 8) co_return Fail(UaError(st::BadTcpMessageTypeInvalid, "message size below its header"));
  if (size > max) co_return Fail(UaError(st::BadTcpMessageTooLarge, "message larger than the receive buffer"));
  std::string msg = std::move(head);
  msg.resize(size);
  // A message of exactly 8 bytes is complete already. The second read starts a new deadline, so
  // one call can last up to twice the timeout.
  if (size > 8) {
    auto [ec2, n2] = co_await WithDeadline(s.get_executor(), timeout, [&] {
      return asio::async_read(s, asio::buffer(msg.data() + 8, size - 8), kTuple);
    });
    if (ec2 == asio::error::timed_out) co_return Fail(UaError(st::BadTimeout, "read timed out"));
    if (ec2) co_return Fail(IoError(ec2, "read"));
  }
  co_return msg;
}

// bytes is taken by value so that it lives in the coroutine until the write ends. Writers are not
// queued here: a second Write started before the first finishes could mix the two messages in the
// stream.
asio::awaitable<Result<>> Connection::Write(std::string bytes, Millis timeout) {
  auto& s = impl_->socket;
  auto [ec, n] = co_await WithDeadline(s.get_executor(), timeout,
                                       [&] { return asio::async_write(s, asio::buffer(bytes), kTuple); });
  if (ec == asio::error::timed_out) {
    Close();  // a half-written message leaves the stream unusable
    co_return Fail(UaError(st::BadTimeout, "write timed out"));
  }
  if (ec) co_return Fail(IoError(ec, "write"));
  co_return Result<>{};
}

// Can be called repeatedly, and the destructor calls it too. Errors are dropped because the socket
// is given up in any case, for example when the peer has already disconnected and shutdown fails.
void Connection::Close() {
  if (!impl_) return;
  boost::system::error_code ec;
  if (impl_->socket.is_open()) {
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
  }
}

// Tells whether this side still holds the socket open. A peer that has gone away shows up in the
// next Read or Write, not here.
bool Connection::IsOpen() const { return impl_->socket.is_open(); }
const secure::Limits& Connection::Limits() const { return impl_->limits; }
std::string Connection::Remote() const { return impl_->remote; }

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::Connect(asio::any_io_executor ex, std::string url,
                                                                         secure::Limits own, Millis timeout) {
  auto u = ParseUrl(url);
  if (!u) co_return Fail(u.error());
  auto impl = std::make_unique<Impl>(ex);
  tcp::resolver resolver(ex);
  // One timer serves both name resolution and connecting. Its expiry does not move between the two
  // waits, so time spent resolving is taken from the time left to connect.
  asio::steady_timer t(ex, timeout);
  auto rr = co_await (resolver.async_resolve(u->host, std::to_string(u->port), kTuple) || t.async_wait(kTuple));
  if (rr.index() == 1) co_return Fail(UaError(st::BadTimeout, "resolving " + u->host + " timed out"));
  auto [rec, endpoints] = std::get<0>(rr);
  if (rec) co_return Fail(UaError(st::BadTcpEndpointUrlInvalid, "cannot resolve " + u->host + ": " + rec.message()));
  // Tries the resolved addresses in turn until one accepts, so a host with several addresses is
  // still reached if the first does not answer.
  auto cr = co_await (asio::async_connect(impl->socket, endpoints, kTuple) || t.async_wait(kTuple));
  if (cr.index() == 1) co_return Fail(UaError(st::BadTimeout, "connecting to " + url + " timed out"));
  if (auto ec = std::get<0>(std::get<0>(cr))) co_return Fail(UaError(st::BadNotConnected, "connect " + url + ": " + ec.message()));
  boost::system::error_code ec;
  impl->socket.set_option(tcp::no_delay(true), ec);
  auto ep = impl->socket.remote_endpoint(ec);
  if (!ec) impl->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  impl->limits = own;
  // A provisional bound, so that Read can accept the ACK before anything is agreed. It equals the
  // receive size offered in the HEL below.
  impl->limits.receive_buffer = std::max(own.receive_buffer, kMinBuffer);
  // From here on the shared pointer owns the socket, so the early returns below close the
  // connection when it goes out of scope.
  auto conn = std::make_shared<Connection>(std::move(impl));
  Hello h;
  h.receive_buffer = std::max(own.receive_buffer, kMinBuffer);
  h.send_buffer = std::max(own.send_buffer, kMinBuffer);
  h.max_message = own.max_message;
  h.max_chunks = own.max_chunks;
  h.endpoint_url = url.substr(0, kMaxUrl);
  auto w = co_await conn->Write(EncodeHello(h), timeout);
  if (!w) co_return Fail(w.error());
  auto m = co_await conn->Read(timeout);
  if (!m) co_return Fail(m.error());
  // ERR is tested before the ACK is decoded; otherwise the server's own status would be lost
  // behind a complaint about the message type.
  if (m->starts_with("ERR")) co_return Fail(DecodeError(*m));
  auto a = DecodeAck(*m);
  if (!a) co_return Fail(a.error());
  auto l = NegotiateClient(h, *a, own);
  if (!l) co_return Fail(l.error());
  conn->impl_->limits = *l;
  co_return conn;
}

// Must run once on an accepted connection, before other traffic. If no message arrives it fails
// without an answer; a bad HEL is answered with ERR before the error is returned.
asio::awaitable<Result<Hello>> Connection::AcceptHello(const secure::Limits& own, Millis timeout) {
  impl_->limits.receive_buffer = kMinBuffer;  // a HEL is small
  auto m = co_await Read(timeout);
  if (!m) co_return Fail(m.error());
  auto h = DecodeHello(*m);
  if (!h) {
    // The result of sending ERR is ignored, since the handshake has failed anyway and the caller
    // needs the original error.
    co_await Write(EncodeError(st::BadTcpMessageTypeInvalid, "expected HEL"), timeout);
    co_return Fail(h.error());
  }
  auto n = NegotiateServer(*h, own);
  if (!n) {
    co_await Write(EncodeError(secure::StatusOf(n.error()), n.error().Message()), timeout);
    co_return Fail(n.error());
  }
  // Set before the ACK goes out, so the agreed bounds are in force by the time the client can
  // respond to it.
  impl_->limits = n->second;
  auto w = co_await Write(EncodeAck(n->first), timeout);
  if (!w) co_return Fail(w.error());
  co_return *h;
}

struct Listener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(); }

// Parses the address, then opens, configures, binds and listens, stopping at the first step that
// fails. The partly built acceptor is closed when impl is destroyed.
Result<std::unique_ptr<Listener>> Listener::Listen(asio::any_io_executor ex, const std::string& host, uint16_t port) {
  auto impl = std::make_unique<Impl>(ex);
  boost::system::error_code ec;
  // Accepts numeric addresses, not names, so localhost is mapped by hand below. An empty host
  // listens on all IPv4 interfaces.
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    if (host == "localhost") {
      addr = asio::ip::make_address("127.0.0.1");
    } else {
      return Fail("invalid listen address: " + host);
    }
  }
  tcp::endpoint ep(addr, port);
  // Also overwrites the parse error that localhost leaves in ec, so the chain below starts from
  // the result of open. The reuse option has to be set before bind to have an effect.
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  return std::make_unique<Listener>(std::move(impl));
}

// Waits without a deadline; closing the listener ends the wait with an error. The socket is
// created on conn_ex, so the connection's later work runs there and not on the listener's
// executor. No HEL has been read yet on the result.
asio::awaitable<Result<std::shared_ptr<Connection>>> Listener::Accept(asio::any_io_executor conn_ex) {
  auto impl = std::make_unique<Connection::Impl>(conn_ex);
  auto [ec] = co_await impl_->acceptor.async_accept(impl->socket, kTuple);
  if (ec) co_return Fail(UaError(st::BadCommunicationError, "accept: " + ec.message()));
  boost::system::error_code e2;
  impl->socket.set_option(tcp::no_delay(true), e2);
  auto ep = impl->socket.remote_endpoint(e2);
  if (!e2) impl->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  co_return std::make_shared<Connection>(std::move(impl));
}

// Asks the socket rather than remembering the requested port, so after listening on port 0 it
// gives the one the system chose. Returns 0 once the acceptor is closed.
uint16_t Listener::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Stops accepting, but connections already handed out own their sockets and stay open.
void Listener::Close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace corvane::opcua::transport
