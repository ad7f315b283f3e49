// The XML document class: what it parses, what it refuses and why, and the layout it
// writes.
#include "bridge/mapping/xmldocument.h"

#include <gtest/gtest.h>

using korvex::XmlDocument;

namespace {

// The element reached by following child positions from the root.
const XmlDocument::Element& at(const XmlDocument& d, std::initializer_list<std::size_t> path) {
  // Starts at the root, so an empty path yields the root itself; children.at throws on a position
  // the element lacks, which fails the test instead of reading past the list.
  XmlDocument::Id id = d.root();
  for (std::size_t k : path) id = d.element(id).children.at(k);
  return d.element(id);
}

}  // namespace

TEST(XmlDocument, ParsesElementsAttributesAndText) {
  XmlDocument d;
  // The text between the tags, including each CR LF, is appended to the root's own text; the test
  // does not check that text. Spaces around "=" and before ">" in both of c's tags are skipped.
  ASSERT_TRUE(d.parse("<Korvex version=\"5\">\r\n<a type=\"int\" i=\"3\">-12</a>\r\n<b/>\r\n<c x = \"1\" ></c >\r\n"
                      "</Korvex>\r\n"))
      << d.error();
  const auto& root = at(d, {});
  EXPECT_EQ(root.name, "Korvex");
  ASSERT_NE(d.attribute(d.root(), "version"), nullptr);
  EXPECT_EQ(*d.attribute(d.root(), "version"), "5");
  EXPECT_EQ(d.attribute(d.root(), "missing"), nullptr);
  ASSERT_EQ(root.children.size(), 3u);
  const auto& a = at(d, {0});
  EXPECT_EQ(a.name, "a");
  ASSERT_EQ(a.attributes.size(), 2u);
  // Attributes stay in document order, so "type" comes before "i".
  EXPECT_EQ(a.attributes[0], (std::pair<std::string, std::string>{"type", "int"}));
  EXPECT_EQ(a.attributes[1], (std::pair<std::string, std::string>{"i", "3"}));
  EXPECT_EQ(a.text, "-12");
  EXPECT_EQ(at(d, {1}).name, "b");
  EXPECT_TRUE(at(d, {1}).text.empty());
  EXPECT_EQ(at(d, {2}).attributes.at(0).second, "1");
}

TEST(XmlDocument, SkipsInstructionsCommentsAndDeclarationsAndTakesCdataLiterally) {
  XmlDocument d;
  // The declaration, DOCTYPE and comment before the root are skipped. The "<comment>" inside a
  // comment does not end it, because the search looks for "-->". Everything after the root's end
  // tag is never read.
  ASSERT_TRUE(d.parse("<?xml version=\"1.0\"?><!DOCTYPE Korvex><!-- a <comment> -->"
                      "<r><?pi stuff?><!-- <x/> --><![CDATA[<ignored/>]]><n>a<![CDATA[<&amp;>]]>b</n></r>"
                      "<!-- after the root --> trailing text"))
      << d.error();
  const auto& r = at(d, {});
  // The CDATA section directly in r adds no child; skipMarkup appends its content to r's own text,
  // which this test does not check.
  ASSERT_EQ(r.children.size(), 1u);
  // between elements a CDATA section is skipped; in an element's text it is literal
  EXPECT_EQ(at(d, {0}).text, "a<&amp;>b");
}

TEST(XmlDocument, UnescapesTheFiveEntitiesOnlyAndEndsNamesAtTheirStopCharacters) {
  XmlDocument d;
  // Only the five exact entities match. "&#65;" and "&nbsp;" stay as written, "&amp" without its
  // semicolon stays, and so does a lone "&".
  ASSERT_TRUE(d.parse("<r a=\"&quot;&apos;&lt;&gt;&amp;&#65;\">x &lt;&amp;&gt; &nbsp; &amp &</r>")) << d.error();
  EXPECT_EQ(*d.attribute(d.root(), "a"), "\"'<>&&#65;");
  EXPECT_EQ(at(d, {}).text, "x <&> &nbsp; &amp &");

  // a name ends at white space or at < > = \ / ? !
  ASSERT_TRUE(d.parse("<r\tk=\"1\"\n/>"));
  // The tab ends the name "r", and the newline before "/>" is skipped as white space.
  EXPECT_EQ(at(d, {}).name, "r");
  ASSERT_TRUE(d.parse("<r><s/><t\r\n/></r>"));
  // The CR after "t" ends the name.
  EXPECT_EQ(at(d, {1}).name, "t");
}

TEST(XmlDocument, MalformedTextsKeepTheirReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "Element tag not found"},
      {"no markup at all", "Element tag not found"},
      {"<!-- only a comment -->", "Element tag not found"},
      {"</r>", "Element tag not found"},
      {"<\"r\">", "Tag starts with quote"},
      {"<r \"a\"=\"1\">", "Tag starts with quote"},
      {"<!-- never closed", "End of tag not found"},
      {"<?pi never closed", "End of tag not found"},
      {"<r><![CDATA[ never closed</r>", "End of tag not found"},
      {"<r a=1/>", "End of tag not found"},
      {"<r a/>", "End of tag not found"},
      {"<r /x>", "End of tag not found"},
      {"<r", "Abrupt end within tag"},
      {"<r a=\"1\"", "Abrupt end within tag"},
      {"<r a=\"1>", "Abrupt end within tag"},
      {"<r a", "Abrupt end within tag"},
      {"<r/", "Abrupt end within tag"},
      {"<r>text", "End tag of r element not found"},
      {"<r><s>", "End tag of s element not found"},
      {"<r></>", "Expecting end tag of element r"},
      {"<r><s></r>", "End tag does not correspond to s"},
      {"<r></r", "End tag not completed for element r"},
      {"<r></r x>", "End tag not completed for element r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    XmlDocument d;
    // "</r>" reaches startTag, whose readName stops at "/" with an empty name. "<r a=1/>" fails
    // because the value does not start with a double quote. "<r /x>" fails because "/" is not
    // followed by ">".
    EXPECT_FALSE(d.parse(c.text));
    EXPECT_EQ(d.error(), c.error);
    // parse empties the element array on failure, so root() reports kNone and only the error text
    // survives.
    EXPECT_EQ(d.root(), XmlDocument::kNone);  // nothing of a malformed text is kept
  }
}

TEST(XmlDocument, WritesOneElementALineWithCrLfAndEscapes) {
  XmlDocument d;
  // setRoot discards everything held before, so the root is id 0.
  auto root = d.setRoot("Korvex");
  d.setAttribute(root, "version", "5");
  auto s = d.addChild(root, "scratch");
  d.setAttribute(s, "type", "scratch_t");
  d.setAttribute(s, "i", "0");
  auto n = d.addChild(s, "name", "a<b>&c'\"");
  d.setAttribute(n, "type", "string");
  d.setAttribute(n, "i", "0");
  auto e = d.addChild(s, "empty");
  d.setAttribute(e, "q", "x\"y'z<&>");
  // Leaves take one line each. The text of "name" keeps ' and " as they are, while the attribute
  // value of "empty" escapes both. "empty" has no text, so it is self-closing.
  EXPECT_EQ(d.write(),
            "<Korvex version=\"5\">\r\n"
            "<scratch type=\"scratch_t\" i=\"0\">\r\n"
            "<name type=\"string\" i=\"0\">a&lt;b&gt;&amp;c'\"</name>\r\n"
            "<empty q=\"x&quot;y&apos;z&lt;&amp;&gt;\"/>\r\n"
            "</scratch>\r\n"
            "</Korvex>\r\n");

  // and it reads back as it was
  XmlDocument back;
  // On reading back, the CR LF between elements becomes part of the parents' texts; only the leaf
  // text and the attribute are compared.
  ASSERT_TRUE(back.parse(d.write())) << back.error();
  EXPECT_EQ(at(back, {0, 0}).text, "a<b>&c'\"");
  // children[1] of the "scratch" element is "empty".
  EXPECT_EQ(back.element(at(back, {0}).children[1]).attributes.at(0).second, "x\"y'z<&>");
}

TEST(XmlDocument, DeepNestingNeitherOverflowsTheStackNorFails) {
  // Far deeper than any recursion could take: parsed, written and freed in loops.
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  XmlDocument d;
  ASSERT_TRUE(d.parse(text)) << d.error();
  // The innermost e has neither children nor text, so it is written as "<e/>", and the written
  // text differs from the input. Both parse and write keep their depth on vectors, not on the call
  // stack.
  std::string written = d.write();
  XmlDocument back;
  EXPECT_TRUE(back.parse(written));
}
