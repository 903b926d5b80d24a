// An immutable text in one word, for the many rarely changed texts that every running point
// keeps (its configuration row): texts of up to 6 bytes live in the word itself, longer ones in
// a reference-counted block that copies share. A Pool lets a loader give equal texts (device IDs,
// types, units, access modes) one block.
//
// It reads like a const std::string (converts to std::string_view and std::string, compares,
// formats, has the usual search members) and is assigned from any text.
#pragma once
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace corvane {

// The word w_ alone tells three forms apart: 0 is empty, an odd value is inline text, any other
// value points to a Block. An object in the block form owns one reference, taken in Set or Retain
// and given back in Release. Characters do not change after Set, so copies in several threads can
// read one block; a single object still needs outside locking if one thread assigns it while
// another reads it.
class SharedText {
 public:
  using size_type = size_t;
  static constexpr size_t npos = std::string_view::npos;
  // The tag byte and a closing NUL leave six bytes of an 8-byte word for text.
  static constexpr size_t kInline = 6;

  SharedText() noexcept = default;
  SharedText(std::string_view s) { Set(s); }  // NOLINT: assigned from texts like a string
  SharedText(const std::string& s) { Set(s); }  // NOLINT
  SharedText(const char* s) { Set(s); }         // NOLINT
  SharedText(const SharedText& o) noexcept : w_(o.w_) { Retain(); }
  // Takes over the source's reference without touching the count; the source becomes empty and has
  // nothing left to release.
  SharedText(SharedText&& o) noexcept : w_(std::exchange(o.w_, 0)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    // Without this check a self-assignment would release the block and zero w_ before copying it.
    // A different object sharing the block is no problem, as its own reference keeps the block
    // alive.
    if (this != &o) {
      Release();
      w_ = o.w_;
      Retain();
    }
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) {
      Release();
      w_ = std::exchange(o.w_, 0);
    }
    return *this;
  }
  // The new text is built before the old one is released, so s may view part of this very text.
  // std::string and const char* have overloads of their own because both convert to SharedText as
  // well as to std::string_view, which would make the assignment ambiguous.
  SharedText& operator=(std::string_view s) { return *this = SharedText(s); }
  SharedText& operator=(const std::string& s) { return *this = SharedText(s); }
  SharedText& operator=(const char* s) { return *this = SharedText(s); }
  ~SharedText() { Release(); }

  // For inline text the pointer leads into this object, so it must not outlive the object or an
  // assignment to it. For long text it holds while some copy keeps the block. In all three forms a
  // NUL follows the last character, which c_str() relies on.
  const char* data() const noexcept {
    if (w_ == 0) return "";
    if (w_ & 1) return reinterpret_cast<const char*>(&w_) + 1;
    return Blk()->data;
  }
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept {
    if (w_ == 0) return 0;
    // "abc" has the tag 3 << 1 | 1 = 7, and 7 >> 1 gives back 3.
    if (w_ & 1) return (w_ & 0xff) >> 1;
    return Blk()->size;
  }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }   // NOLINT
  std::string str() const { return std::string(view()); }

  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  // Needs a non-empty text, or the index wraps around. front() on an empty text reads the closing
  // NUL.
  char back() const noexcept { return data()[size() - 1]; }
  // Throws std::out_of_range when pos is greater than size(), as std::string_view does.
  std::string substr(size_t pos = 0, size_t n = npos) const { return std::string(view().substr(pos, n)); }
  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  size_t find_first_of(std::string_view s, size_t pos = 0) const noexcept { return view().find_first_of(s, pos); }
  size_t find_last_of(std::string_view s, size_t pos = npos) const noexcept { return view().find_last_of(s, pos); }
  size_t find_first_not_of(std::string_view s, size_t pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  bool contains(std::string_view s) const noexcept { return view().find(s) != npos; }
  bool contains(char c) const noexcept { return view().find(c) != npos; }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  // Compares characters and not the words, since equal long texts made without a common Pool sit
  // in different blocks.
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const SharedText& a, const SharedText& b) { return std::string(a.view()).append(b.view()); }
  friend std::string operator+(const SharedText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const SharedText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const SharedText& a, const char* b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const char* a, const SharedText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const SharedText& a, const std::string& b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const std::string& a, const SharedText& b) { return std::string(a).append(b.view()); }
  // Appends in the temporary's own buffer, so a chain of + does not copy the left side at each
  // step.
  friend std::string operator+(std::string&& a, const SharedText& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const SharedText& a, char b) { return std::string(a.view()) + b; }
  friend std::string& operator+=(std::string& a, const SharedText& b) { return a.append(b.view()); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

  // Gives equal texts one block while a loader runs (the pool keeps a copy of each).
  class Pool {
   public:
    SharedText Get(std::string_view s) {
      // Inline texts have no block to share, so they stay out of the map.
      if (s.size() <= kInline) return SharedText(s);
      auto it = texts_.find(s);
      if (it != texts_.end()) return it->second;
      SharedText t(s);
      // The key views the characters in t's block, and the copy stored beside it keeps that block
      // alive as long as the entry. This holds only for block texts: the view of an inline text
      // would point into the local t.
      texts_.emplace(t.view(), t);
      return t;
    }

   private:
    std::unordered_map<std::string_view, SharedText> texts_;
  };

 private:
  static_assert(std::endian::native == std::endian::little, "the inline form keeps its tag in the low byte");
  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t size;
    char data[1];
  };
  Block* Blk() const noexcept { return reinterpret_cast<Block*>(w_); }

  // Runs only from constructors, while w_ is still 0: it overwrites w_ without releasing anything.
  void Set(std::string_view s) {
    if (s.empty()) return;
    if (s.size() <= kInline) {
      unsigned char bytes[sizeof(uintptr_t)] = {};
      bytes[0] = static_cast<unsigned char>(1 | (s.size() << 1));
      std::memcpy(bytes + 1, s.data(), s.size());
      std::memcpy(&w_, bytes, sizeof w_);
      return;
    }
    // The block is allocated past its declared one-char array, with room for the whole text and
    // the NUL. The alignment of operator new leaves the pointer's low bit clear, which is what
    // marks w_ as a pointer.
    void* mem = ::operator new(offsetof(Block, data) + s.size() + 1);
    auto* b = new (mem) Block{{1}, static_cast<uint32_t>(s.size()), {}};
    std::memcpy(b->data, s.data(), s.size());
    b->data[s.size()] = '\0';
    w_ = reinterpret_cast<uintptr_t>(b);
  }
  void Retain() const noexcept {
    // Relaxed order is enough: the object copied from holds a reference, so the block cannot go
    // away meanwhile.
    if (w_ != 0 && !(w_ & 1)) Blk()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() noexcept {
    // Only the holder that takes the count from 1 to 0 frees the block; acq_rel makes the other
    // holders' use of it happen before the delete.
    if (w_ != 0 && !(w_ & 1) && Blk()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Blk()->~Block();
      ::operator delete(Blk());
    }
    w_ = 0;
  }

  uintptr_t w_ = 0;  // 0: empty; low bit set: inline (length in bits 1-3, bytes 1-6, NUL after); else Block*
};

}  // namespace corvane

// Inherits the parsing of string format specs, so width and alignment such as "{:>8}" work.
template <>
struct fmt::formatter<corvane::SharedText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corvane::SharedText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};

template <>
struct std::hash<corvane::SharedText> {
  // Hashes the characters, so equal texts in separate blocks get the same hash, as operator==
  // requires.
  size_t operator()(const corvane::SharedText& t) const noexcept { return std::hash<std::string_view>{}(t.view()); }
};
