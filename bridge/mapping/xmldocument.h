// The bridge's own small XML document class: the strict dialect of its ".dm2"
// settings files. It parses a whole text into a tree of elements (name, attributes,
// text, children) and writes such a tree back in the files' layout.
//
// Parsing rules: markup starts at "<"; a name ends at white space or at any of
// "<>=\/?!"; attribute values stand in double quotes; processing instructions,
// comments, CDATA sections and other "<!" declarations are skipped between elements,
// while a CDATA section inside an element's text is taken literally; the five entities
// &lt; &amp; &gt; &apos; &quot; are unescaped and any other "&" is a plain character.
// A malformed text leaves no root and keeps one error text saying why.
//
// Writing: every element on a line of its own, lines ending in CR LF, no indentation;
// an element without children stands on one line, in the self-closing form when its
// text is empty; text escapes & < >, attribute values also ' and ".
//
// Elements live in one flat array and refer to each other by index, so neither the
// parser nor the destructor recurses however deeply a text nests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

class XmlDocument {
 public:
  using Id = std::size_t;
  static constexpr Id kNone = static_cast<Id>(-1);

  struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
    std::string text;            // the element's own text, unescaped
    std::vector<Id> children;    // in document order
  };

  // Parses `text`; true when it holds a well-formed element. On failure the document
  // is empty and error() tells why.
  bool parse(std::string_view text);
  const std::string& error() const { return error_; }

  void clear();
  // Starts a new document whose root is `name`; returns the root's id.
  Id setRoot(std::string name);
  // Appends a child element to `parent`; returns its id. The reference returned by
  // element() may move when elements are added.
  Id addChild(Id parent, std::string name, std::string text = {});
  void setAttribute(Id id, std::string name, std::string value);

  Id root() const { return nodes_.empty() ? kNone : 0; }
  const Element& element(Id id) const { return nodes_[id]; }
  // The value of attribute `name`, or nullptr when the element has none.
  const std::string* attribute(Id id, std::string_view name) const;

  // The document in the files' layout.
  std::string write() const;

  // Escapes for element text (& < >) and attribute values (also ' and ").
  static std::string escapeText(std::string_view text);
  static std::string escapeAttribute(std::string_view value);

 private:
  std::vector<Element> nodes_;
  std::string error_;
};

}  // namespace korvex
