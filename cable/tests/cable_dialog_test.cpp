// The configuration dialog's rules, the string table and the feedback rules, without
// a display and without other processes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <memory>
#include <string>
#include <vector>

#include "cable/config.h"
#include "cable/settings.h"
#include "cable/tests/peer.h"
#include "platform/ui/messagebox.h"

namespace cabletest {
namespace {

using namespace tandix;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CableDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_boxes.clear();
    b = std::make_unique<SharedBlock>();
    for (auto& s : b->settings) s = -1;
    b->cache.id = 42;
    b->enabled = 1;
  }
  RigEnv env;
  std::unique_ptr<SharedBlock> b;
};

TEST_F(CableDialog, OpeningShowsTheLoadedValues) {
  env.setSetting("MaxPort", 12);
  env.setSetting("FeedBackDetect", 0);
  ConfigureDialog d(*b, recordBox);
  d.open();
  EXPECT_EQ("Tandix NT ver. 1.71 Beta", d.text(kIdVersion));
  EXPECT_EQ("12", d.text(kIdPorts));
  EXPECT_EQ(0, d.selectedMode());
  EXPECT_EQ("103", d.text(kIdCtrlId));
  EXPECT_FALSE(d.enabled(kIdCtrlId));
  EXPECT_EQ("Detect by &Controller ID", d.text(kIdModeCtrl));
  EXPECT_EQ("&Data Rate, then Ctrl ID", d.text(kIdModeBoth));
}

struct OkCase {
  const char* name;
  DWORD maxPort;
  int radio;
  const char* ctrlId;
  int result;             // 1, 2 or -1 (stays open)
  const char* warning;    // box shown, or ""
  int savedId;            // FeedBackID in the registry afterwards (-1: not saved)
};

class CableDialogOk : public CableDialog, public ::testing::WithParamInterface<OkCase> {};

TEST_P(CableDialogOk, Rules) {
  const OkCase& c = GetParam();
  env.setSetting("MaxPort", c.maxPort);
  env.setSetting("FeedBackDetect", 1);
  ConfigureDialog d(*b, recordBox);
  d.open();
  d.selectRadio(c.radio);
  d.setText(kIdCtrlId, c.ctrlId);
  EXPECT_EQ(c.result, d.ok());
  if (*c.warning) {
    ASSERT_EQ(1u, g_boxes.size());
    EXPECT_EQ(std::string("Tandix NT|") + c.warning, g_boxes[0]);
  } else {
    EXPECT_TRUE(g_boxes.empty());
  }
  // A refused OK leaves the driver enabled; a saved one marks the cache for reloading.
  EXPECT_EQ(1, b->enabled.load());
  int values[kSettingCount];
  loadSettings(values);
  if (c.savedId >= 0) {
    EXPECT_EQ(c.savedId, values[kFeedBackID]);
    EXPECT_EQ(c.radio - kIdModeNone, values[kFeedBackDetect]);
    EXPECT_EQ(-1, b->cache.id.load());
  } else {
    EXPECT_EQ(1, values[kFeedBackDetect]);
    EXPECT_EQ(42, b->cache.id.load());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CableDialogOk,
    ::testing::Values(
        OkCase{"same_count", 8, kIdModeCtrl, "50", 1, "", 50},
        OkCase{"four_ports", 4, kIdModeCtrl, "50", 1, "", 50},
        OkCase{"too_many_ports", 12, kIdModeCtrl, "50", -1,
               "Value too large, number of ports must be between 1 and 8", -1},
        OkCase{"id_too_large_ctrl_mode", 8, kIdModeCtrl, "200", -1,
               "Value too large, controller ID must be between 0 and 127", -1},
        OkCase{"id_too_large_both_mode", 8, kIdModeBoth, "200", -1,
               "Value too large, controller ID must be between 0 and 127", -1},
        OkCase{"id_too_large_rate_mode", 8, kIdModeRate, "200", 1, "", 103},
        OkCase{"id_not_a_number", 8, kIdModeRate, "abc", 1, "", 0}),
    [](const ::testing::TestParamInfo<OkCase>& info) { return std::string(info.param.name); });

TEST_F(CableDialog, ZeroPortsIsTooSmallAndHelpShowsTheLimit) {
  env.setSetting("MaxPort", 0);
  ConfigureDialog d(*b, recordBox);
  d.open();
  EXPECT_EQ("8", d.text(kIdPorts));  // a count below 1 is shown as 8
  d.help();
  ASSERT_EQ(1u, g_boxes.size());
  EXPECT_EQ(0u, g_boxes[0].find("Tandix NT|Enter the number of ports you wish to enable (between 1 and 8).\r"));
  // 8 shown against an old count of 0: saved, restart needed.
  EXPECT_EQ(2, d.ok());
  EXPECT_EQ(0, d.cancel());
}

TEST_F(CableDialog, StringTableAndNumbers) {
  EXPECT_STREQ("Null Instance", loadText(416));
  EXPECT_STREQ("Value too small, number of ports must be between 1 and 8", loadText(414, "small", 8));
  EXPECT_STREQ("Unknown Error", loadText(417));
  EXPECT_STREQ("", loadText(999));
  struct {
    const char* text;
    unsigned value;
  } numbers[] = {{"12", 12}, {" 7 ", 7}, {"", 0}, {"1a", 0}, {"-3", 0}, {"99999999999", 0}};
  for (auto& n : numbers) EXPECT_EQ(n.value, readNumber(n.text)) << n.text;
}

// A registry that cannot take the save: the hive file may not grow beyond `room` bytes
// more than it has (a file size limit, which holds for every user). OK then says the
// settings were not saved, keeps the dialog open and leaves registry, shared settings,
// cache and enabled flag as they were, also when the first values went in before a
// later one failed.
TEST_F(CableDialog, AFailedSaveIsReportedAndNothingIsHalfSaved) {
  struct Case {
    const char* name;
    long room;  // -1: not even a value of the same size can be written
  } cases[] = {{"first_value_fails", -1}, {"third_value_fails", 0}};
  for (const Case& c : cases) {
    SetUp();
    RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey);  // the case before saved all six
    // MaxPort and FeedBackDetect exist, so writing them keeps the hive's size; the
    // missing FeedBackID would make it grow.
    env.setSetting("MaxPort", 8);
    env.setSetting("FeedBackDetect", 1);
    const std::string hive = env.root() + "/registry/HKEY_CURRENT_USER.hive";
    ConfigureDialog d(*b, recordBox);
    d.open();
    int shared[kSettingCount];
    for (int i = 0; i < kSettingCount; ++i) shared[i] = b->settings[i].load();
    b->cache.id = 42;
    d.selectRadio(kIdModeRate);
    const std::string before = slurp(hive);
    ASSERT_FALSE(before.empty());

    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(static_cast<long>(before.size()) + c.room);
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    const int result = d.ok();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(ConfigureDialog::kStayOpen, result) << c.name;
    ASSERT_EQ(1u, g_boxes.size()) << c.name;
    EXPECT_EQ(
        "Tandix NT|The settings could not be saved: the registry could not be written. Nothing was changed.",
        g_boxes[0]);
    EXPECT_EQ(before, slurp(hive)) << c.name;
    for (int i = 0; i < kSettingCount; ++i) EXPECT_EQ(shared[i], b->settings[i].load()) << c.name << " " << i;
    EXPECT_EQ(42, b->cache.id.load()) << c.name;
    EXPECT_EQ(1, b->enabled.load()) << c.name;
    // With room again the same OK saves.
    EXPECT_EQ(1, d.ok()) << c.name;
    int values[kSettingCount];
    loadSettings(values);
    EXPECT_EQ(2, values[kFeedBackDetect]) << c.name;
  }
}

TEST_F(CableDialog, SettingsKeepDefaultsForMissingOrWronglyTypedValues) {
  env.setSetting("DataRate", 500);
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegSetValueExA(key, "FeedBackID", 0, REG_SZ, reinterpret_cast<const BYTE*>("5"), 2);
  RegCloseKey(key);
  int values[kSettingCount];
  loadSettings(values);
  const int expected[kSettingCount] = {8, 3, 103, 500, 0, 0};
  for (int i = 0; i < kSettingCount; ++i) EXPECT_EQ(expected[i], values[i]) << kSettingNames[i];
}

TEST_F(CableDialog, RateWindowsAndCounter) {
  reloadCache(*b);
  resetPortFeedback(*b, 0);
  // 30 after an open: the 21st message is the first with the probe due, then every 51st.
  int due = 0, first = 0;
  for (int k = 1; k <= 200; ++k)
    if (advanceCounter(*b, 0)) {
      if (!due++) first = k;
    }
  EXPECT_EQ(21, first);
  EXPECT_EQ(4, due);  // 21, 72, 123, 174

  // The rate is counted over about a second. 2048 a second is the limit: 3000
  // messages within 100 ms go above it (3001 over 1099 ms: 2730).
  EXPECT_TRUE(measureRate(*b, 0, 100000));
  bool within = true;
  for (int k = 0; k < 3000; ++k) within = measureRate(*b, 0, 100000 + k / 30);
  EXPECT_FALSE(within);
  EXPECT_EQ(1, b->feedback[0].exceeded.load());
  EXPECT_EQ(2730u, b->feedback[0].rate.load());
  // Two quiet seconds later the new window brings it under the limit again.
  EXPECT_TRUE(measureRate(*b, 0, 102000));
  EXPECT_EQ(1501u, b->feedback[0].rate.load());
  EXPECT_EQ(0, b->feedback[0].exceeded.load());
}

TEST_F(CableDialog, FeedbackCheckPerMode) {
  const DWORD probe0 = probeMessage(103, 0);
  EXPECT_EQ(0x67B0u, probe0);
  struct {
    DWORD mode;
    bool exceeded;
    DWORD message;
    bool detected;
  } cases[] = {
      {1, false, 0x67B4, true},  {1, false, 0x01B0, false}, {2, true, 0x903C90, true}, {2, false, 0x67B0, false},
      {3, true, 0x67B0, true},   {3, false, 0x67B0, false}, {3, true, 0x7F3C90, false}, {0, true, 0x67B0, false},
  };
  for (auto& c : cases) {
    env.setSetting("FeedBackDetect", c.mode);
    markCacheStale(*b);
    feedbackDetected(*b, 0, 0);  // reloads, clearing the rate windows
    b->feedback[0].exceeded = c.exceeded;
    EXPECT_EQ(c.detected, feedbackDetected(*b, 0, c.message)) << c.mode << " " << std::hex << c.message;
  }
  // A new controller ID is used by the next check.
  env.setSetting("FeedBackID", 20);
  env.setSetting("FeedBackDetect", 1);
  markCacheStale(*b);
  EXPECT_TRUE(feedbackDetected(*b, 2, 0x0214B0));
  EXPECT_FALSE(feedbackDetected(*b, 2, 0x0267B0));
}

}  // namespace
}  // namespace cabletest
