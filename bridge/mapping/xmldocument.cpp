/*
 * Parses a whole text into one flat array of elements in a single forward pass, and writes such an
 * array back, with neither step recursing. parse clears the document and hands its element vector
 * and error string to a Parser, which appends each element as its start tag is read. An element's
 * id is therefore its creation order, and the root is id 0. On failure the vector is emptied and
 * only the error text remains. setRoot, addChild and setAttribute build the same array by hand,
 * and write walks it depth first from id 0 with a stack of (element, next child) pairs.
 */
#include "bridge/mapping/xmldocument.h"

namespace korvex {

namespace {

// Only these four characters count as space; any other control character becomes part of a name.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A name runs up to white space or one of the characters that end names.
bool endsName(char c) {
  switch (c) {
    case '<': case '>': case '=': case '\\': case '/': case '?': case '!':
      return true;
    default:
      return isSpace(c);
  }
}

// Appends `raw` to `out` with the five entities replaced; any other "&" stays.
void appendUnescaped(std::string& out, std::string_view raw) {
  // Each entry is compared whole, so "&amp;" and "&apos;" cannot be mistaken for one another
  // despite sharing "&a", and the order of the table does not matter.
  static constexpr struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '&') {
      bool found = false;
      for (const auto& e : kEntities) {
        // substr is clamped at the end of raw, so a short tail such as "&am" simply fails to
        // match.
        if (raw.substr(i, e.entity.size()) == e.entity) {
          out += e.c;
          i += e.entity.size();
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    // An unmatched "&" is copied as-is. A replaced character is never examined again, so
    // "&amp;lt;" becomes "&lt;", not "<".
    out += raw[i++];
  }
}

// The output is at least as long as the input, so its size is reserved up front.
std::string escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // In element text the quotes are written plainly; only attribute values, which stand in
      // double quotes, need them escaped.
      case '\'': out += attribute ? "&apos;" : "'"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

// One pass over the text. Elements are opened and closed on an explicit stack.
class Parser {
 public:
  Parser(std::string_view s, std::vector<XmlDocument::Element>& nodes, std::string& error)
      : s_(s), nodes_(nodes), error_(error) {}

  bool run() {
    // Before the root: text is ignored, markup other than an element is skipped.
    for (;;) {
      std::size_t lt = s_.find('<', p_);
      // This covers the empty text, text without any "<", and a text holding only comments or
      // other skipped markup.
      if (lt == std::string_view::npos) return fail("Element tag not found");
      p_ = lt;
      // Before the root there is no element to receive text, so the content of a CDATA section is
      // dropped here.
      Markup m = skipMarkup(false, nullptr);
      if (m == Markup::failed) return false;
      if (m == Markup::element) break;
    }
    bool empty = false;
    // The root is given no parent. Because parse cleared the array first, the root lands at index
    // 0, which the open stack below relies on.
    if (!startTag(XmlDocument::kNone, empty)) return false;
    // A self-closing root ends the parse; nothing after it is read.
    if (empty) return true;
    std::vector<XmlDocument::Id> open{0};

    // Inside the root. Whatever follows the root's end tag is ignored.
    while (!open.empty()) {
      XmlDocument::Id top = open.back();
      std::size_t lt = s_.find('<', p_);
      // The text ran out while `top` was still open, so the message names the innermost open
      // element.
      if (lt == std::string_view::npos) return fail("End tag of %s element not found", top);
      // Every gap between markup is appended to the innermost open element, white space included.
      // Text split by children joins up, so "<n>a<x/>b</n>" gives n the text "ab".
      appendUnescaped(nodes_[top].text, s_.substr(p_, lt - p_));
      p_ = lt;
      // at() returns '\0' past the end, so a trailing "<" is not taken for an end tag; startTag
      // then reports "Abrupt end within tag".
      if (at(p_ + 1) == '/') {
        if (!endTag(top)) return false;
        open.pop_back();
        continue;
      }
      // Here a CDATA section's content joins the open element's text literally, without
      // unescaping.
      Markup m = skipMarkup(true, &nodes_[top].text);
      if (m == Markup::failed) return false;
      if (m == Markup::skipped) continue;
      if (!startTag(top, empty)) return false;
      // The element just read is the last in the array; only an element that is not self-closing
      // waits on the stack for its end tag.
      if (!empty) open.push_back(nodes_.size() - 1);
    }
    return true;
  }

 private:
  enum class Markup { element, skipped, failed };

  // Returns '\0' past the end so that lookahead needs no bounds check.
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool atEnd(std::size_t i) const { return i >= s_.size(); }

  // Replaces the first "%s" with the element's name and always returns false, so callers can write
  // "return fail(...)".
  bool fail(const char* text, XmlDocument::Id element = XmlDocument::kNone) {
    error_ = text;
    if (element != XmlDocument::kNone) {
      std::size_t at = error_.find("%s");
      if (at != std::string::npos) error_.replace(at, 2, nodes_[element].name);
    }
    return false;
  }

  // At "<": skips a processing instruction, comment, CDATA section or declaration.
  // Inside an element (`text` set) a CDATA section's content is appended literally.
  Markup skipMarkup(bool inElement, std::string* text) {
    std::string_view rest = s_.substr(p_);
    std::string_view close;
    if (rest.substr(0, 2) == "<?") {
      close = "?>";
    } else if (rest.substr(0, 4) == "<!--") {
      close = "-->";
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      // The search starts after the nine characters of "<![CDATA[".
      std::size_t end = s_.find("]]>", p_ + 9);
      // The comma operator records the error and still yields Markup::failed.
      if (end == std::string_view::npos) return fail("End of tag not found"), Markup::failed;
      if (inElement && text) text->append(s_.substr(p_ + 9, end - p_ - 9));
      p_ = end + 3;
      return Markup::skipped;
    } else if (rest.substr(0, 2) == "<!") {
      // Any other "<!" declaration ends at the first ">" after it.
      close = ">";
    } else {
      return Markup::element;
    }
    // Searching from p_ + 2 means "<!-->" already counts as a complete comment, because "-->" is
    // found at p_ + 2.
    std::size_t end = s_.find(close, p_ + 2);
    if (end == std::string_view::npos) return fail("End of tag not found"), Markup::failed;
    p_ = end + close.size();
    return Markup::skipped;
  }

  // Returns an empty name when p_ already stands on a stop character or at the end; callers treat
  // that as an error.
  std::string_view readName() {
    std::size_t start = p_;
    while (!atEnd(p_) && !endsName(s_[p_])) ++p_;
    return s_.substr(start, p_ - start);
  }

  void skipSpace() {
    while (!atEnd(p_) && isSpace(s_[p_])) ++p_;
  }

  // At "<" of a start tag: adds the element under `parent` (the root when none).
  bool startTag(XmlDocument::Id parent, bool& empty) {
    // Steps over the "<".
    ++p_;
    if (atEnd(p_)) return fail("Abrupt end within tag");
    if (s_[p_] == '"' || s_[p_] == '\'') return fail("Tag starts with quote");
    std::string_view name = readName();
    // This is reached, for example, by "</r>" outside the root or by "<>".
    if (name.empty()) return fail("Element tag not found");
    // The id is the array size taken before the push, so it indexes the new element; the array may
    // reallocate, which is why nodes_ is indexed afresh each time.
    XmlDocument::Id id = nodes_.size();
    nodes_.push_back({});
    nodes_[id].name = name;
    // The child is linked before its attributes are read; a later failure leaves it in place, but
    // parse then discards the whole array.
    if (parent != XmlDocument::kNone) nodes_[parent].children.push_back(id);

    for (;;) {
      skipSpace();
      if (atEnd(p_)) return fail("Abrupt end within tag");
      char c = s_[p_];
      if (c == '>') {
        ++p_;
        empty = false;
        return true;
      }
      if (c == '/') {
        // "<r/" at the very end of the text fails here.
        if (atEnd(p_ + 1)) return fail("Abrupt end within tag");
        if (s_[p_ + 1] != '>') return fail("End of tag not found");
        p_ += 2;
        empty = true;
        return true;
      }
      // An attribute name may not start with a quote either.
      if (c == '"' || c == '\'') return fail("Tag starts with quote");
      std::string_view attr = readName();
      // An empty name means a stop character stands where a name should be, as in "<r =\"1\">".
      if (attr.empty()) return fail("End of tag not found");
      skipSpace();
      if (atEnd(p_)) return fail("Abrupt end within tag");
      if (s_[p_] != '=') return fail("End of tag not found");
      ++p_;
      skipSpace();
      if (atEnd(p_)) return fail("Abrupt end within tag");
      // Only double-quoted values are accepted; a single-quoted or bare value fails here.
      if (s_[p_] != '"') return fail("End of tag not found");
      // The value runs to the next double quote and may contain ">", so "<r a=\"1>" only fails
      // once no closing quote is found.
      std::size_t close = s_.find('"', p_ + 1);
      if (close == std::string_view::npos) return fail("Abrupt end within tag");
      std::string value;
      appendUnescaped(value, s_.substr(p_ + 1, close - p_ - 1));
      // A repeated name adds a second pair, and attribute() finds only the first.
      nodes_[id].attributes.emplace_back(std::string(attr), std::move(value));
      p_ = close + 1;
    }
  }

  // At "</": the end tag of `open`.
  bool endTag(XmlDocument::Id open) {
    // Steps over "</".
    p_ += 2;
    std::string_view name = readName();
    if (name.empty()) return fail("Expecting end tag of element %s", open);
    // Names must match exactly, case included.
    if (name != nodes_[open].name) return fail("End tag does not correspond to %s", open);
    skipSpace();
    // at() yields '\0' past the end, so "</r" without its ">" also fails here.
    if (at(p_) != '>') return fail("End tag not completed for element %s", open);
    ++p_;
    return true;
  }

  // A view of the caller's text, which must outlive the Parser; parse keeps both within one call.
  std::string_view s_;
  std::size_t p_ = 0;
  std::vector<XmlDocument::Element>& nodes_;
  std::string& error_;
};

}  // namespace

bool XmlDocument::parse(std::string_view text) {
  // Clearing first makes the parser's root index 0 and drops any earlier error text.
  clear();
  if (Parser(text, nodes_, error_).run()) return true;
  // A failed parse keeps no partial elements, while error_ keeps the reason.
  nodes_.clear();
  return false;
}

void XmlDocument::clear() {
  nodes_.clear();
  error_.clear();
}

// Discards all elements and any error; the root is always id 0.
XmlDocument::Id XmlDocument::setRoot(std::string name) {
  clear();
  nodes_.push_back({});
  nodes_[0].name = std::move(name);
  return 0;
}

// `parent` must be an existing id. After push_back it is indexed anew, because the push may have
// moved every element.
XmlDocument::Id XmlDocument::addChild(Id parent, std::string name, std::string text) {
  Id id = nodes_.size();
  nodes_.push_back({});
  nodes_[id].name = std::move(name);
  nodes_[id].text = std::move(text);
  nodes_[parent].children.push_back(id);
  return id;
}

// Appends without looking for the name, so setting the same name twice writes both pairs.
void XmlDocument::setAttribute(Id id, std::string name, std::string value) {
  nodes_[id].attributes.emplace_back(std::move(name), std::move(value));
}

// Returns the first pair with this name; the pointer refers into the element and, like element(),
// may move when elements are added.
const std::string* XmlDocument::attribute(Id id, std::string_view name) const {
  for (const auto& [n, v] : nodes_[id].attributes)
    if (n == name) return &v;
  return nullptr;
}

std::string XmlDocument::escapeText(std::string_view text) { return escape(text, false); }
std::string XmlDocument::escapeAttribute(std::string_view value) { return escape(value, true); }

std::string XmlDocument::write() const {
  std::string out;
  // A document without a root writes as the empty string.
  if (nodes_.empty()) return out;
  auto startTag = [&](const Element& e) {
    out += '<';
    out += e.name;
    for (const auto& [n, v] : e.attributes) {
      out += ' ';
      out += n;
      out += "=\"";
      out += escapeAttribute(v);
      out += '"';
    }
  };
  // Depth-first with an explicit stack: (element, next child to write).
  std::vector<std::pair<Id, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    // These references point into the stack's last entry; they are not used after emplace_back,
    // which may reallocate the stack.
    auto& [id, next] = stack.back();
    const Element& e = nodes_[id];
    // An element without children is written whole, whether or not it has text.
    if (e.children.empty()) {
      // A leaf: one line, self-closing when it has no text.
      startTag(e);
      if (e.text.empty()) {
        out += "/>\r\n";
      } else {
        out += '>';
        out += escapeText(e.text);
        out += "</" + e.name + ">\r\n";
      }
      stack.pop_back();
      continue;
    }
    // next == 0 marks the first visit, so the start tag is written once. An element with children
    // is written without its own text.
    if (next == 0) {
      startTag(e);
      out += ">\r\n";
    }
    if (next < e.children.size()) {
      // next is advanced before the child is pushed; on returning, the loop resumes at the
      // following child, or closes the element once all children are written.
      Id child = e.children[next++];
      stack.emplace_back(child, 0);
      continue;
    }
    out += "</" + e.name + ">\r\n";
    stack.pop_back();
  }
  return out;
}

}  // namespace korvex
