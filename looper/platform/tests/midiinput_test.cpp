#include "looper/platform/midiinput.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

namespace {

// On a host without a sequencer device the system input has no ports and names the
// reason; with one, it lists its ports without error. Either way nothing throws.
TEST(MidiInput, SystemInputWithOrWithoutMidiSystem) {
  std::unique_ptr<midiin::Input> in;
  ASSERT_NO_THROW(in = midiin::createSystemInput());
  ASSERT_TRUE(in);
  if (!std::filesystem::exists("/dev/snd/seq")) {
    EXPECT_EQ(in->getPortCount(), 0u);
    EXPECT_FALSE(in->unavailableReason().empty());
    std::vector<unsigned char> msg{1, 2, 3};
    EXPECT_FALSE(in->getMessage(msg));
    EXPECT_TRUE(msg.empty());
    EXPECT_THROW(in->openPort(0), midiin::Error);
  } else {
    EXPECT_TRUE(in->unavailableReason().empty());
    for (unsigned i = 0; i < in->getPortCount(); ++i) EXPECT_NO_THROW(in->getPortName(i));
  }
}

struct Canned : midiin::Input {
  unsigned getPortCount() override { return 1; }
  std::string getPortName(unsigned) override { return "canned"; }
  void openPort(unsigned) override {}
  void ignoreTypes(bool, bool, bool) override {}
  bool getMessage(std::vector<unsigned char>& m) override {
    m.clear();
    return false;
  }
};

TEST(MidiInput, FactoryReplacesAndRestoresTheSystemInput) {
  midiin::setFactory([] { return std::make_unique<Canned>(); });
  auto in = midiin::createInput();
  EXPECT_EQ(in->getPortName(0), "canned");
  midiin::setFactory(nullptr);
  auto sys = midiin::createInput();
  EXPECT_EQ(dynamic_cast<Canned*>(sys.get()), nullptr);
}

}  // namespace
