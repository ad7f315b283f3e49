// How long a pad press takes through the whole rig: from the moment a pad of the
// virtual DM2 goes down until the loop point it chooses is armed on the looper's deck.
// Prints its figures.
//
// The DM2 is served by this program (the panel's model, as dm2-panel serves it);
// korvex runs as its own process, headless, playing the "vantor.dm2" preset into the
// cable's first port; the looper's engine runs here as vantor runs it: its MIDI thread
// polls the cable every 5 ms and its audio thread updates the decks every 10 ms. The
// time includes korvex's 2 ms processing pass, the cable's hand-over, the looper's input
// queue and the wait for its next poll. Presses alternate between two pads of the left
// ring at random gaps, so that they land at every phase of both the bridge's pass and
// the looper's poll.
//
//   bench_rig_pad [count]            (default 1000)
//
// Everything lives in a temporary folder (registry, runtime objects, DM2 sockets,
// korvex's settings), so nothing of the user's is touched.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/rig/looper_here.h"
#include "bench/rig/rig_setup.h"
#include "looper/demo/cuewav.h"
#include "looper/engine/vtchannel.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"

using namespace rigbench;

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("Usage: bench_rig_pad [count]\nTimes pad presses on the virtual DM2 through korvex and the cable\n"
                "until the looper has armed the loop point they choose (default 1000 presses).\n");
    return 0;
  }
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;

  PadRoad road;
  std::string error;
  if (!road.prepare("rig-pad-bench", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return road.finish(1);
  }
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Deck A: a track of four loop points, played once and stopped, so that each chosen
  // loop point is armed as soon as the looper takes the note.
  fs::create_directories(road.root / "a");
  std::vector<std::int16_t> silence(2 * 40000, 0);
  if (!cuewav::write((road.root / "a" / "t.wav").string(), silence, 2, 44100,
                     {{10000, "b"}, {20000, "c"}, {30000, "d"}}))
    return road.finish(1);
  std::ofstream(road.root / "vantor.ini") << "[settings]\nshowhelp=1\ndir1=a\nmidiInDevice=0\n";
  if (!road.looper.start(road.root, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return road.finish(1);
  }
  vtengine* e = road.looper.engine;
  vtchannel& deck = *e->fmod->decks[0];
  deck.command(0);
  deck.command(1);
  road.looper.run();
  if (!road.open(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return road.finish(1);
  }

  // Which loop point each of the two pads chooses, as the preset maps them.
  // (The second and third pads clockwise from the top: neither chooses the loop point
  // armed at the start, so each press shows as a change.)
  const panel::Control* const pads[2] = {panel::findControl("l-upper-right"), panel::findControl("l-right")};
  int chosen[2] = {-1, -1};
  if (!road.choose(pads, chosen, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return road.finish(1);
  }
  panel::PanelModel& dm2 = road.dm2;
  const auto waitNext = [&](auto pred, Clock::duration limit) { return road.looper.waitNext(0, pred, limit); };

  std::mt19937 gen(19);
  std::uniform_int_distribution<int> gapMicros(3000, 10000);  // the release is seen before the next press
  std::vector<double> millis;
  int lost = 0, unsettled = 0;
  for (int i = 0; i < count; ++i) {
    const int pad = i % 2;
    // Only a press that finds the other pad's loop point armed is timed: anything else
    // would time a change that had already happened.
    if (!waitNext([&](int n) { return n == chosen[1 - pad]; }, std::chrono::milliseconds(100))) {
      ++unsettled;
      dm2.setPressed(*pads[1 - pad], true);
      waitNext([&](int n) { return n == chosen[1 - pad]; }, std::chrono::seconds(2));
      dm2.setPressed(*pads[1 - pad], false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto t0 = Clock::now();
    dm2.setPressed(*pads[pad], true);
    const bool armed = waitNext([&](int n) { return n == chosen[pad]; }, std::chrono::seconds(2));
    const auto t1 = Clock::now();
    if (armed) millis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    else ++lost;
    dm2.setPressed(*pads[pad], false);
    std::this_thread::sleep_for(std::chrono::microseconds(gapMicros(gen)));
  }
  if (millis.empty()) {
    std::printf("no pad press armed a loop point (%d lost)\n", lost);
    return road.finish(1);
  }
  double sum = 0;
  for (double m : millis) sum += m;
  std::printf("pad press on the virtual DM2 -> korvex -> cable -> loop point armed (%zu presses; bridge pass 2 ms, "
              "looper poll 5 ms):\n",
              millis.size());
  std::printf("  min %.3f ms, median %.3f ms, mean %.3f ms, p99 %.3f ms, max %.3f ms, %d not armed within 2 s,"
              " %d presses skipped (the other loop point was not armed before)\n",
              percentile(millis, 0.0), percentile(millis, 0.5), sum / static_cast<double>(millis.size()),
              percentile(millis, 0.99), percentile(millis, 1.0), lost, unsettled);
  return road.finish(0);
}
