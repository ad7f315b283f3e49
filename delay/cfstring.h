// Reference-counted texts in the style of the Audio Unit property interface. The
// effect hands these out (for instance a parameter's display name); whoever receives
// one releases it. Strings made from a text literal are interned: one string per
// literal address, and the interning table keeps one reference to each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class CFType {
 public:
  virtual ~CFType() = default;
};

class CFString : public CFType {
 public:
  // The one string made from this literal; created on first use with a count of 1,
  // held by the interning table. Does not add a reference for the caller: callers
  // that hand the string on retain it first. Null on a null literal.
  static CFString* fromLiteral(const char* literal);

  void retain() { refCount.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the string is destroyed when none is left.
  void release();
  std::int32_t retainCount() const { return refCount.load(std::memory_order_relaxed); }
  const std::string& text() const { return value; }

  // The longest text copyText hands out, terminator included.
  static constexpr std::size_t kCopyLimit = 24;
  // Copies the text with its terminator into buffer when it fits both kCopyLimit and
  // capacity bytes; answers whether it did (buffer untouched otherwise).
  bool copyText(char* buffer, std::size_t capacity) const;

 private:
  explicit CFString(const char* literal) : value(literal) {}
  ~CFString() override = default;
  friend class CFStringTable;

  // Counted atomically: host threads may show parameters at the same time.
  std::atomic<std::int32_t> refCount{1};
  std::string value;
};
