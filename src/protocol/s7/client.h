// The client behind NewClient (internal to this folder): area access in client.cpp, the further
// services in services.cpp.
#pragma once
#include <memory>

#include "protocol/s7/s7.h"

namespace corvane::protocol::s7 {

// Keeps the handler and the running request reference. The single-area methods go through readArea
// or writeArea, which call send once per part. nextIndex changes sendIndex_ without a lock, so
// calls on one object must not overlap.
class client final : public Client {
 public:
  explicit client(std::shared_ptr<ClientHandler> handler) : handler_(std::move(handler)) {}

  Result<> AGReadAB(int start, int size, std::span<uint8_t> buffer) override;
  // amount counts counters, and buffer holds one byte for each although two travel on the wire.
  // AGReadTM, AGWriteCT and AGWriteTM use the same layout.
  Result<> AGReadCT(int start, int amount, std::span<uint8_t> buffer) override;
  Result<> AGReadDB(int db_number, int start, int size, std::span<uint8_t> buffer) override;
  Result<> AGReadEB(int start, int size, std::span<uint8_t> buffer) override;
  Result<> AGReadMB(int start, int size, std::span<uint8_t> buffer) override;
  Result<> AGReadMulti(std::span<S7DataItem> items) override;
  Result<> AGReadTM(int start, int amount, std::span<uint8_t> buffer) override;
  Result<> AGWriteAB(int start, int size, std::span<const uint8_t> buffer) override;
  Result<> AGWriteCT(int start, int amount, std::span<const uint8_t> buffer) override;
  Result<> AGWriteDB(int db_number, int start, int size, std::span<const uint8_t> buffer) override;
  Result<> AGWriteEB(int start, int size, std::span<const uint8_t> buffer) override;
  Result<> AGWriteMB(int start, int size, std::span<const uint8_t> buffer) override;
  Result<> AGWriteMulti(std::span<S7DataItem> items) override;
  Result<> AGWriteTM(int start, int amount, std::span<const uint8_t> buffer) override;
  Result<> ClearSessionPassword() override;
  Result<> DBFill(int db_number, uint8_t value) override;
  Result<> DBGet(int db_number, std::span<uint8_t> buffer, int size) override;
  Result<S7BlockInfo> GetAgBlockInfo(int block_type, int block_number) override;
  Result<S7CpInfo> GetCPInfo() override;
  Result<S7CpuInfo> GetCPUInfo() override;
  Result<S7OrderCode> GetOrderCode() override;
  Result<S7Protection> GetProtection() override;
  Result<> PGClockRead(const Time& t) override;
  Result<Time> PGClockWrite() override;
  Result<S7BlocksList> PGListBlocks() override;
  Result<> PLCColdStart() override;
  Result<int> PLCGetStatus() override;
  Result<> PLCHotStart() override;
  Result<> PLCStop() override;
  Result<std::optional<uint64_t>> Read(std::string_view variable, std::span<uint8_t> buffer) override;
  Result<> SetSessionPassword(std::string_view password) override;

  // One exchange: the reply frame, or the header exception it reports.
  Result<Bytes> send(std::span<const uint8_t> request);
  // start is in bits for S7WLBit, in elements for timers and counters and in bytes otherwise.
  // amount counts elements of word_len, so 3 of S7WLDWord need a buffer of 12 bytes.
  Result<> readArea(int area, int db_number, int start, int amount, int word_len, std::span<uint8_t> buffer);
  // Stops at the first part that fails, so an error does not mean that nothing was written.
  Result<> writeArea(int area, int db_number, int start, int amount, int word_len, std::span<const uint8_t> buffer);

 private:
  Result<Bytes> readSzl(uint16_t id, uint16_t index);
  Result<std::vector<int>> pgBlockList(uint8_t block_type);
  Result<> verifySecurityResponse(const Bytes& reply);
  uint16_t nextIndex();
  // Elements per request for the PDU bytes that are not data.
  int perRequest(int overhead, int size) const;
  bool exceedsPdu(size_t request_size) const;

  // send and perRequest dereference it without a test, so it must not be null.
  std::shared_ptr<ClientHandler> handler_;
  // The reference used last; 0 means none yet, since nextIndex starts at 1.
  uint16_t sendIndex_ = 0;
};

}  // namespace corvane::protocol::s7
