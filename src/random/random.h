// Identifiers and random text. All randomness comes from OpenSSL's RAND_bytes; a failure of
// the random source is fatal.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::random {

// Fills buf with n cryptographically random bytes.
void FillRandom(void* buf, std::size_t n);

// A random (version 4) UUID as 32 lowercase hex digits, no hyphens.
std::string UUID();
// The same kind of UUID in its 36-character form "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string UUIDHyphenated();

// A globally unique 20-character ID that sorts by creation time (xid format): 4 bytes of Unix
// seconds (big-endian), 3 bytes of machine ID, 2 bytes of process ID, 3 bytes of a counter that
// starts at a random value; written in base32 "0123456789abcdefghijklmnopqrstuv".
std::string XID();
// XID() with the given creation time in place of the clock.
std::string XIDAt(std::chrono::system_clock::time_point t);
// The 20-character text of 12 raw ID bytes.
std::string EncodeXID(const std::array<uint8_t, 12>& id);

// n random bytes as 2n lowercase hex characters, high half of each byte first.
std::string RandString(std::size_t n);
// n characters drawn uniformly from A-Z, a-z and 0-9 (signing keys, captcha IDs).
std::string Alphanumeric(std::size_t n);

}  // namespace corvane::random
