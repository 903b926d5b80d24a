// DTU links: exchanges over a connection that a DTU modem opened towards the gateway and that
// the DTU server lists under the modem's ID. The link borrows the connection; giving it up hands
// it back to the server (DTUConnector::Close), which closes it.
#pragma once
#include <memory>
#include <string>

#include "net/link.h"

namespace corvane::net {

inline constexpr std::string_view kDtuNotConnected = "dtu not connected";
inline constexpr std::string_view kCodeDtuNotConnected = "net.dtu_not_connected";  // no modem under the ID
inline constexpr std::string_view kDtuServerNil = "dtu server is nil";

class DtuLink : public Link {
 public:
  // refresh: every Connect asks the server again, so a modem that reconnected is picked up;
  // otherwise a connection is taken only when none is held.
  static std::shared_ptr<DtuLink> Create(std::string id, std::shared_ptr<DTUConnector> server, bool refresh);
  DtuLink(std::string id, std::shared_ptr<DTUConnector> server, bool refresh);
  ~DtuLink() override;

  const std::string& ID() const { return id_; }
  // The connection held now, or nullptr.
  std::shared_ptr<Conn> Held() const;

 protected:
  Result<> DoConnect() override;
  Result<> DoClose() override;  // hands the connection to the server's Close and forgets it
  bool DoIsConnected() const override;
  Result<size_t> DoReadSome(std::span<uint8_t> buf, Deadline d) override;
  IoFailure DoTryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) override;
  Result<> DoWrite(std::span<const uint8_t> data, Deadline d) override;

 private:
  std::string id_;
  std::shared_ptr<DTUConnector> server_;
  bool refresh_;
  std::shared_ptr<Conn> conn_;
};

}  // namespace corvane::net
