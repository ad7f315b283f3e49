// The looper's preset: the committed file and picture are what the generator makes
// from the mapping in code, the file loads back to that mapping, and every control
// sends what the looper's MIDI control expects.
#include "bridge/presets/vantorpreset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/mapping/settingsfile.h"
#include "bridge/presets/dm2picture.h"

using namespace korvex;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(const std::string& cmd, int& status) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

const std::string kFile = std::string(PRESET_DIR) + "/vantor.dm2";
const std::string kPicture = std::string(PRESET_DIR) + "/vantor-dm2.svg";

}  // namespace

TEST(VantorPreset, TheCommittedFileAndPictureAreWhatTheGeneratorWrites) {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvex-preset-XXXXXX").string();
  std::string dir = ::mkdtemp(pattern.data());
  int status = -1;
  std::string out = run(std::string(PRESETGEN) + " --picture '" + dir + "/p.svg' '" + dir + "/v.dm2'", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(slurp(dir + "/v.dm2"), slurp(kFile))
      << "vantor.dm2 is out of date: run korvex_presetgen --picture bridge/presets/vantor-dm2.svg "
         "bridge/presets/vantor.dm2";
  EXPECT_EQ(slurp(dir + "/p.svg"), slurp(kPicture)) << "vantor-dm2.svg is out of date";
  std::filesystem::remove_all(dir);

  EXPECT_EQ(slurp(kFile), writeMappingText(vantorPreset()));
  out = run(std::string(XMLLINT) + " --noout '" + kFile + "' '" + kPicture + "'", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

TEST(VantorPreset, LoadsBackToTheMappingInCode) {
  mapping_t live;
  SettingsFile file(live);
  std::string error;
  ASSERT_TRUE(file.loadFile(kFile, error)) << error;
  EXPECT_TRUE(mappingEqual(live, vantorPreset()));
  EXPECT_FALSE(file.modified());
}

TEST(VantorPreset, EveryControlSendsWhatTheLooperExpects) {
  mapping_t m = vantorPreset();
  ASSERT_EQ(m.vchannel.nchannels, 1);
  EXPECT_EQ(m.vchannel.ch[0].cto, 0);  // MIDI channel 1

  auto isNote = [&](const button_t& b, int key) {
    return b.type == kind_t::single && b.mode == evmode_t::key && b.key == key && b.vchannel == 0;
  };
  // The pads, clockwise from the top like a clock face: the top pad (position
  // "upper", bit 7) is loop point 1, the one right of it 2, ... upper-left 8.
  const int leftClockwise[8] = {7, 6, 5, 4, 3, 2, 1, 0};
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(isNote(m.tracks.track[leftClockwise[k]], 60 + k));
    EXPECT_TRUE(isNote(m.tracks.track[8 + leftClockwise[k]], 68 + k));
    EXPECT_EQ(looperNote(m.tracks.track[8 + leftClockwise[k]].key), "B loop " + std::to_string(k + 1));
  }
  EXPECT_EQ(m.tracks.mode, trackmode_t::button);  // the pads send plain presses and releases
  EXPECT_EQ(m.playrec.mode, playrecmode_t::button);
  EXPECT_EQ(m.fader.mode, fadermode_t::button);
  EXPECT_EQ(m.macro.mode, macromode_t::button);

  struct Key {
    const char* control;
    const button_t& event;
    int note;
    const char* looper;
  } keys[] = {
      {"Stop", m.playrec.button[0], 0, "stop"},
      {"Play", m.playrec.button[1], 1, "restart"},
      {"Rec", m.playrec.button[2], 2, "next track"},
      {"A", m.fader.a, 38, "deck A"},
      {"B", m.fader.b, 39, "deck B"},
      {"macro 1", m.macro.button[0], 40, "FX 1"},
      {"macro 4", m.macro.button[3], 43, "FX 4"},
      {"left lock", m.tracks.button[0], 80, "Shift"},
      {"right lock", m.tracks.button[1], 80, "Shift"},
      {"Solo", m.tracks.button[2], 80, "Shift"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.control);
    EXPECT_TRUE(isNote(k.event, k.note));
    EXPECT_EQ(looperNote(k.note), k.looper);
  }

  // Rings: jog wheels on 12 and 13, absolute over the full range, turning endlessly.
  for (int side = 0; side < 2; ++side) {
    const scratch_t& s = m.scratch[side];
    EXPECT_EQ(s.scratch.type, kind_t::single);
    EXPECT_EQ(s.scratch.mode, parmode_t::ctrl);
    EXPECT_FALSE(s.scratch.inc);
    EXPECT_EQ(s.scratch.controller, 12 + side);
    EXPECT_EQ(s.scratch.minvalue, 0);
    EXPECT_EQ(s.scratch.maxvalue, 127);
    EXPECT_EQ(s.mode, scratchmode_t::overflow);
    EXPECT_FALSE(s.enable_relevent);
  }
  // The crossfader: delay time.
  EXPECT_EQ(m.fader.fader.type, kind_t::single);
  EXPECT_EQ(m.fader.fader.controller, 10);

  // The joystick: delay amount on X and filter on Y, one bank per deck choice; the
  // warp buttons point both axes at a bank, and their redefinitions found them.
  const int firstController[2] = {7, 1};
  for (int axis = 0; axis < 2; ++axis) {
    const parameter_t& p = m.joy.axis[axis];
    ASSERT_EQ(p.type, kind_t::multi);
    ASSERT_EQ(p.multi.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::string(p.multi[i].name), "bank " + std::to_string(i + 1));
      EXPECT_EQ(p.multi[i].parameter.controller, firstController[axis] + i);
      EXPECT_EQ(p.multi[i].parameter.mode, parmode_t::ctrl);
    }
  }
  for (int w = 0; w < 3; ++w) {
    const button_t& warp = m.warp.button[w];
    ASSERT_EQ(warp.multi.size(), 2u);
    EXPECT_EQ(warp.multi[0].button.target_param, &m.joy.axis[0]);
    EXPECT_EQ(warp.multi[1].button.target_param, &m.joy.axis[1]);
    EXPECT_EQ(warp.multi[0].button.target_index, w);
  }
  EXPECT_EQ(looperController(7), "delay A");
  EXPECT_EQ(looperController(3), "filter B");

  for (const lights_t& l : m.lights) EXPECT_EQ(l.mode, lightmode_t::tracklast);
}

TEST(VantorPreset, GeneratorHelpAndMistakes) {
  int status = -1;
  std::string out = run(std::string(PRESETGEN) + " --help", status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("Usage: korvex_presetgen"), std::string::npos);
  out = run(std::string(PRESETGEN), status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  out = run(std::string(PRESETGEN) + " /no/such/folder/v.dm2", status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("cannot write '/no/such/folder/v.dm2'"), std::string::npos) << out;
}
