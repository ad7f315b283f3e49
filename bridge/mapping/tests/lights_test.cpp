// The light patterns of a ring.
#include "bridge/mapping/lights.h"

#include <gtest/gtest.h>

using namespace korvex;

TEST(RingLights, ControllerMeter) {
  struct Case {
    int value;
    std::uint32_t bits;
  } cases[] = {
      {0, 0x08},   {15, 0x08},  // position 3 alone
      {16, 0x0C},               // then 2
      {48, 0x0F},               // 2, 1, 0
      {64, 0x8F},               // and 7
      {127, 0xFF},              // all seven added to position 3
  };
  for (const auto& c : cases) EXPECT_EQ(controllerMeterLights(c.value), c.bits) << "value " << c.value;
}

TEST(RingLights, RingPosition) {
  struct Case {
    int r;
    bool invert;
    std::uint32_t bits;
  } cases[] = {
      {1, false, 0x08},     {375, false, 0x0C},   {1500, false, 0x8F},  {3000, false, 0xFF},
      {375, true, 0x18},    {1500, true, 0xF8},   {3000, true, 0xFF},
      // the offset form returns minus its position: a single running light
      {0, false, 0x08},     {-375, false, 0x04},  {-1125, false, 0x01}, {-1500, false, 0x80},
      {-2999, false, 0x10}, {-375, true, 0x10},   {0, true, 0x08},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ringPositionLights(c.r, c.invert), c.bits) << "r " << c.r << " invert " << c.invert;
}

TEST(RingLights, NotesOnTheChosenChannel) {
  static int innote[17][128] = {};
  lights_t ring;
  for (int k = 0; k < 8; ++k) ring.midibutton[k] = 51 + k;
  ring.midich = 2;
  innote[2][51] = 100;  // position 0 on channel 3
  innote[0][52] = 100;  // another channel: not this ring's
  innote[16][52] = 100;
  innote[2][58] = 1;    // position 7
  EXPECT_EQ(noteLights(ring, innote), 0x81u);
  ring.midich = -1;  // any channel: the last velocity of each note on any channel
  innote[16][51] = 100;
  EXPECT_EQ(noteLights(ring, innote), 0x03u);
}
