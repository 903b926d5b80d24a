/*
 * Borrows a connection from the connector by ID and forwards reads and writes to it; a non-null
 * conn_ is the whole connected state, which Link's public methods check before a Do method
 * dereferences it.
 */
#include "net/dtu.h"

namespace corvane::net {

std::shared_ptr<DtuLink> DtuLink::Create(std::string id, std::shared_ptr<DTUConnector> server, bool refresh) {
  return std::make_shared<DtuLink>(std::move(id), std::move(server), refresh);
}

DtuLink::DtuLink(std::string id, std::shared_ptr<DTUConnector> server, bool refresh)
    : id_(std::move(id)), server_(std::move(server)), refresh_(refresh) {}

// The connection belongs to the DTU server: a link that goes away simply forgets it.
DtuLink::~DtuLink() = default;

std::shared_ptr<Conn> DtuLink::Held() const {
  Lock lk(mu_);
  return conn_;
}

// With refresh_ set, the connector's current answer replaces a held connection. If it has none,
// the held one is dropped too, so the link then reads as not connected.
Result<> DtuLink::DoConnect() {
  if (!server_) return Fail(Error(std::string(kDtuServerNil)));
  if (!refresh_ && conn_) return {};
  auto conn = server_->GetConn(id_);
  if (!conn) {
    conn_.reset();
    return Fail(Error(std::string(kDtuNotConnected)).WithCode(std::string(kCodeDtuNotConnected)));
  }
  conn_ = std::move(conn);
  return {};
}

Result<> DtuLink::DoClose() {
  if (!conn_) return {};
  // Moved to a local first, so the link already holds nothing when the server's Close runs.
  auto conn = std::move(conn_);
  conn_.reset();
  if (server_) server_->Close(id_, conn);
  return {};
}

bool DtuLink::DoIsConnected() const { return conn_ != nullptr; }

Result<size_t> DtuLink::DoReadSome(std::span<uint8_t> buf, Deadline d) { return conn_->ReadSome(buf, d); }

IoFailure DtuLink::DoTryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) { return conn_->TryReadSome(buf, d, n); }

Result<> DtuLink::DoWrite(std::span<const uint8_t> data, Deadline d) { return conn_->Write(data, d); }

}  // namespace corvane::net
