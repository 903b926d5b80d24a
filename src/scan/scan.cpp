/*
 * Answers UDP datagrams with the text of a callback, whatever the datagram says. Start binds and
 * then serves in the calling thread, so it blocks until Close is called from elsewhere. Close only
 * sets closed_, which the loop tests between polls of at most 200 ms. The socket belongs to Start,
 * which closes it on its way out.
 */
#include "scan/scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"

namespace corvane::scan {
namespace {
const log::Log& Logger() {
  static const log::Log l = log::Module("scan");
  return l;
}
std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}
}  // namespace

// The backslash is escaped too, as \x5c, so a typed "\x0a" in the input cannot be mistaken for an
// escaped newline.
std::string Printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') out += static_cast<char>(c);
    else if (c >= 0x80) out += static_cast<char>(c);  // UTF-8 text stays readable
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

Responder::Responder(std::function<std::string()> sn, int port) : sn_(std::move(sn)), port_(port) {}
Responder::~Responder() { Close(); }

Result<> Responder::Start() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Wrap("listen udp port 9981 error", Error(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return Wrap("listen udp port 9981 error", Error(err));
  }
  // Asks the kernel for the real address: with port 0 it picks a free port, and BoundPort must
  // report that one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port_ = ntohs(addr.sin_port);
  fd_ = fd;
  // closed_ is never reset, so a Responder that has been closed cannot serve again.
  if (closed_) {  // closed while binding
    ::close(fd_.exchange(-1));
    return {};
  }
  Logger().Info("Local: <{}> \n", AddrText(addr));
  char buf[1024];
  while (!closed_) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    // 0 is a timeout and a negative value an error such as an interrupted call; both go back to
    // the test of closed_.
    if (n <= 0 || closed_) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // A datagram longer than 1024 bytes is cut to fit, which affects only the log line. An empty
    // one is answered too.
    ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (got < 0) {
      Logger().Info("error during read: {}", std::strerror(errno));
      continue;
    }
    Logger().Info("recv broadcast msg from <{}>: {}\n", AddrText(from), Printable(std::string_view(buf, got)));
    if (closed_) break;
    std::string sn = sn_ ? sn_() : std::string();
    if (::sendto(fd, sn.data(), sn.size(), 0, reinterpret_cast<sockaddr*>(&from), flen) < 0)
      Logger().Info("{}", std::strerror(errno));
  }
  int old = fd_.exchange(-1);
  if (old >= 0) ::close(old);
  return {};
}

void Responder::Close() { closed_ = true; }

}  // namespace corvane::scan
