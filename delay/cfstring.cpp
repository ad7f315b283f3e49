#include "delay/cfstring.h"

#include <cstring>
#include <map>
#include <mutex>

// The interning table: literal address -> its string. Created when the library is
// loaded; at process exit (or unload) it drops its reference to every string.
class CFStringTable {
 public:
  ~CFStringTable() {
    for (auto& [literal, string] : strings) string->release();
  }

  CFString* lookup(const char* literal) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = strings.find(literal);
    if (it != strings.end()) return it->second;
    auto* string = new CFString(literal);
    strings.emplace(literal, string);
    return string;
  }

 private:
  // Guards the map only; the display path is the sole user, never the audio path.
  std::mutex mutex;
  std::map<const char*, CFString*> strings;
};

namespace {
CFStringTable table;
}

CFString* CFString::fromLiteral(const char* literal) {
  if (!literal) return nullptr;
  return table.lookup(literal);
}

void CFString::release() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool CFString::copyText(char* buffer, std::size_t capacity) const {
  std::size_t needed = value.size() + 1;
  if (!buffer || needed > kCopyLimit || needed > capacity) return false;
  std::memcpy(buffer, value.c_str(), needed);
  return true;
}
