// The settings files: layout, round trips, the reader's checks and error texts, the
// conversions of older versions, and the settings-file object's load, save and
// modified flag.
#include "bridge/mapping/settingsfile.h"
#include "platform/files/testing/filesizelimit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <functional>
#include <fcntl.h>
#include <sstream>

using namespace korvex;

namespace {

// Resets to the default mapping and then resolves it, so names point at their targets as they do
// in a live mapping; mappingEqual comparisons against what the reader or the settings-file object
// yields then compare like with like.
mapping_t defaults() {
  mapping_t m;
  resetMapping(m);
  resolveMapping(m);
  return m;
}

// Each search resumes just past the text put in, so a replacement that contains the searched text
// is not scanned again; replacing "\r\n" by "\n" visits each line end once.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A pattern that is not found fails the current test and leaves the text unchanged, so a case
// whose edit no longer matches the writer's output is reported instead of passing quietly on the
// unedited text.
std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Drops every element `name` (one line, or a compound block) from a written text.
std::string without(const std::string& text, const std::string& name) {
  // Matches one line of the element: either self-closing or holding text up to its closing tag on
  // the same line. The space after the name keeps "light" from also matching "<lights ". Both
  // patterns expect CRLF, so they only work on text still in the writer's line ends.
  std::regex line("<" + name + " [^>]*(/>|>[^<\r\n]*</" + name + ">)\r\n");
  // Matches a compound element: an opening tag that is not self-closing, then everything lazily up
  // to the first closing tag of the same name. Blocks are removed before single lines.
  std::regex block("<" + name + " [^>]*[^/]>\r\n[\\s\\S]*?</" + name + ">\r\n");
  return std::regex_replace(std::regex_replace(text, block, ""), line, "");
}

// The outcome of reading a text: whether it was accepted, the reader's error text, and the mapping
// it filled.
struct Loaded {
  bool ok;
  std::string error;
  mapping_t m;
};

// readMappingText reports success and fills the mapping and the error text it is given.
Loaded readText(const std::string& text) {
  Loaded r;
  r.ok = readMappingText(text, r.m, r.error);
  return r;
}

// A fresh directory made by mkdtemp from the XXXXXX pattern, removed with everything in it when
// the object ends; errors from the removal are swallowed through the error_code.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-dm2-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // With an empty name this answers the directory path plus a slash, which the halfway-save test
  // uses to list the directory itself.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads the whole file in binary mode so CRLF line ends come back byte for byte; a file that
// cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode, so the text is written without any line-end conversion.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A mapping that uses every kind of field with values other than the defaults.
mapping_t busyMapping() {
  // Starts from the resolved defaults and changes at least one field of each kind below:
  // enumerations, bools, ints, 7-bit values, names, lists and nested multi events.
  mapping_t m = defaults();
  m.scratch[1].invert = true;
  m.scratch[1].mode = scratchmode_t::reflect;
  m.scratch[1].sens = sens_t::veryhigh;
  m.scratch[1].enable_relevent = true;
  m.scratch[1].rel_delay = 4321;
  m.scratch[0].scratch.mode = parmode_t::bend;
  m.scratch[0].scratch.inc = true;
  m.playrec.mode = playrecmode_t::button;
  m.playrec.button[0].mode = evmode_t::midimsg;
  m.playrec.button[0].midimsg = rtmsg_t::cont;
  m.playrec.button[1].mode = evmode_t::prg;
  m.playrec.button[1].program = 99;
  m.playrec.button[2].mode = evmode_t::vchannel;
  m.playrec.button[2].vcfrom = 1;
  m.playrec.button[2].cto = 15;
  m.fader.mode = fadermode_t::button;
  m.fader.fader.minvalue = 127;
  // A minimum above the maximum, so a writer or reader that reorders or clamps the pair would not
  // round-trip.
  m.fader.fader.maxvalue = 3;
  m.tracks.mode = trackmode_t::button;
  m.tracks.track[5].multimode = multimode_t::cycle;
  m.macro.mode = macromode_t::button;
  m.macro.macro[2].track[7] = true;
  m.macro.macro[3].track[15] = true;
  m.vchannel.nchannels = 3;
  m.vchannel.ch[1].cto = 9;
  // Fifteen characters, the longest name the reader accepts for a virtual channel.
  setName(m.vchannel.ch[1].name, "fifteen chars!!");
  // An empty name, which the writer emits as a self-closing element.
  setName(m.vchannel.ch[2].name, "");
  midiinmapping_t in;
  in.mode = inmode_t::ctrl;
  in.ctrl = 74;
  // A channel of -1, the one negative value among the channels set here.
  in.ch = -1;
  in.parameter.controller = 20;
  m.midiin.map.push_back(in);
  in.mode = inmode_t::key;
  in.key = 36;
  in.ch = 15;
  in.button.type = kind_t::multi;
  in.button.multimode = multimode_t::all;
  multievent_t e;
  // Every character that markup needs escaped, to check the writer escapes and the reader
  // unescapes them.
  setName(e.name, "a<b&c>\"d'");
  e.button.mode = evmode_t::event;
  // Together with the target below, this is the redefinition that the load-through-link test
  // expects to resolve to the joystick's first axis, index 1.
  setName(e.button.eventname, "joy X");
  setName(e.button.eventtarget, "bank 2");
  in.button.multi.push_back(e);
  m.midiin.map.push_back(in);
  m.midiin.thru_mode = thrumode_t::unproc;
  m.lights[0].mode = lightmode_t::MIDIButtons;
  m.lights[0].midich = 0;
  m.lights[1].mode = lightmode_t::MIDIctrl;
  m.lights[1].midictrl = 127;
  m.lights[1].showringquick = true;
  m.lights[1].midich = 15;
  resolveMapping(m);  // as the live mapping holds it: names that lead nowhere cleared
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout

TEST(SettingsFileLayout, BeginsWithTheRootAndTheFirstRingAndEndsEveryLineWithCrLf) {
  // rfind from position 0 can only match at position 0, so this is a starts-with check on the root
  // element and the first ring's opening lines.
  std::string text = writeMappingText(defaults());
  EXPECT_EQ(text.rfind("<Korvex version=\"5\">\r\n<scratch type=\"scratch_t\" i=\"0\">\r\n"
                       "<scratch type=\"parameter_t\" i=\"0\">\r\n<type type=\"string\" i=\"0\">single</type>\r\n",
                       0),
            0u)
      << text.substr(0, 200);
  // Eleven is the length of "</Korvex>\r\n": nine characters of tag plus CR and LF.
  EXPECT_EQ(text.substr(text.size() - 11), "</Korvex>\r\n");
  // no bare line feed, no indentation, nothing but one element a line
  std::size_t lines = 0;
  // Walks the text one CRLF-ended line at a time; the ASSERT stops the walk if the last line lacks
  // its CRLF, and each line must hold no stray LF and begin and end with a bracket.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line[0], '<') << line;
    EXPECT_EQ(line.back(), '>') << line;
    at = end + 2;
    ++lines;
  }
  // More than a thousand lines shows fields are not packed several to a line.
  EXPECT_GT(lines, 1000u);
  // simple fields on one line, empty texts self-closing, attributes in order
  for (const char* want : {"<controller type=\"unsigned7\" i=\"0\">12</controller>\r\n",
                           "<inc type=\"bool\" i=\"0\">false</inc>\r\n",
                           "<multiname type=\"string\" i=\"0\">L scratch</multiname>\r\n",
                           "<eventname type=\"string\" i=\"0\"/>\r\n",
                           "<rel_delay type=\"int\" i=\"0\">20</rel_delay>\r\n",
                           "<midich type=\"int\" i=\"0\">-1</midich>\r\n",
                           "<track type=\"button_t\" i=\"15\">\r\n",
                           "<midibutton type=\"unsigned7\" i=\"7\">58</midibutton>\r\n",
                           "<lights type=\"lights_t\" i=\"1\">\r\n<mode type=\"string\" i=\"0\">dm2</mode>\r\n",
                           "<n_map type=\"unsigned7\" i=\"0\">0</n_map>\r\n<thru_mode type=\"string\" i=\"0\">none</thru_mode>\r\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  // the read-only fields of old files are not written
  for (const char* gone : {"<showlight ", "<light ", "<lightlast ", "<multi_exall "})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

// Seven is used here only because the writer has no name for it, as the next checks show: the
// writer emits an empty self-closing mode element, and the reader refuses that empty name with its
// generic error.
TEST(SettingsFileLayout, AValueWithoutANameIsWrittenEmptyAndCannotBeReadBack) {
  mapping_t m = defaults();
  m.fader.mode = static_cast<fadermode_t>(7);
  std::string text = writeMappingText(m);
  EXPECT_NE(text.find("<fader type=\"parameter_t\" i=\"0\">"), std::string::npos);
  // The empty mode follows the fader's parameter block and comes before the first button block, so
  // it is the fader's mode that was written empty.
  EXPECT_NE(text.find("</fader>\r\n<mode type=\"string\" i=\"0\"/>\r\n<a type=\"button_t\""), std::string::npos);
  Loaded r = readText(text);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error reading config file");
}

// The live mapping is assigned after SettingsFile is constructed because construction resets it to
// the defaults; saveFile then writes what the test assigned.
TEST(SettingsFileLayout, SavedFilesAreWellFormedForXmllint) {
  TempDir dir;
  for (const mapping_t& m : {defaults(), busyMapping()}) {
    mapping_t live;
    SettingsFile file(live);
    live = m;
    std::string path = dir.file("check.dm2");
    ASSERT_TRUE(file.saveFile(path));
    // XMLLINT names the checker's program; the path is single-quoted for the shell, and 2>&1
    // merges its messages into what popen reads.
    std::string cmd = std::string(XMLLINT) + " --noout '" + path + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose answers the child's wait status, 0 for a normal exit with code 0, meaning xmllint
    // found the file well formed; the output must also be empty.
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(out, "");
  }
}

// ---------------------------------------------------------------------------
// Round trips

TEST(SettingsFileRoundTrip, DefaultAndBusyMappingsReadBackEqualAndWriteTheSameBytes) {
  // Both the mapping read back and the text written from it must match, so the writer is
  // deterministic and the reader loses nothing.
  for (const mapping_t& m : {defaults(), busyMapping()}) {
    std::string text = writeMappingText(m);
    Loaded r = readText(text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(mappingEqual(r.m, m));
    EXPECT_EQ(writeMappingText(r.m), text);
  }
}

TEST(SettingsFileRoundTrip, AMultiEventNameWithMarkupCharactersIsEscapedAndReadsBackUnchanged) {
  mapping_t m = defaults();
  // An entry name with markup characters, which must be written as entities and unescaped on
  // reading.
  setName(m.tracks.track[0].multi[1].name, "<x & y>");
  std::string text = writeMappingText(m);
  EXPECT_NE(text.find("<name type=\"string\" i=\"0\">&lt;x &amp; y&gt;</name>"), std::string::npos);
  Loaded r = readText(text);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_STREQ(r.m.tracks.track[0].multi[1].name, "<x & y>");
}

TEST(SettingsFileRoundTrip, ListsLongerThanTheFileCanCountAreCutTo127SoTheFileStaysReadable) {
  mapping_t m = defaults();
  // The writer itself cuts both lists to 127 so its text stays readable; saveFile instead refuses
  // such lists, as the test on lists a file cannot hold shows.
  m.tracks.track[3].multi.resize(kMaxMulti);
  midiinmapping_t in;
  m.midiin.map.assign(200, in);
  std::string text = writeMappingText(m);
  Loaded r = readText(text);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.m.tracks.track[3].multi.size(), 127u);
  EXPECT_EQ(r.m.midiin.map.size(), 127u);
}

// ---------------------------------------------------------------------------
// The reader's checks

TEST(SettingsFileReader, RefusesWhatTheRulesRefuse) {
  // Each case edits one element of the default text; all must be refused with the same generic
  // text, so the message never tells which rule failed.
  const std::string good = writeMappingText(defaults());
  // The first cto of 0 in the default text belongs to an event; joined with the following virtual
  // channel name it picks the virtual channel's own cto instead.
  const std::string cto = "<cto type=\"unsigned7\" i=\"0\">0</cto>";
  const std::string vchName = "<name type=\"string\" i=\"0\">Default</name>";
  const std::string trackName = "<multiname type=\"string\" i=\"0\">L upper-left</multiname>";
  // -1 is the default light channel; the cases show -2 and 16 are refused, so -1 to 15 are
  // accepted here.
  const std::string midich = "<midich type=\"int\" i=\"0\">-1</midich>";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"onvalue and offvalue swapped",
       replaceFirst(good,
                    "<onvalue type=\"unsigned7\" i=\"0\">0</onvalue>\r\n<offvalue type=\"unsigned7\" i=\"0\">0</offvalue>",
                    "<offvalue type=\"unsigned7\" i=\"0\">0</offvalue>\r\n<onvalue type=\"unsigned7\" i=\"0\">0</onvalue>")},
      {"a controller of 128",
       replaceFirst(good, "<controller type=\"unsigned7\" i=\"0\">12</controller>",
                    "<controller type=\"unsigned7\" i=\"0\">128</controller>")},
      {"a negative unsigned7",
       replaceFirst(good, "<controller type=\"unsigned7\" i=\"0\">12</controller>",
                    "<controller type=\"unsigned7\" i=\"0\">-1</controller>")},
      {"a wrong type name",
       replaceFirst(good, "<controller type=\"unsigned7\" i=\"0\">12</controller>",
                    "<controller type=\"int\" i=\"0\">12</controller>")},
      {"a wrong index", replaceFirst(good, "<track type=\"button_t\" i=\"4\">", "<track type=\"button_t\" i=\"5\">")},
      {"a missing type", replaceFirst(good, "<warp type=\"warp_t\" i=\"0\">", "<warp i=\"0\">")},
      {"a bool that is not exactly true or false",
       replaceFirst(good, "<inc type=\"bool\" i=\"0\">false</inc>", "<inc type=\"bool\" i=\"0\">False</inc>")},
      {"an enumeration name in another case",
       replaceFirst(good, "<sens type=\"string\" i=\"0\">normal</sens>", "<sens type=\"string\" i=\"0\">Normal</sens>")},
      {"an unknown enumeration name",
       replaceFirst(good, "<sens type=\"string\" i=\"0\">normal</sens>", "<sens type=\"string\" i=\"0\">loud</sens>")},
      {"a name of 17 characters",
       replaceFirst(good, trackName, "<multiname type=\"string\" i=\"0\">seventeen chars!!</multiname>")},
      {"a virtual channel name of 16 characters",
       replaceFirst(good, vchName, "<name type=\"string\" i=\"0\">sixteen chars!!!</name>")},
      {"33 virtual channels",
       replaceFirst(good, "<nchannels type=\"unsigned7\" i=\"0\">1</nchannels>",
                    "<nchannels type=\"unsigned7\" i=\"0\">33</nchannels>")},
      {"more channels counted than stored",
       replaceFirst(good, "<nchannels type=\"unsigned7\" i=\"0\">1</nchannels>",
                    "<nchannels type=\"unsigned7\" i=\"0\">2</nchannels>")},
      {"a virtual channel set to MIDI channel 16",
       replaceFirst(good, cto + "\r\n" + vchName,
                    "<cto type=\"unsigned7\" i=\"0\">16</cto>\r\n" + vchName)},
      {"an event setting a channel to 16", replaceFirst(good, cto, "<cto type=\"unsigned7\" i=\"0\">16</cto>")},
      {"a light channel of 16", replaceFirst(good, midich, "<midich type=\"int\" i=\"0\">16</midich>")},
      {"a light channel of -2", replaceFirst(good, midich, "<midich type=\"int\" i=\"0\">-2</midich>")},
      {"a missing required field", without(good, "warp")},
      {"more multi entries counted than stored",
       replaceFirst(good, "<n_multi type=\"unsigned7\" i=\"0\">4</n_multi>",
                    "<n_multi type=\"unsigned7\" i=\"0\">5</n_multi>")},
  };
  // SCOPED_TRACE names the failing case, and the inequality check proves replaceFirst really
  // changed the text, so a case cannot pass by reading the unchanged file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.text, good);
    Loaded r = readText(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Error reading config file");
  }
}

TEST(SettingsFileReader, ToleratesWhatTheRulesAllow) {
  // Each edit below is one thing the reader tolerates; all are applied to one text and must still
  // read.
  const std::string good = writeMappingText(defaults());
  // other elements between the fields, comments, an XML declaration, LF line ends
  std::string text = replaceFirst(good, "<warp type=\"warp_t\" i=\"0\">",
                                  "<unknown type=\"int\" i=\"9\">1</unknown>\r\n<!-- note -->\r\n"
                                  "<warp type=\"warp_t\" i=\"0\">");
  // The declaration goes in front, and every CRLF becomes LF, so the reader must not depend on the
  // writer's line ends.
  text = "<?xml version=\"1.0\"?>\n" + replaceAll(text, "\r\n", "\n");
  // an int reads its leading number, and anything else as 0
  text = replaceFirst(text, "<rel_delay type=\"int\" i=\"0\">20</rel_delay>",
                      "<rel_delay type=\"int\" i=\"0\">  +250ms</rel_delay>");
  // The first edit already changed the left ring's release delay, so this one hits the right
  // ring's: "  +250ms" reads as 250 and "soon" as 0.
  text = replaceFirst(text, "<rel_delay type=\"int\" i=\"0\">20</rel_delay>",
                      "<rel_delay type=\"int\" i=\"0\">soon</rel_delay>");
  // names up to their limits: 16 characters, and 15 for a virtual channel
  text = replaceFirst(text, "<multiname type=\"string\" i=\"0\">L upper-left</multiname>",
                      "<multiname type=\"string\" i=\"0\">sixteen chars!!!</multiname>");
  // Fifteen characters for the virtual channel name and sixteen for the track name above are both
  // accepted; one more is refused by the cases of the previous test.
  text = replaceFirst(text, "<name type=\"string\" i=\"0\">Default</name>",
                      "<name type=\"string\" i=\"0\">fifteen chars!!</name>");
  Loaded r = readText(text);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.m.scratch[0].rel_delay, 250);
  EXPECT_EQ(r.m.scratch[1].rel_delay, 0);
  EXPECT_STREQ(r.m.tracks.track[0].multiname, "sixteen chars!!!");
  EXPECT_STREQ(r.m.vchannel.ch[0].name, "fifteen chars!!");
}

TEST(SettingsFileReader, AVersion5FileWithoutLightsKeepsTheDefaultLights) {
  // A version 5 file without the lights blocks: lights fall back to the defaults (dm2, channel -1)
  // while the busy mapping's other fields, such as thru_mode, are read.
  std::string text = without(writeMappingText(busyMapping()), "lights");
  ASSERT_EQ(text.find("<lights "), std::string::npos);
  Loaded r = readText(text);
  ASSERT_TRUE(r.ok) << r.error;
  mapping_t d = defaults();
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(r.m.lights[s].mode, lightmode_t::dm2);
    EXPECT_EQ(r.m.lights[s].midich, -1);
    EXPECT_EQ(r.m.lights[s].midibutton[0], d.lights[s].midibutton[0]);
  }
  EXPECT_EQ(r.m.midiin.thru_mode, thrumode_t::unproc);  // the rest was read
}

TEST(SettingsFileReader, VersionAndRootChecks) {
  // A missing version attribute, another root name and the root in lower case all report version
  // 0; an empty, truncated or mismatched text is "corrupt". Version 1 is refused even though
  // versions 2 to 4 are converted.
  const std::string good = writeMappingText(defaults());
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {replaceFirst(good, "<Korvex version=\"5\">", "<Korvex version=\"6\">"),
       "Incompatible version. Current version is 5, file has version 6."},
      {replaceFirst(good, "<Korvex version=\"5\">", "<Korvex version=\"1\">"),
       "Incompatible version. Current version is 5, file has version 1."},
      {replaceFirst(good, "<Korvex version=\"5\">", "<Korvex>"),
       "Incompatible version. Current version is 5, file has version 0."},
      {"<Other version=\"5\"><scratch/></Other>", "Incompatible version. Current version is 5, file has version 0."},
      {replaceAll(good, "Korvex", "korvex"), "Incompatible version. Current version is 5, file has version 0."},
      {"", "Config file is corrupt"},
      {good.substr(0, good.size() / 2), "Config file is corrupt"},
      {replaceFirst(good, "</warp>", "</warp_t>"), "Config file is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Loaded r = readText(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(SettingsFileReader, MultiEventsNestedDeeperThanTheLimitAreRefused) {
  // Builds a chain of `depth` multi events, each holding one entry whose button is the next link;
  // kMaxMultiNesting levels read, one more is refused.
  auto nested = [](int depth) {
    mapping_t m = defaults();
    button_t* b = &m.tracks.track[0];
    for (int i = 0; i < depth; ++i) {
      b->type = kind_t::multi;
      b->multi.assign(1, multievent_t{});
      b = &b->multi[0].button;
    }
    return writeMappingText(m);
  };
  EXPECT_TRUE(readText(nested(kMaxMultiNesting)).ok);
  Loaded r = readText(nested(kMaxMultiNesting + 1));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error reading config file");
}

// ---------------------------------------------------------------------------
// Older versions

namespace {

// The default text turned into one of an older version: its version number, and the
// fields that version did not have yet removed or written the old way.
std::string asVersion(const mapping_t& m, int version) {
  // No older version has the lights blocks; before 4 the rings' release event fields go, and
  // before 3 thru_mode goes and multimode "one" or "all" becomes multi_exall false or true.
  std::string text = writeMappingText(m);
  text = replaceFirst(text, "<Korvex version=\"5\">", "<Korvex version=\"" + std::to_string(version) + "\">");
  text = without(text, "lights");
  if (version < 4) {
    text = without(without(without(text, "enable_relevent"), "relevent"), "rel_delay");
  }
  if (version < 3) {
    text = without(text, "thru_mode");
    text = replaceAll(text, "<multimode type=\"string\" i=\"0\">one</multimode>",
                      "<multi_exall type=\"bool\" i=\"0\">false</multi_exall>");
    text = replaceAll(text, "<multimode type=\"string\" i=\"0\">all</multimode>",
                      "<multi_exall type=\"bool\" i=\"0\">true</multi_exall>");
  }
  return text;
}

std::string withOldLights(std::string text, bool light, bool lightlast, bool showLeft) {
  // "light" and "lightlast" follow the tracks' three buttons; "showlight" follows a
  // ring's parameter
  std::size_t macro = text.find("<macro type=\"macro_t\" i=\"0\">");
  // The macro block begins right after "</tracks>\r\n", so stepping back those eleven characters
  // puts the two old fields inside tracks, after its last child.
  text.insert(macro - std::string("</tracks>\r\n").size(),
              std::string("<light type=\"bool\" i=\"0\">") + (light ? "true" : "false") + "</light>\r\n" +
                  "<lightlast type=\"bool\" i=\"0\">" + (lightlast ? "true" : "false") + "</lightlast>\r\n");
  // The first "</scratch>" followed by "<invert " ends the left ring's inner parameter block, so
  // showlight is added to the left ring only.
  if (showLeft)
    text = replaceFirst(text, "</scratch>\r\n<invert ", "</scratch>\r\n<showlight type=\"bool\" i=\"0\">true</showlight>\r\n<invert ");
  return text;
}

}  // namespace

// multi_exall true reads as "all" and false as "one"; thru_mode, absent in version 2, reads as
// none even though the mapping written had "all".
TEST(SettingsFileVersions, Version2MultiExallAndNoThru) {
  mapping_t m = defaults();
  m.tracks.track[2].multimode = multimode_t::all;
  m.midiin.thru_mode = thrumode_t::all;  // not in the file: reads as none
  std::string text = asVersion(m, 2);
  ASSERT_NE(text.find("<multi_exall type=\"bool\" i=\"0\">true</multi_exall>"), std::string::npos);
  ASSERT_EQ(text.find("<multimode "), std::string::npos);
  int version = 0;
  mapping_t got;
  std::string error;
  ASSERT_TRUE(readMappingText(text, got, error, &version)) << error;
  EXPECT_EQ(version, 2);
  EXPECT_EQ(got.tracks.track[2].multimode, multimode_t::all);
  EXPECT_EQ(got.tracks.track[1].multimode, multimode_t::one);
  EXPECT_EQ(got.warp.button[0].multimode, multimode_t::all);
  EXPECT_EQ(got.midiin.thru_mode, thrumode_t::none);
  // a version 2 file with the newer field instead is refused
  Loaded r = readText(replaceFirst(writeMappingText(m), "<Korvex version=\"5\">", "<Korvex version=\"2\">"));
  EXPECT_FALSE(r.ok);
}

TEST(SettingsFileVersions, Version3RingsHaveTheFixedReleaseEvent) {
  // Whatever the file held, a version 3 file reads with the release event disabled, a 20 ms delay
  // and a fixed key event on both rings.
  mapping_t m = busyMapping();  // its right ring's release event is enabled
  Loaded r = readText(asVersion(m, 3));
  ASSERT_TRUE(r.ok) << r.error;
  for (const scratch_t& s : r.m.scratch) {
    EXPECT_FALSE(s.enable_relevent);
    EXPECT_EQ(s.rel_delay, 20);
    EXPECT_EQ(s.relevent.type, kind_t::single);
    EXPECT_EQ(s.relevent.mode, evmode_t::key);
    EXPECT_EQ(s.relevent.key, 1);
    EXPECT_EQ(s.relevent.controller, 1);
    EXPECT_EQ(s.relevent.onvalue, 127);
    EXPECT_EQ(s.relevent.offvalue, 0);
    EXPECT_EQ(s.relevent.vchannel, 0);
  }
  EXPECT_EQ(r.m.scratch[1].sens, sens_t::veryhigh);  // read up to "sens"
  EXPECT_EQ(r.m.midiin.thru_mode, thrumode_t::unproc);
}

TEST(SettingsFileVersions, BeforeVersion5TheLightModesComeFromTracksAndRings) {
  // From the cases: showlight gives the left ring "ringpos"; otherwise tracks in mix mode give
  // dm2, and in button mode light gives trackcurrent, lightlast alone tracklast, and neither
  // disabled. The right ring follows the same rules without showlight.
  struct Case {
    trackmode_t tracks;
    bool light, lightlast, showLeft;
    lightmode_t left, right;
  } cases[] = {
      {trackmode_t::mix, true, true, false, lightmode_t::dm2, lightmode_t::dm2},
      {trackmode_t::button, true, true, false, lightmode_t::trackcurrent, lightmode_t::trackcurrent},
      {trackmode_t::button, false, true, false, lightmode_t::tracklast, lightmode_t::tracklast},
      {trackmode_t::button, false, false, false, lightmode_t::disabled, lightmode_t::disabled},
      {trackmode_t::button, false, true, true, lightmode_t::ringpos, lightmode_t::tracklast},
      {trackmode_t::mix, false, false, true, lightmode_t::ringpos, lightmode_t::dm2},
  };
  // The same table holds for versions 4, 3 and 2.
  for (int version : {4, 3, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "version " << version << " light " << c.light << " lightlast "
                                      << c.lightlast << " showlight " << c.showLeft);
      mapping_t m = defaults();
      m.tracks.mode = c.tracks;
      m.lights[0].mode = m.lights[1].mode = lightmode_t::MIDIctrl;  // not in old files
      Loaded r = readText(withOldLights(asVersion(m, version), c.light, c.lightlast, c.showLeft));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.m.lights[0].mode, c.left);
      EXPECT_EQ(r.m.lights[1].mode, c.right);
    }
  }
}

// ---------------------------------------------------------------------------
// The settings-file object

TEST(SettingsFileObject, StartsWithTheResolvedDefaults) {
  mapping_t live;
  // A value the constructor must overwrite: SettingsFile fills the live mapping with the resolved
  // defaults and starts unmodified.
  live.vchannel.nchannels = 0;
  SettingsFile file(live);
  EXPECT_TRUE(mappingEqual(live, defaults()));
  EXPECT_NE(live.warp.button[0].multi[0].button.target_param, nullptr);  // names resolved
  EXPECT_FALSE(file.modified());
}

TEST(SettingsFileObject, SaveAndLoadRoundTripThroughTheLiveMapping) {
  TempDir dir;
  mapping_t live;
  SettingsFile file(live);
  // link copies the mapping into the live one and sets the modified flag when it differs.
  file.link(busyMapping());
  EXPECT_TRUE(file.modified());
  std::string path = dir.file("set.dm2");
  ASSERT_TRUE(file.saveFile(path));
  EXPECT_FALSE(file.modified());
  EXPECT_EQ(slurp(path), writeMappingText(busyMapping()));

  mapping_t other;
  SettingsFile second(other);
  // The flag is set by hand and the error preset to "stale" to prove a successful load clears
  // both.
  second.setModified(true);
  std::string error = "stale";
  ASSERT_TRUE(second.loadFile(path, error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(second.modified());
  EXPECT_EQ(second.version(), 5);
  // The mapping loaded from the file equals the busy one, and version() reports the file's
  // version, 5.
  EXPECT_TRUE(mappingEqual(other, busyMapping()));
  // loaded through Link: the redefinition in the input mapping found its target
  const button_t& redefine = other.midiin.map[1].button.multi[0].button;
  EXPECT_EQ(redefine.target_param, &other.joy.axis[0]);
  EXPECT_EQ(redefine.target_index, 1);
  EXPECT_EQ(other.midiin.map[1].button.multi[0].state, kEntryLatched);
}

TEST(SettingsFileObject, LinkMarksModifiedOnlyWhenTheMappingChanges) {
  mapping_t live;
  SettingsFile file(live);
  // Linking a mapping equal to the live one leaves the flag clear.
  file.link(defaults());
  EXPECT_FALSE(file.modified());
  mapping_t changed = defaults();
  changed.fader.fader.controller = 11;
  file.link(changed);
  EXPECT_TRUE(file.modified());
  EXPECT_EQ(live.fader.fader.controller, 11);
  // Linking the same changed mapping again keeps the flag set.
  file.link(changed);
  EXPECT_TRUE(file.modified());  // stays set until a load or a save
}

TEST(SettingsFileObject, AFailedLoadLeavesTheMappingAndTheFlagAsTheyWere) {
  TempDir dir;
  // Three files refused for different reasons: cut off, a future version, and a controller of 128.
  spit(dir.file("corrupt.dm2"), "<Korvex version=\"5\"><scratch>");
  spit(dir.file("future.dm2"), "<Korvex version=\"6\"/>");
  spit(dir.file("unreadable.dm2"), replaceFirst(writeMappingText(defaults()), ">12</controller>", ">128</controller>"));
  std::filesystem::create_directory(dir.file("folder.dm2"));
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {"", "Empty filename"},
      {dir.file("missing.dm2"), "Couldn't open file"},
      {dir.file("folder.dm2"), "Couldn't open file"},
      {dir.file("corrupt.dm2"), "Config file is corrupt"},
      {dir.file("future.dm2"), "Incompatible version. Current version is 5, file has version 6."},
      {dir.file("unreadable.dm2"), "Error reading config file"},
  };
  mapping_t live;
  SettingsFile file(live);
  file.link(busyMapping());
  ASSERT_TRUE(file.modified());
  // Every failure must leave the live mapping equal to the busy one and the flag still set, so a
  // load only replaces the mapping when it succeeds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(file.loadFile(c.path, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(mappingEqual(live, busyMapping()));
    EXPECT_TRUE(file.modified());
  }
}

TEST(SettingsFileObject, ASaveThatCannotBeWrittenWholeFailsAndKeepsTheFlag) {
  TempDir dir;
  mapping_t live;
  SettingsFile file(live);
  file.setModified(true);
  // A path whose folders do not exist cannot be written, and the flag stays set.
  EXPECT_FALSE(file.saveFile(dir.file("no/such/folder/set.dm2")));
  EXPECT_TRUE(file.modified());
  // Only tried where /dev/full exists and is writable.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(file.saveFile("/dev/full"));  // opens, but every write fails
    EXPECT_TRUE(file.modified());
  }
}

namespace {

// Runs `body` in a child process and answers its exit status, or -1 when it did not end
// within `seconds` (it is then killed).
template <class Body>
int inChild(Body body, int seconds = 10) {
  // The child runs the body and leaves with _exit, skipping the test framework's exit handlers;
  // the noexcept lambda turns an escaping exception into std::terminate.
  pid_t pid = ::fork();
  if (pid == 0) {
    // As in the program: an exception that escapes ends the process (SIGABRT).
    auto run = [&]() noexcept { return body(); };
    ::_exit(run());
  }
  int status = 0;
  // Polls every 10 ms, seconds × 100 times: 1000 polls for the default 10 seconds. The answer is
  // the raw wait status, read with WIFEXITED and WEXITSTATUS.
  for (int waited = 0; waited < seconds * 100; ++waited) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // Reached only on timeout, after the child is killed and reaped so no zombie remains.
  return -1;
}

}  // namespace

// A save that fails halfway (a full disk, a file size limit) leaves the file as it was:
// the next load still finds the settings, not a torn file.
TEST(SettingsFileObject, ASaveThatFailsHalfwayKeepsThePreviousFileWhole) {
  TempDir dir;
  const std::string path = dir.file("set.dm2");
  mapping_t live;
  SettingsFile file(live);
  file.link(busyMapping());
  ASSERT_TRUE(file.saveFile(path));
  const std::string before = slurp(path);
  // The saved file must exceed 20480 bytes so the size limit below cuts the new write part-way.
  ASSERT_GT(before.size(), 20480u);
  mapping_t changed = busyMapping();
  changed.fader.fader.controller = 33;
  file.link(changed);
  std::string error;
  {
    // The limit holds only inside this block, so the reads after it are not limited.
    FileSizeLimit full(20480);
    EXPECT_FALSE(file.saveFile(path, &error));
  }
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(file.modified());
  EXPECT_TRUE(slurp(path) == before) << "the file as it was";
  // The directory must still hold just set.dm2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), {}), 1) << "no temporary file left";
  mapping_t back;
  SettingsFile second(back);
  // The file on disk still holds the busy mapping saved first, not the changed one.
  ASSERT_TRUE(second.loadFile(path, error)) << error;
  EXPECT_TRUE(mappingEqual(back, busyMapping()));
}

// Saving replaces a regular file only: a device or a pipe is refused with the reason
// (nothing is written into it, and it stays what it was); a link's file is replaced
// and the link and the file's permissions stay.
TEST(SettingsFileObject, ASaveRefusesWhatIsNotARegularFileAndKeepsLinksAndPermissions) {
  TempDir dir;
  mapping_t live;
  SettingsFile file(live);
  file.setModified(true);
  std::string error;
  // /dev/null is refused before anything is written, and the flag stays set.
  EXPECT_FALSE(file.saveFile("/dev/null", &error));
  EXPECT_EQ(error, "it is not a regular file");
  EXPECT_TRUE(file.modified());

  // A regular file with mode 0640 and a relative symlink to it; saving through the link must
  // replace real.dm2's content, keep the link a link, and keep the 0640 permissions.
  spit(dir.file("real.dm2"), "old");
  ::chmod(dir.file("real.dm2").c_str(), 0640);
  std::filesystem::create_symlink("real.dm2", dir.file("link.dm2"));
  ASSERT_TRUE(file.saveFile(dir.file("link.dm2"), &error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.dm2")));
  // The live mapping is still the defaults from construction, so the target holds their text.
  EXPECT_TRUE(slurp(dir.file("real.dm2")) == writeMappingText(live));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("real.dm2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A list longer than a file can count is never cut silently: the save fails and says
// which list is too long, and the file and the modified flag stay as they were.
TEST(SettingsFileObject, ASaveOfAListTheFileCannotHoldFailsAndSaysWhich) {
  // The file starts as "old" and must still be "old" after every refused save.
  TempDir dir;
  const std::string path = dir.file("set.dm2");
  spit(path, "old");
  struct Case {
    std::function<void(mapping_t&)> grow;
    const char* says;
  } cases[] = {
      {[](mapping_t& m) { m.midiin.map.assign(128, midiinmapping_t{}); }, "128 MIDI input mappings"},
      {[](mapping_t& m) { m.tracks.track[3].multi.resize(kMaxMulti); }, "128 entries"},
      {[](mapping_t& m) { m.joy.axis[1].multi.resize(kMaxMulti); }, "128 entries"},
      {[](mapping_t& m) { m.warp.button[0].multi[0].button.multi.resize(kMaxMulti); }, "128 entries"},
  };
  // Each case grows one list to 128: the input mappings, a track's entries, a joystick axis's
  // entries, and entries nested inside a warp button's multi event. The error must name the list
  // and the limit 127.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    mapping_t live;
    SettingsFile file(live);
    mapping_t big = defaults();
    c.grow(big);
    file.link(big);
    std::string error;
    EXPECT_FALSE(file.saveFile(path, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find("127"), std::string::npos) << error;
    EXPECT_TRUE(file.modified());
    EXPECT_TRUE(slurp(path) == "old");
  }
}

// Loading never waits on what stands at the path: a named pipe (here with a writer that
// never finishes) is refused at once, as is a file larger than a settings file can be.
TEST(SettingsFileObject, ALoadRefusesPipesAndOversizedFilesAtOnce) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.dm2");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string big = dir.file("big.dm2");
  {
    std::ofstream out(big, std::ios::binary);
    out << "<Korvex version=\"5\">";
    // kMaxSettingsFileBytes spaces plus the root tags put the file just over the size a settings
    // file may have.
    out << std::string(kMaxSettingsFileBytes, ' ');
    out << "</Korvex>";
  }
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {pipe, "Couldn't open file: not a regular file"},
      {big, "Couldn't open file: larger than 8 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Runs in a child so a load that blocks on the pipe is killed after the timeout instead of
    // hanging the test run.
    const int status = inChild([&] {
      // Opening a FIFO read-write does not block on Linux; with this writer present, a reader
      // opening the pipe would succeed and then wait forever for data.
      const int writer = ::open(pipe.c_str(), O_RDWR);  // a writer that never closes
      mapping_t live;
      SettingsFile file(live);
      std::string error;
      const bool ok = file.loadFile(c.path, error);
      ::close(writer);
      // Exit code 0 only when the load failed with exactly the expected text and left the live
      // mapping at the defaults.
      return !ok && error == c.error && mappingEqual(live, defaults()) ? 0 : 1;
    });
    // -1 means the child ran out of time, so the load waited on what stands at the path.
    EXPECT_NE(status, -1) << "the load waited";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Running out of memory while a file is parsed is a failed load ("Out of memory"), not
// the end of the program.
TEST(SettingsFileObject, RunningOutOfMemoryWhileParsingIsAFailedLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address space limit cannot be set under the sanitizers";
#endif
  TempDir dir;
  const std::string path = dir.file("many.dm2");
  {
    std::ofstream out(path, std::ios::binary);
    out << "<Korvex version=\"5\">";
    for (int i = 0; i < 1'000'000; ++i) out << "<a/>";
    out << "</Korvex>";
  }
  const int status = inChild([&] {
    mapping_t live;
    SettingsFile file(live);
    mapping_t busy = busyMapping();
    // The busy mapping is built and linked before the limit is set, so its own allocations do not
    // run into it.
    file.link(busy);
    // Little room to spare: the parse of a million elements needs far more.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    // The first field of /proc/self/statm is the process's total size in pages; the limit becomes
    // that size in bytes plus 24 MB (24 << 20 = 25,165,824 bytes).
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    limit.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (24ul << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    std::string error;
    const bool ok = file.loadFile(path, error);
    // Success means the load failed with "Out of memory" and the live mapping still equals the
    // busy one.
    return !ok && error == "Out of memory" && mappingEqual(live, busy) ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
