// Any bytes given to the XML document class and to the settings-file reader must be
// read or refused with a reason, never crash. What is read must survive a round trip:
// a parsed document writes back to text that parses to the same tree, and a mapping
// read and linked (as a load does) writes back to a file that reads the same mapping.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/mapping/settingsfile.h"
#include "bridge/mapping/xmldocument.h"

using namespace korvex;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Same names, attributes and shape; the same text in every element without children
// (the writer leaves out the white space between child elements).
bool sameTree(const XmlDocument& a, XmlDocument::Id x, const XmlDocument& b, XmlDocument::Id y) {
  std::vector<std::pair<XmlDocument::Id, XmlDocument::Id>> todo{{x, y}};
  while (!todo.empty()) {
    auto [i, j] = todo.back();
    todo.pop_back();
    const auto& e = a.element(i);
    const auto& f = b.element(j);
    if (e.name != f.name || e.attributes != f.attributes || e.children.size() != f.children.size()) return false;
    if (e.children.empty() && e.text != f.text) return false;
    for (std::size_t k = 0; k < e.children.size(); ++k) todo.emplace_back(e.children[k], f.children[k]);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  XmlDocument doc;
  if (doc.parse(text)) {
    XmlDocument again;
    check(again.parse(doc.write()));
    check(sameTree(doc, doc.root(), again, again.root()));
  } else {
    check(!doc.error().empty() && doc.root() == XmlDocument::kNone);
  }

  mapping_t read;
  std::string error;
  if (!readMappingText(text, read, error)) {
    check(!error.empty());
    return 0;
  }
  mapping_t live;
  resetMapping(live);
  linkMapping(live, read);
  // Fields kept only to convert old files are not written.
  for (auto& s : live.scratch) s.showlight = false;
  live.tracks.light = live.tracks.lightlast = false;
  mapping_t back;
  check(readMappingText(writeMappingText(live), back, error));
  check(mappingEqual(back, live));
  return 0;
}
