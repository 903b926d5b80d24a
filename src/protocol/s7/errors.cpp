// Error codes, their texts, the CPU error mapping and the header exception messages.
#include <fmt/format.h>

#include "protocol/s7/s7.h"
#include "util/value.h"

namespace corvane::protocol::s7 {

// Bytes one element takes in a buffer; a bit takes a whole byte. 0 marks an unknown word length
// and has to be caught by the caller, as Normalise does, because perRequest later divides by the
// size.
int DataSizeByte(int word_length) {
  switch (word_length) {
    case S7WLBit:
    case S7WLByte:
    case S7WLChar: return 1;
    case S7WLWord:
    case S7WLInt:
    case S7WLCounter:
    case S7WLTimer: return 2;
    case S7WLDWord:
    case S7WLDInt:
    case S7WLReal: return 4;
    default: return 0;
  }
}

// Small numbers, 10065 and -5 stand for connection failures; the multiples of 0x10000 and 0x100000
// stand for protocol, client and CPU failures. ItemError and CpuError return these numbers as
// literals and CommError stores them in the error, so a number changed here must change there too.
std::string ErrorText(int64_t code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "SYS : Error creating the Socket";
    case 2: return "TCP : Connection Timeout";
    case 3: return "TCP : Connection Error";
    case 4: return "TCP : Data receive Timeout";
    case 6: return "TCP : Data send Timeout";
    case 7: return "TCP : Error sending Data";
    case 8: return "TCP : Connection reset by the Peer";
    case 9: return "CLI : Client not connected";
    case 10065: return "TCP : Unreachable host";
    case -5: return "TCP : Error receiving Data";
    case 0x10000: return "ISO : Connection Error";
    case 0x30000: return "ISO : Invalid PDU received";
    case 0x40000: return "ISO : Invalid Buffer passed to Send/Receive";
    case 0x100000: return "CLI : Error in PDU negotiation";
    case 0x200000: return "CLI : invalid param(s) supplied";
    case 0x300000: return "CLI : Job pending";
    case 0x400000: return "CLI : too may items (>20) in multi read/write";
    case 0x500000: return "CLI : invalid WordLength";
    case 0x600000: return "CLI : Partial data written";
    case 0x700000: return "CPU : total data exceeds the PDU size";
    case 0x800000: return "CLI : invalid CPU answer";
    case 0x900000: return "CPU : Address out of range";
    case 0xA00000: return "CPU : Invalid Transport size";
    case 0xB00000: return "CPU : Data size mismatch";
    case 0xC00000: return "CPU : Item not available";
    case 0xD00000: return "CPU : Invalid value supplied";
    case 0xE00000: return "CPU : Cannot start PLC";
    case 0xF00000: return "CPU : PLC already RUN";
    case 0x1000000: return "CPU : Cannot stop PLC";
    case 0x1100000: return "CPU : Cannot copy RAM to ROM";
    case 0x1200000: return "CPU : Cannot compress";
    case 0x1300000: return "CPU : PLC already STOP";
    case 0x1400000: return "CPU : Function not available";
    case 0x1500000: return "CPU : Upload sequence failed";
    case 0x1600000: return "CLI : Invalid data size received";
    case 0x1700000: return "CLI : Invalid block type";
    case 0x1800000: return "CLI : Invalid block number";
    case 0x1900000: return "CLI : Invalid block size";
    case 0x1D00000: return "CPU : Function not authorized for current protection level";
    case 0x1E00000: return "CPU : Invalid password";
    case 0x1F00000: return "CPU : No password to set or clear";
    case 0x2000000: return "CLI : Job Timeout";
    case 0x2100000: return "CLI : Partial data read";
    case 0x2200000: return "CLI : The buffer supplied is too small to accomplish the operation";
    case 0x2300000: return "CLI : function refused by CPU (Unknown error)";
    case 0x2400000: return "CLI : Cannot perform (destroying)";
    case 0x2500000: return "CLI : Invalid Param Number";
    case 0x2600000: return "CLI : Cannot change this param now";
    case 0x2700000: return "CLI : Function not implemented";
    // The number is printed in decimal: 5 gives "CLI : Unknown error (5)", and 0x1A00000 would
    // show as 27262976.
    default: return fmt::format("CLI : Unknown error ({})", code);
  }
}

// Carries the code in two forms: as text for people and as the argument "code" for programs.
// AsCommError needs both kCommErrorCode and that argument to get the number back, so the two
// functions must change together.
Error CommError(int64_t code) {
  Error e(ErrorText(code));
  e.WithCode(std::string(kCommErrorCode));
  e.WithArgs(Value(ValueMap{{"code", Value(code)}}));
  return e;
}

// Goes from the outermost error down through its causes and returns the first code it finds, so a
// CommError(0x700000) wrapped in another error still gives 7340032.
std::optional<int64_t> AsCommError(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->Cause()) {
    // A link of another kind or without arguments is passed over and the search goes on; the same
    // happens when "code" is absent or does not convert to an integer.
    if (c->Code() != kCommErrorCode || !c->Args()) continue;
    if (const Value* v = c->Args()->Find("code"))
      if (auto n = v->ToInt64()) return *n;
  }
  return std::nullopt;
}

// Translates a 16-bit CPU code into the numbers ErrorText knows. 0x0005 to 0x0007 and 0x000A give
// the same results as in ItemError. Different inputs can share a result, as 0xD209 and 0x000A do
// with 0xC00000, so the CPU's own code can't be recovered from it.
int64_t CpuError(uint16_t code) {
  switch (code) {
    case 0x0000: return 0;
    case 0x0005: return 0x900000;
    case 0x0006: return 0xA00000;
    case 0x0007: return 0xB00000;
    case 0x000A: return 0xC00000;
    case 0x8104: return 0x1400000;
    // ExceptionMessage lists some of these codes in decimal: 0x8500 is 34048 there, 0xD241 is
    // 53825 and 0xDC01 is 56321.
    case 0x8500: return 0x700000;
    case 0xD209: return 0xC00000;
    case 0xD241: return 0x1D00000;
    case 0xD602: return 0x1E00000;
    case 0xD604:
    case 0xD605: return 0x1F00000;
    case 0xDC01: return 0xD00000;
    // A code without a case is reported as an unknown refusal, and its number is lost; a caller
    // that wants to show it must keep it.
    default: return 0x2300000;
  }
}

namespace {

// code is High * 256 + Low of an S7Error, so the labels are those two bytes written in decimal:
// 33029 is 0x8105, from High 0x81 and Low 0x05. Labels below 256 belong to a High of 0.
std::string ExceptionMessage(int code) {
  switch (code) {
    case 1: return "No data from I/O module";
    case 3: return "object access not allowed: occurs when access to timer and counter data type is set to signed integer and not BCD";
    // Several codes can share one text, so the text does not identify the code; the bytes that
    // ToError stores do.
    case 4:
    case 33028: return "Not context";
    case 5: return "the desired address is beyond limit for this PLC";
    case 6: return "the CPU does not support reading a bit block of length<>1";
    case 7: return "Write data size error";
    case 10: return "the desired item is not available in the PLC";
    case 257:
    case 16386: return "communication link not available";
    case 266: return "negative acknowledge / time out error";
    case 268: return "data does not exist or is locked";
    case 512: return "unknown error";
    case 513: return "wrong interface specified";
    case 514: return "too many interfaces";
    case 515: return "interface already initialized";
    case 516: return "interface already initialized with another connection";
    case 517: return "interface not initialized; this may be due to an invalid MPI address (local or remote ID) or the PLC is not communicating on the MPI network";
    case 518: return "can\u2019t set handle";
    case 519: return "data segment isn\u2019t locked";
    case 521: return "data field incorrect";
    case 770: return "block size is too small";
    case 771: return "block boundary exceeded";
    case 787: return "wrong MPI baud rate selected";
    case 788: return "highest MPI address is wrong";
    case 789: return "address already exists";
    case 794: return "not connected to MPI network";
    case 795: return "-";
    case 800:
    case 897:
    case 33025: return "hardware error";
    case 16385: return "communication link unknown";
    case 16387: return "MPI communication in progress";
    case 16388: return "MPI connection down; this may be due to an invalid MPI address (local or remote ID) or the PLC is not communicating on the MPI network";
    case 32768: return "interface Is busy";
    case 32769: return "not permitted in this mode";
    case 33027: return "access to object not permitted";
    case 33029: return "address invalid. This may be due to a memory address that is not valid for the PLC";
    case 33030: return "data type not supported";
    case 33031: return "data type not consistent";
    case 33034: return "object doesn\u2019t exist. This may be due to a data block that doesn\u2019t exist in the PLC";
    case 33537: return "not enough memory on CPU";
    case 33794: return "maybe CPU already in RUN or already in STOP";
    case 33796: return "serious error";
    case 34048: return "wrong PDU (response data) size";
    case 34562: return "Not address";
    case 53250: return "Step7: variant of command is illegal.";
    case 53252: return "Step7: status for this command is illegal.";
    case 53409: return "Step7: function is not allowed in the current protection level.";
    case 53761: return "syntax error: block name";
    case 53762: return "syntax error: function parameter";
    case 53763: return "syntax error: block type";
    case 53764: return "no linked data block in CPU";
    case 53765:
    case 53766: return "object already exists";
    case 53767: return "data block in EPROM";
    case 53769: return "block doesn\u2019t exist";
    case 53774: return "no block available";
    case 53776: return "block number too large";
    case 53824: return "coordination rules were violated";
    case 53825: return "protection level too low";
    case 53826: return "protection violation while processing F-blocks; F-blocks can only be processed after password input";
    case 54273: return "invalid SSL ID";
    case 54274: return "invalid SSL index";
    case 54278: return "information doesn\u2019t exist";
    case 54281: return "diagnosis: DP Error";
    case 55298: return "this job does not exist";
    case 56321: return "maybe invalid BCD code or Invalid time format";
    case 61185: return "wrong ID2, cyclic job handle";
    case 65487: return "API function called with an invalid parameter";
    case 65535: return "timeout, check RS232 interface";
    // 0 has no label either, so S7Error{0, 0} reads "UNKNOWN ERROR: 0".
    default: return fmt::format("UNKNOWN ERROR: {}", code);
  }
}

}  // namespace

// High is the upper byte: 0xD2 and 0x09 give 210 * 256 + 9 = 53769, the message for a block that
// doesn't exist. Swapping the two would pick another message. The largest result is 255 * 256 +
// 255 = 65535.
std::string S7Error::Text() const { return fmt::format("S7: exception ({})'", ExceptionMessage(High * 256 + Low)); }

// Keeps both bytes beside the text, since the message of a listed code does not show its number.
// AsS7Error looks for the same names "high" and "low" and for kS7ErrorCode, so a rename here must
// be made there as well.
Error S7Error::ToError() const {
  Error e(Text());
  e.WithCode(std::string(kS7ErrorCode));
  e.WithArgs(Value(ValueMap{{"high", Value(uint64_t{High})}, {"low", Value(uint64_t{Low})}}));
  return e;
}

// Undoes ToError, also when the error is wrapped in others: causes are tried from the outside in,
// and the first one with both bytes wins. An error made from {0xD2, 0x09} gives High 0xD2 and Low
// 0x09 again.
std::optional<S7Error> AsS7Error(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->Cause()) {
    if (c->Code() != kS7ErrorCode || !c->Args()) continue;
    const Value* h = c->Args()->Find("high");
    const Value* l = c->Args()->Find("low");
    // One byte alone does not make a code, so the search moves on to the next cause.
    if (!h || !l) continue;
    // A value that does not convert to an unsigned integer becomes 0 and still counts as a match,
    // whereas AsCommError searches on in that case. The casts keep the low 8 bits, so 0x1D2 would
    // come back as 0xD2.
    return S7Error{static_cast<uint8_t>(h->ToUint64().value_or(0)), static_cast<uint8_t>(l->ToUint64().value_or(0))};
  }
  return std::nullopt;
}

}  // namespace corvane::protocol::s7
