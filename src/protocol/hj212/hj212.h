// HJ 212-2017, platform side: data loggers connect to a TCP `Server`; each connection is a session
// that reads packets line by line, checks their CRC, decodes them, acknowledges them when asked,
// answers a time request (CN 1013) with the gateway's clock (CN 1012) and hands data uploads
// (CN 2011, 2021) to a `ClientHandler`.
//
// Packet: "##", the data segment's byte length ("%04d"), the data segment
// "QN=..;ST=..;CN=..;PW=..;MN=..;Flag=..;CP=&&..&&", its CRC ("%04X") and CR LF.
//
// The codec functions are pure. The server runs every session of one listener on a private
// io_context in the task that calls Serve: sessions never block one another's reading, a time
// reply waits for its answers beside the reading, and Stop closes the listener and every session.
// Sessions are capped; each has an idle close and deadlines on its writes.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::protocol::hj212 {

struct CommandPair {
  std::string Name;
  std::string Value;
  friend bool operator==(const CommandPair&, const CommandPair&) = default;
};

// The CP text: groups separated by ";", pairs of a group by ",", each pair "name=value".
class CommandPairs {
 public:
  using Group = std::vector<CommandPair>;
  std::vector<Group> Groups;

  // Appends the groups of a CP text (without its "&&" marks). Every pair needs exactly one "=",
  // else "invalid CP segment" and nothing is appended.
  Result<> Decode(std::string_view text);
  // All groups flattened; a name given twice keeps its last value.
  std::map<std::string, std::string> ToMap() const;
  // The CP text with its "&&" marks ("&&&&" when empty).
  std::string toString() const;
  bool empty() const { return Groups.empty(); }

  friend bool operator==(const CommandPairs&, const CommandPairs&) = default;
};

// One packet. PNUM and PNO are read, never written.
struct ProtocolDataUnit {
  std::string QN;  // request number: ties a reply to its request
  std::string ST;  // system code
  std::string CN;  // command code
  std::string PW;  // access password: masked in every trace
  std::string MN;  // the data logger's identifier
  int64_t Flag = 0;  // bit 0: an acknowledgement or answer is wanted
  std::string PNUM;
  std::string PNO;
  CommandPairs CP;
};

// Calls fn(index, item) over the list in order and collects the results; the first error ends
// it with an empty result.
template <class T, class F>
auto Mapx(const std::vector<T>& list, F&& fn)
    -> Result<std::vector<typename std::invoke_result_t<F, size_t, const T&>::value_type>> {
  using R = typename std::invoke_result_t<F, size_t, const T&>::value_type;
  std::vector<R> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto r = fn(i, list[i]);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}
// Mapx with a function of the item alone that cannot fail.
template <class T, class F>
auto Map(const std::vector<T>& list, F&& fn) -> std::vector<std::invoke_result_t<F, const T&>> {
  using R = std::invoke_result_t<F, const T&>;
  auto r = Mapx(list, [&](size_t, const T& item) -> Result<R> { return fn(item); });
  return std::move(*r);
}

// The HJ 212 CRC of a data segment (register 0xFFFF, polynomial 0xA001, the character folded
// into the register's low byte after a shift by 8), over its characters: UTF-8 code points, low
// 16 bits (for ASCII packets, the bytes).
uint16_t crcCheckout(std::string_view data);
// The line less its first six characters (header and length, not checked) must end in the
// uppercase "%04X" CRC of what lies between them.
Result<> verify(std::string_view line);
// Decodes a line that passed verify: its data segment is the line less its first six and last
// four characters. Fields before ";CP=&&" may come in any order.
Result<ProtocolDataUnit> decode(std::string_view line);
// The packet of the seven fields QN, ST, CN, PW, MN, Flag, CP with its CRC and CR LF.
std::string encode(const ProtocolDataUnit& p);
// The text with the value of every "PW=" replaced by "******" (traces show no password).
std::string MaskPassword(std::string_view text);

// The receiver of data uploads. Called from the server's task, one packet at a time per
// session; it must not block for long.
class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  virtual void OnDataUpload(const ProtocolDataUnit& packet) = 0;
};

// Receives the log lines of a server and its sessions ("recv %s", "send %s", ...).
using LineLogger = std::function<void(std::string_view line)>;

struct SessionOptions {
  // The answer of a request is awaited in Retry + 1 attempts, each ending in a resend when
  // nothing came; each waits Timeout, as does the execution result after them.
  int Retry = 3;
  std::chrono::milliseconds Timeout{10'000};
  // A session without a received line for this long is closed; 0 or less: never.
  std::chrono::milliseconds IdleTimeout{60'000};
  // "2017" sends Flag 4 in acknowledgements and 5 in requests, else 0 and 1.
  std::string Version;
  // Requests of one session waiting for their answers at once (time replies beyond it fail).
  size_t MaxPending = 8;
};

struct ServerOptions {
  LineLogger Logger;  // empty: no log lines
  // Asked before a line is formatted; empty: always.
  std::function<bool()> Tracing;
  SessionOptions Session;
  // Open sessions at most; a connection beyond it is closed at once.
  size_t MaxSessions = 64;
};

class Server {
 public:
  // Listens on "ip:port" at once (empty ip: every local interface; port 0 picks one). A listen
  // error is returned. The handler may be null; when set it must outlive Serve.
  static Result<std::shared_ptr<Server>> NewServer(std::string_view ip, int port, ClientHandler* handler,
                                                   ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves sessions in the calling task until Stop; returns no error once stopped.
  Result<> Serve();
  // Closes the listener and every open session; Serve then returns. Safe from any task, also
  // before Serve (which then returns at once).
  void Stop();
  bool Running() const;

  const std::string& IP() const;
  int Port() const;  // the bound port
  size_t Sessions() const;

  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::protocol::hj212
