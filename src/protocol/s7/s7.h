// S7 communication client over ISO-on-TCP (RFC 1006, port 102): the packager/transporter split,
// the client with its area reads and writes (data blocks, merkers, inputs, outputs, timers,
// counters, split by the negotiated PDU length) and the further services (block information,
// whole-block access, PLC start/stop and state, clock, block lists, multi-item access, session
// password, SZL records, text-addressed reads), the error codes and their texts.
// The link with its connection and PDU negotiation is transport.h; date and time accessors are
// helper.h. Nothing here knows gateway types.
//
// Concurrency: one exchange at a time per handler (its link's lock). A client is used by one
// task at a time: its PDU reference counter is not locked.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace corvane::protocol::s7 {

using Bytes = std::vector<uint8_t>;

// Area codes.
inline constexpr int S7AreaPE = 0x81;  // inputs
inline constexpr int S7AreaPA = 0x82;  // outputs
inline constexpr int S7AreaMK = 0x83;  // merkers
inline constexpr int S7AreaDB = 0x84;  // data blocks
inline constexpr int S7AreaCT = 0x1C;  // counters
inline constexpr int S7AreaTM = 0x1D;  // timers

// Word lengths (transport sizes of an request item).
inline constexpr int S7WLBit = 1;
inline constexpr int S7WLByte = 2;
inline constexpr int S7WLChar = 3;
inline constexpr int S7WLWord = 4;
inline constexpr int S7WLInt = 5;
inline constexpr int S7WLDWord = 6;
inline constexpr int S7WLDInt = 7;
inline constexpr int S7WLReal = 8;
inline constexpr int S7WLCounter = 28;
inline constexpr int S7WLTimer = 29;
// Bytes of one element: 1 for bit, byte, char; 2 for word, int, counter, timer; 4 for dword,
// dint, real; 0 (invalid) otherwise.
int DataSizeByte(int word_length);

// Block types.
inline constexpr uint8_t BlockOB = 0x38;
inline constexpr uint8_t BlockDB = 0x41;
inline constexpr uint8_t BlockSDB = 0x42;
inline constexpr uint8_t BlockFC = 0x43;
inline constexpr uint8_t BlockSFC = 0x44;
inline constexpr uint8_t BlockFB = 0x45;
inline constexpr uint8_t BlockSFB = 0x46;

// PLC run states of PLCGetStatus.
inline constexpr int S7CpuStatusUnknown = 0x00;
inline constexpr int S7CpuStatusStop = 0x04;
inline constexpr int S7CpuStatusRun = 0x08;

// ---- errors ----------------------------------------------------------------------------------

// The text of a communication error code ("CLI : Unknown error (%v)" for codes not listed).
std::string ErrorText(int64_t code);
// A CommError: an Error whose text is ErrorText(code); AsCommError gets the code back (also
// through wrapping).
inline constexpr std::string_view kCommErrorCode = "s7.comm";
Error CommError(int64_t code);
std::optional<int64_t> AsCommError(const Error& e);
// The CPU error mapping: a 16-bit error code of a reply (class × 256 + code) to a CommError code;
// 0 means no error.
int64_t CpuError(uint16_t code);

// An exception reported in the TPKT/S7 header: error class and code.
struct S7Error {
  uint8_t High = 0;
  uint8_t Low = 0;
  // "S7: exception (%s)'" around the message of High × 256 + Low.
  std::string Text() const;
  Error ToError() const;
};
inline constexpr std::string_view kS7ErrorCode = "s7.exception";
std::optional<S7Error> AsS7Error(const Error& e);

// ---- records of the further services ---------------------------------------------------------

struct S7BlockInfo {
  int BlkType = 0, BlkNumber = 0, BlkLang = 0, BlkFlags = 0, MC7Size = 0, LoadSize = 0, LocalData = 0,
      SBBLength = 0, CheckSum = 0, Version = 0;
  std::string CodeDate, IntfDate, Author, Family, Header;
};

struct S7CpuInfo {
  std::string ModuleTypeName, SerialNumber, ASName, Copyright, ModuleName;
};

struct S7CpInfo {
  int MaxPduLength = 0, MaxConnections = 0, MaxMpiRate = 0, MaxBusRate = 0;
};

struct S7OrderCode {
  std::string Code;
  uint8_t V1 = 0, V2 = 0, V3 = 0;
};

struct S7Protection {
  unsigned schSchal = 0, schPar = 0, schRel = 0, bartSch = 0, anlSch = 0;
};

struct S7BlocksList {
  std::vector<int> OBList, FBList, FCList, SFBList, SFCList, DBList, SDBList;
};

// One item of a multi-item read or write. A read copies at most Data.size() bytes into Data;
// a write sends the item's bytes from Data. Error is empty on success.
struct S7DataItem {
  int Area = 0, WordLen = 0, DBNumber = 0, Start = 0, Amount = 0;
  Bytes Data;
  std::string Error;
};

// Items of one multi-item request at most.
inline constexpr size_t kMaxMultiItems = 20;

// ---- packager, transporter, handler ----------------------------------------------------------

class Packager {
 public:
  virtual ~Packager() = default;
  virtual Result<> Verify(std::span<const uint8_t> request, std::span<const uint8_t> reply) = 0;
};

// One Send is one complete request/reply exchange; the reply is one whole TPKT frame.
class Transporter {
 public:
  virtual ~Transporter() = default;
  virtual Result<Bytes> Send(std::span<const uint8_t> request) = 0;
};

class ClientHandler : public Packager, public Transporter {
 public:
  // The PDU length the PLC granted (0 before the negotiation).
  virtual int PDULength() const = 0;
};

// ---- the client ------------------------------------------------------------------------------

// Area operations: start and size in bytes for DB, MB, EB, AB; timers and counters count
// elements and carry one byte per element in the buffer (the first byte of each element).
// The buffer must hold the size.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<> AGReadAB(int start, int size, std::span<uint8_t> buffer) = 0;
  virtual Result<> AGReadCT(int start, int amount, std::span<uint8_t> buffer) = 0;
  virtual Result<> AGReadDB(int db_number, int start, int size, std::span<uint8_t> buffer) = 0;
  virtual Result<> AGReadEB(int start, int size, std::span<uint8_t> buffer) = 0;
  virtual Result<> AGReadMB(int start, int size, std::span<uint8_t> buffer) = 0;
  // At most 20 items; per-item failures land in each item's Error.
  virtual Result<> AGReadMulti(std::span<S7DataItem> items) = 0;
  virtual Result<> AGReadTM(int start, int amount, std::span<uint8_t> buffer) = 0;
  virtual Result<> AGWriteAB(int start, int size, std::span<const uint8_t> buffer) = 0;
  virtual Result<> AGWriteCT(int start, int amount, std::span<const uint8_t> buffer) = 0;
  virtual Result<> AGWriteDB(int db_number, int start, int size, std::span<const uint8_t> buffer) = 0;
  virtual Result<> AGWriteEB(int start, int size, std::span<const uint8_t> buffer) = 0;
  virtual Result<> AGWriteMB(int start, int size, std::span<const uint8_t> buffer) = 0;
  // At most 20 items; counter items are refused.
  virtual Result<> AGWriteMulti(std::span<S7DataItem> items) = 0;
  virtual Result<> AGWriteTM(int start, int amount, std::span<const uint8_t> buffer) = 0;
  virtual Result<> ClearSessionPassword() = 0;
  virtual Result<> DBFill(int db_number, uint8_t value) = 0;
  // Reads the whole data block (its MC7 size) into the buffer; size is not used.
  virtual Result<> DBGet(int db_number, std::span<uint8_t> buffer, int size) = 0;
  virtual Result<S7BlockInfo> GetAgBlockInfo(int block_type, int block_number) = 0;
  virtual Result<S7CpInfo> GetCPInfo() = 0;
  virtual Result<S7CpuInfo> GetCPUInfo() = 0;
  virtual Result<S7OrderCode> GetOrderCode() = 0;
  virtual Result<S7Protection> GetProtection() = 0;
  // The names are swapped on purpose (as the interface has always had them):
  // PGClockRead sets the PLC clock, PGClockWrite reads it.
  virtual Result<> PGClockRead(const Time& t) = 0;
  virtual Result<Time> PGClockWrite() = 0;
  virtual Result<S7BlocksList> PGListBlocks() = 0;
  virtual Result<> PLCColdStart() = 0;
  // S7CpuStatusUnknown, S7CpuStatusStop or S7CpuStatusRun.
  virtual Result<int> PLCGetStatus() = 0;
  virtual Result<> PLCHotStart() = 0;
  virtual Result<> PLCStop() = 0;
  // A read addressed by S7 text ("DB1.DBW10", "DB1.DBX0.3", "DB1.DBB4", "DB1.DBD8", "T3", "C5"):
  // the value for DB addresses, none for timers and counters (read into the buffer) and for the
  // areas not implemented ("M…", "I…", "A…", "E…", "Z…", "0…").
  virtual Result<std::optional<uint64_t>> Read(std::string_view variable, std::span<uint8_t> buffer) = 0;
  virtual Result<> SetSessionPassword(std::string_view password) = 0;
};

// A client over one handler, used as packager and transporter; its PDU reference counter starts
// at 0. The caller keeps, connects and closes the handler.
std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler);

// Frame builders and reply readers of the services, exposed for byte-level tests.
// The 8 encoded session-password bytes.
std::array<uint8_t, 8> EncodePassword(std::string_view password);
// "dd.mm.yyyy" of a day count since 1984-01-01.
std::string SiemensTimestamp(int64_t days);

}  // namespace corvane::protocol::s7
