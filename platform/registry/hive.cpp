/*
 * Converts a tree of keys with typed values to and from a line-based text form, and gives Key its
 * lookups, which ignore ASCII letter case. serialize writes the header and then walks the tree
 * depth-first through serializeKey, giving each key a bracketed full path followed by its values.
 * parse reads the text back one line at a time: a bracket line resets the current key to the root
 * and walks or creates the path, and each value line is added to the current key. Names and texts
 * pass through appendEscaped and unescape, and numbers go through hexDigit-based parsers that
 * reject digits or values out of range.
 */
#include "platform/registry/hive.h"

#include <algorithm>
#include <cstdio>

namespace rig::registry {

namespace {

constexpr std::string_view kHeader = "LIVELOOP-RIG REGISTRY 1";

// Only A–Z are folded, so any other byte, including UTF-8 bytes, must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// These are the bytes the text form gives a meaning to: quotes delimit names and texts, brackets
// mark key lines, backslash separates path names, % starts an escape, and control bytes include
// the newline that ends a line. Bytes of 0x80 and above are written as they are.
bool needsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '%' || c == '"' || c == '[' || c == ']' || c == '\\';
}

// For example, the name a"b is written as a%22b, always with uppercase hex digits.
void appendEscaped(std::string& out, std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (needsEscape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Returns -1 for a non-hex character, so callers test for a negative result.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes appendEscaped; nullopt on a malformed escape or a byte that must have been
// escaped.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // An escape needs two more characters, so "%4" at the end of a name fails while "%41"
            // passes.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexDigit(s[i + 1]);
            const int lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (needsEscape(c)) {
            return std::nullopt;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// For example, {'h','i',0} and {0} pass, while {'a',0,'b',0} and an empty vector fail and are
// written as hex instead.
bool isPlainText(const std::vector<std::uint8_t>& data) {
    // A text stored with exactly one terminating zero and none inside.
    if (data.empty() || data.back() != 0) return false;
    return std::find(data.begin(), data.end() - 1, 0) == data.end() - 1;
}

void appendHexBytes(std::string& out, const std::vector<std::uint8_t>& data) {
    static const char* hex = "0123456789abcdef";
    // The early return matters because size * 3 - 1 would wrap around for zero bytes.
    if (data.empty()) return;
    const std::size_t at = out.size();
    // The resize fills the space with commas, and each byte overwrites two of its three slots:
    // {0x0a,0x00} becomes "0a,00", which is 2*3-1 = 5 characters.
    out.resize(at + data.size() * 3 - 1, ',');
    char* p = out.data() + at;
    for (std::size_t i = 0; i < data.size(); ++i, p += 3) {
        p[0] = hex[data[i] >> 4];
        p[1] = hex[data[i] & 15];
    }
}

// The path is already escaped. The root (empty path) gets a "[]" line only when it has values, but
// every other key gets its own line even when it has none, so empty keys survive a parse.
void serializeKey(std::string& out, const Key& key, const std::string& path) {
    if (!path.empty() || !key.values.empty()) {
        out += '[';
        out += path;
        out += "]\n";
    }
    for (const Value& v : key.values) {
        out += '"';
        appendEscaped(out, v.name);
        out += "\"=";
        // Four bytes are read as little-endian: 78 00 00 00 becomes dword:00000078. A type 4 value
        // of any other length falls through to hex(4).
        if (v.type == 4 && v.data.size() == 4) {
            const std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                    (static_cast<std::uint32_t>(v.data[3]) << 24);
            char buf[16];
            std::snprintf(buf, sizeof buf, "dword:%08x", n);
            out += buf;
        } else if (v.type == 1 && isPlainText(v.data)) {
            out += "sz:\"";
            appendEscaped(out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
            out += '"';
        } else if (v.type == 3) {
            out += "hex:";
            appendHexBytes(out, v.data);
        } else {
            out += "hex(" + std::to_string(v.type) + "):";
            appendHexBytes(out, v.data);
        }
        out += '\n';
    }
    for (const auto& sub : key.subkeys) {
        // The subkey name is escaped, so a backslash inside a name becomes %5C and is not read
        // back as a separator.
        std::string subPath = path;
        if (!subPath.empty()) subPath += '\\';
        appendEscaped(subPath, sub->name);
        // The recursion is as deep as the tree, and parse never builds a tree deeper than
        // kMaxKeyDepth.
        serializeKey(out, *sub, subPath);
    }
}

// "" gives no bytes and "0a,00" gives {10,0}. A trailing comma, as in "0a,", fails because the
// next pair is too short.
std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view s) {
    std::vector<std::uint8_t> out;
    if (s.empty()) return out;
    std::size_t i = 0;
    for (;;) {
        if (i + 2 > s.size()) return std::nullopt;
        const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
        if (i == s.size()) return out;
        if (s[i] != ',') return std::nullopt;
        ++i;
    }
}

// Ten digits at most keeps n far below the uint64 limit before the max test. hexDigit also accepts
// letters, so the base test is what rejects "a" in base 10.
std::optional<std::uint32_t> parseNumber(std::string_view s, int base, std::uint64_t max) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0 || d >= base) return std::nullopt;
        n = n * base + d;
    }
    if (n > max) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// One value line: "name"=data. Answers false when malformed.
bool parseValueLine(std::string_view line, Value& v) {
    // The name ends at the first raw quote, because a quote inside a name is always written as
    // %22.
    if (line.size() < 3 || line[0] != '"') return false;
    const std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '=') return false;
    auto name = unescape(line.substr(1, close - 1));
    if (!name) return false;
    v.name = std::move(*name);
    std::string_view data = line.substr(close + 2);
    if (data.starts_with("dword:")) {
        data.remove_prefix(6);
        // Exactly eight hex digits are required, and they are stored back in little-endian order,
        // the reverse of the write.
        if (data.size() != 8) return false;
        auto n = parseNumber(data, 16, 0xFFFFFFFFu);
        if (!n) return false;
        v.type = 4;
        v.data = {static_cast<std::uint8_t>(*n), static_cast<std::uint8_t>(*n >> 8),
                  static_cast<std::uint8_t>(*n >> 16), static_cast<std::uint8_t>(*n >> 24)};
        return true;
    }
    if (data.starts_with("sz:\"")) {
        data.remove_prefix(4);
        // The closing quote must be the last character. A zero terminator is added to the text so
        // that isPlainText accepts it on the next write.
        if (data.empty() || data.back() != '"') return false;
        auto text = unescape(data.substr(0, data.size() - 1));
        if (!text) return false;
        v.type = 1;
        v.data.assign(text->begin(), text->end());
        v.data.push_back(0);
        return true;
    }
    if (data.starts_with("hex:")) {
        auto bytes = parseHexBytes(data.substr(4));
        if (!bytes) return false;
        v.type = 3;
        v.data = std::move(*bytes);
        return true;
    }
    if (data.starts_with("hex(")) {
        // The type is decimal: hex(7):61,00,00 gives type 7 with the bytes {0x61,0,0}.
        const std::size_t end = data.find("):");
        if (end == std::string_view::npos) return false;
        auto type = parseNumber(data.substr(4, end - 4), 10, 0xFFFFFFFFu);
        auto bytes = parseHexBytes(data.substr(end + 2));
        if (!type || !bytes) return false;
        v.type = *type;
        v.data = std::move(*bytes);
        return true;
    }
    return false;
}

}  // namespace

bool namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

Key* Key::findSubkey(std::string_view n) const {
    for (const auto& k : subkeys)
        if (namesEqual(k->name, n)) return k.get();
    return nullptr;
}

// A case-insensitive match returns the existing key and keeps its first spelling. Keys are held by
// unique_ptr, so the returned reference stays valid when subkeys grows.
Key& Key::subkey(std::string_view n) {
    if (Key* k = findSubkey(n)) return *k;
    subkeys.push_back(std::make_unique<Key>());
    subkeys.back()->name = std::string(n);
    return *subkeys.back();
}

Value* Key::findValue(std::string_view n) {
    for (Value& v : values)
        if (namesEqual(v.name, n)) return &v;
    return nullptr;
}

// The non-const lookup changes nothing, so the const overload can share it.
const Value* Key::findValue(std::string_view n) const { return const_cast<Key*>(this)->findValue(n); }

// Only the first match is removed; parse rejects duplicate value names.
bool Key::removeValue(std::string_view n) {
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return namesEqual(v.name, n); });
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

// Erasing the unique_ptr destroys the whole subtree under the key.
bool Key::removeSubkey(std::string_view n) {
    auto it = std::find_if(subkeys.begin(), subkeys.end(), [&](const auto& k) { return namesEqual(k->name, n); });
    if (it == subkeys.end()) return false;
    subkeys.erase(it);
    return true;
}

// "A\B\" gives {A,B}; "A\\B" and a lone "\" give nullopt; "" gives an empty list. Names are not
// unescaped here, and any name over 255 bytes fails.
std::optional<std::vector<std::string>> splitPath(std::string_view path) {
    std::vector<std::string> names;
    if (path.empty()) return names;
    if (path.back() == '\\') path.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        const std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty() || name.size() > 255) return std::nullopt;
        names.emplace_back(name);
        if (end == std::string_view::npos) return names;
        start = end + 1;
    }
}

std::string serialize(const Key& root) {
    // The header comes first because parse rejects anything before it other than blank or ';'
    // lines.
    std::string out(kHeader);
    out += '\n';
    serializeKey(out, root, "");
    return out;
}

std::optional<Key> parse(std::string_view text, std::string* error) {
    Key root;
    Key* current = &root;
    bool headerSeen = false;
    std::size_t lineNo = 0;
    // Each error message carries the number of the line being read when it failed.
    auto fail = [&](const char* what) -> std::optional<Key> {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
        return std::nullopt;
    };
    while (!text.empty()) {
        ++lineNo;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line with no newline is consumed whole, so the loop ends.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Files with CRLF line ends read the same as files with LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines and ';' lines are skipped anywhere in the file, even before the header.
        if (line.empty() || line[0] == ';') continue;
        if (!headerSeen) {
            if (line != kHeader) return fail("not a registry hive (header missing)");
            headerSeen = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') return fail("key line without closing bracket");
            const std::string_view path = line.substr(1, line.size() - 2);
            // Paths are absolute, so each bracket line starts again from the root. A key listed
            // twice is merged into the existing key through subkey.
            current = &root;
            if (path.empty()) continue;
            std::size_t start = 0;
            std::size_t depth = 0;
            for (;;) {
                const std::size_t end = path.find('\\', start);
                // The depth is counted before the key is created, so the 513th name fails.
                if (++depth > kMaxKeyDepth) return fail("keys nested too deeply");
                auto name = unescape(path.substr(start, end == std::string_view::npos ? end : end - start));
                // Each name is unescaped on its own after the split on raw backslashes, so %5C
                // stays inside a name.
                if (!name || name->empty() || name->size() > 255) return fail("bad key name");
                current = &current->subkey(*name);
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
            continue;
        }
        Value v;
        if (!parseValueLine(line, v)) return fail("malformed value line");
        // findValue compares without case, so "BPM" and "bpm" in one key count as the same value
        // listed twice.
        if (current->findValue(v.name)) return fail("value listed twice");
        current->values.push_back(std::move(v));
    }
    // A file with nothing in it (say, made by hand) is an empty hive.
    return root;
}

}  // namespace rig::registry
