// A pass allocates nothing: every allocation made on this thread while passes run is
// counted, with the port open on a real (loopback) driver and every control changing.
#include <cstdlib>
#include <new>

#include "bridge/mapping/tests/play_fixture.h"

namespace {
thread_local bool g_counting = false;
thread_local long g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace korvex;
using namespace playtest;

TEST(MappingPass, AllocatesNothing) {
  MidiPort port;
  port.open(bridgetest::kPortThru, "");  // nobody records this port's input
  ASSERT_TRUE(port.isOpen());
  mapping_t m;
  resetMapping(m);
  m.macro.mode = macromode_t::button;
  m.playrec.mode = playrecmode_t::button;
  m.fader.mode = fadermode_t::button;
  m.lights[0].mode = lightmode_t::ringpos;
  m.lights[1].showringquick = true;
  resolveMapping(m);
  std::atomic<int> running{0};
  PrevState prev;
  DM2State s[2];
  s[0].lefttrack = s[0].righttrack = 0xFF;
  s[0].buttons = 0xFEFF;
  s[0].joyx = s[0].crossfader = 1.0f;
  s[0].ring[0] = 100;
  s[1].joyy = -1.0f;
  s[1].ring[1] = -100;
  long sent = port.sent();
  g_counting = true;
  for (msclock_t now = 0; now < 4000; now += 2) {
    std::uint32_t lights[2] = {0, 0};
    PassContext ctx{port, m, running, false, now};
    mappingPass(ctx, prev, s[now / 2 % 2], lights);
    prev.firstpass = 0;
  }
  g_counting = false;
  EXPECT_GT(port.sent() - sent, 2000);  // the passes did send
  EXPECT_EQ(g_allocations, 0);
}
