// Any bytes as a hive file: parsing either refuses them or gives a tree that writes
// back to text which parses to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/hive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto root = rig::registry::parse(text, &error);
    if (!root) return 0;
    const std::string written = rig::registry::serialize(*root);
    auto again = rig::registry::parse(written, &error);
    if (!again || rig::registry::serialize(*again) != written) std::abort();
    return 0;
}
