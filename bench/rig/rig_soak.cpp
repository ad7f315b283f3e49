// An accelerated soak of the whole rig: random pad presses, button taps, joystick,
// crossfader and ring moves on the virtual DM2 and random key presses in vantor's
// window, as fast as the programs take them, for a set time. At the end it says
// whether the memory of vantor and korvex stayed flat, whether every MIDI message on
// the cable reached the looper, and whether every program was still running and ended
// cleanly on SIGTERM.
//
// The rig is the real one, each program in its own process: korvex (headless) playing
// the looper's preset into the cable's first port, vantor on the demonstration rig with
// the non-real-time output, its window on a private X server where the keys are typed
// through the server's test extension, and `miditool dump` as a second reader of the
// cable's port, counting what korvex sent. The DM2 is the panel's model, served by this
// program so that every change waits until korvex has read it.
//
// "As fast as the programs take them": the looper takes one MIDI message per 5 ms from
// a queue of 1024; the soak holds back the controller while the looper is more than a
// few hundred messages behind (it asks vantor for its count with SIGUSR1), so a
// message lost here is lost by the rig and never to an overflow the soak forced.
//
// Everything lives in a temporary folder (registry, runtime objects, DM2 sockets,
// korvex's settings, HOME), removed at the end unless --keep or the soak failed.
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/rig/rig_setup.h"
#include "looper/screen/tests/xserver.h"

using namespace rigbench;

namespace {

const char* const kUsage =
    "Usage: rig_soak [--minutes N] [--seed S] [--keep]\n"
    "Runs the whole rig (virtual DM2, korvex with the looper's preset, the cable, vantor on\n"
    "the demonstration rig with the non-real-time output, on a private X server) under\n"
    "random pad, button, joystick, crossfader, ring and key input as fast as the programs\n"
    "take it, and checks that memory stays flat, no MIDI message is lost and nothing\n"
    "crashes.\n"
    "  --minutes N   how long to drive the rig (default 30; fractions allowed)\n"
    "  --seed S      the random seed (default: from the clock; printed)\n"
    "  --keep        keep the soak's folder (logs, rig) even when it passes\n"
    "Prints a progress line as it goes, the memory curve and a verdict; exits 0 when the\n"
    "soak passed, 1 when it failed, 2 on a usage error.\n";

constexpr const char* kWindowTitle = "Vantor - live loopsystem (F1 for help)";
// Memory may grow this much over the last third of the run and still count as flat:
// allocator noise and caches that settle, not a leak that goes on.
constexpr long kFlatBoundKiB = 2048;
// The controller waits while the looper is this many messages behind, until it is
// back under the lower figure (its queue holds 1024).
constexpr long kBacklogHigh = 400, kBacklogLow = 100;

// Keys of the looper that play it; never Escape (it ends the looper) nor F2 and F3
// (they open a folder picker).
const KeySym kKeys[] = {XK_Tab,   XK_Return, XK_space, XK_Up, XK_Down, XK_KP_Multiply, XK_KP_Add, XK_KP_Subtract,
                        XK_comma, XK_period, XK_1,     XK_2,  XK_3,    XK_4,           XK_5,      XK_6,
                        XK_7,     XK_8,      XK_9,     XK_q,  XK_w,    XK_e,           XK_r,      XK_a,
                        XK_s,     XK_d,      XK_f,     XK_z,  XK_x,    XK_c,           XK_v,      XK_l,
                        XK_F1};

struct Sample {
  double seconds;
  long vantorKiB, korvexKiB;
};

// Counts the messages in the dump's output that the looper's input keeps: every short
// message but timing clock, time code and active sensing, and no system exclusive.
long countForLooper(const std::string& lines) {
  long n = 0;
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = lines.find('\n', at);
    const size_t tab = lines.find('\t', at);
    if (tab != std::string::npos && tab < end) {
      const unsigned long status = std::strtoul(lines.c_str() + tab + 1, nullptr, 16);
      if (status != 0xF8 && status != 0xF1 && status != 0xFE && status != 0xF0) ++n;
    }
    at = end == std::string::npos ? lines.size() : end + 1;
  }
  return n;
}

// The number in the last "vantor: N MIDI messages taken" line of `text`, or -1.
long lastTaken(const std::string& text) {
  const std::string tail = " MIDI messages taken";
  const size_t end = text.rfind(tail);
  if (end == std::string::npos) return -1;
  const size_t start = text.rfind("vantor: ", end);
  return start == std::string::npos ? -1 : std::atol(text.c_str() + start + 8);
}

// The rise (KiB) across the last third of the samples: the median of its second half
// against the median of its first half. Medians, because the looper's memory breathes
// by a few MiB as tracks and samples load; a leak raises them both.
long lastThirdGrowth(const std::vector<Sample>& samples, long Sample::*field) {
  const size_t third = samples.size() / 3;
  if (third < 4) return 0;
  auto median = [&](size_t from, size_t to) {
    std::vector<long> v;
    for (size_t i = from; i < to; ++i) v.push_back(samples[i].*field);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const size_t from = samples.size() - third, middle = from + third / 2;
  return median(middle, samples.size()) - median(from, middle);
}

struct Counts {
  long pads = 0, buttons = 0, axes = 0, rings = 0, keys = 0, held = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 30;
  unsigned seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    char* end = nullptr;
    if (a == "--minutes" && i + 1 < argc) {
      minutes = std::strtod(argv[++i], &end);
      if (*end || !(minutes > 0) || minutes > 24 * 60) {
        std::fprintf(stderr, "rig_soak: --minutes needs a number of minutes above 0\n%s", kUsage);
        return 2;
      }
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], &end, 10));
      if (*end) {
        std::fprintf(stderr, "rig_soak: --seed needs a number\n%s", kUsage);
        return 2;
      }
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "rig_soak: unknown argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  std::printf("rig_soak: %.1f minutes, seed %u\n", minutes, seed);

  // --- the rig's folder and settings ---------------------------------------------------
  const fs::path root = makePrivateRoot("rig-soak");
  const fs::path rig = root / "rig", logs = root / "logs";
  fs::create_directories(logs);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // korvex runs without a window
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("RIG_AUDIO_OUTPUT", "nrt", 1);
  ::unsetenv("RIG_AUDIO_RECORD_DIR");
  ::unsetenv("SDL_VIDEODRIVER");
  // A box is answered at once and logged (boxes.log): nobody is there to click it.
  std::string answers = "1";
  for (int i = 0; i < 200; ++i) answers += ",1";
  ::setenv("RIG_UI_ANSWERS", answers.c_str(), 1);
  const auto fail = [&](const std::string& why) {
    std::printf("rig_soak: FAILED to start: %s (the soak's folder is kept: %s)\n", why.c_str(), root.c_str());
    return 1;
  };
  if (!installCable()) return fail("cannot install the cable");
  {
    Process demo({RIGDEMO, rig.string()}, logs / "rigdemo.log");
    if (demo.wait(120000) != 0) return fail("vantor_rigdemo failed (see logs/rigdemo.log)");
  }
  fs::copy_file(VANTOR_GIF, rig / "vantor.gif", fs::copy_options::overwrite_existing);
  fs::copy_file(PRESET_PATH, rig / "vantor.dm2", fs::copy_options::overwrite_existing);
  for (const char* plugin : {ZELLOTAP_PLUGIN, FILTER_PLUGIN})
    if (*plugin && fs::exists(plugin))
      fs::copy_file(plugin, rig / "VST" / fs::path(plugin).filename(), fs::copy_options::overwrite_existing);
  writeKorvexSettings(root, (rig / "vantor.dm2").string());

  // --- the programs --------------------------------------------------------------------
  XServer x;
  if (!x.start()) return fail("Xvfb did not start");
  Process vantor({VANTOR}, logs / "vantor.log", {}, rig);
  if (!waitForText(logs / "vantor.log", std::string("opened '") + kCablePort + "'", 60000, &vantor))
    return fail("vantor did not open the cable (see logs/vantor.log)");
  Process dump({MIDITOOL, "dump", kCablePort}, logs / "dump.txt", logs / "dump.err");
  if (!waitForText(logs / "dump.err", "dumping input", 20000, &dump))
    return fail("miditool dump did not open the cable (see logs/dump.err)");
  panel::PanelModel dm2;
  std::string error;
  if (!serveDm2(dm2, "soak", &error)) return fail("cannot serve the DM2: " + error);
  Process korvex({KORVEX_PATH}, logs / "korvex.log");
  if (!waitForText(logs / "korvex.log", "korvex: settings file loaded", 60000, &korvex))
    return fail("korvex loaded no settings file (see logs/korvex.log)");
  if (!waitForBridge(dm2, 30000)) return fail("korvex does not read the DM2");
  Window window = 0;
  XClient::waitFor([&] { return (window = x.client().findWindow(kWindowTitle)) != 0; });
  if (!window) return fail("vantor's window did not appear");
  // The keys must reach the looper: Return plays the selected deck, which loads its
  // track and logs that.
  const auto loads = [&] {
    const std::string log = slurp(logs / "vantor.log");
    size_t count = 0;
    for (size_t at = log.find("loading track"); at != std::string::npos; at = log.find("loading track", at + 1))
      ++count;
    return count;
  };
  const size_t loadsBefore = loads();
  x.client().focus(window);
  x.client().type(XK_Return);
  if (!XClient::waitFor([&] { return loads() > loadsBefore; }))
    return fail("a key typed into vantor's window did not reach the looper");
  std::printf("rig_soak: the rig runs (vantor %d, korvex %d, dump %d, display %s); driving it\n", vantor.pid(),
              korvex.pid(), dump.pid(), x.name().c_str());

  // --- the keys: their own thread and connection, one key per frame of the looper -------
  std::atomic<bool> stop{false};
  std::atomic<long> keys{0};
  std::thread typist([&, seed] {
    XClient keyboard(x.name());
    std::mt19937 gen(seed + 1);
    std::uniform_int_distribution<size_t> pick(0, std::size(kKeys) - 1);
    while (!stop) {
      keyboard.focus(window);
      keyboard.type(kKeys[pick(gen)]);
      ++keys;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });

  // --- the controller ------------------------------------------------------------------
  std::mt19937 gen(seed);
  std::vector<const panel::Control*> pads, buttons;
  for (const panel::Control& c : panel::controls()) {
    if (c.kind == panel::ControlKind::track) pads.push_back(&c);
    if (c.kind == panel::ControlKind::button) buttons.push_back(&c);
  }
  const auto seen = [&] {  // until korvex has read the controller twice more
    const std::uint64_t r = dm2.snapshot().reads;
    return dm2.waitUntil([r](const panel::Snapshot& s) { return s.reads >= r + 2; }, 5000);
  };
  const auto tap = [&](const panel::Control& c) {
    dm2.setPressed(c, true);
    seen();
    dm2.setPressed(c, false);
    seen();
  };
  const auto oneOf = [&](const std::vector<const panel::Control*>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(gen)];
  };

  LogTail dumpTail(logs / "dump.txt"), vantorTail(logs / "vantor.log");
  long sent = 0, taken = 0, backlogWaits = 0;
  auto lastAsk = Clock::now();
  const auto refreshCounts = [&] {
    sent += countForLooper(dumpTail.added());
    const std::string added = vantorTail.added();
    if (const long t = lastTaken(added); t >= 0) taken = t;
    if (Clock::now() - lastAsk > std::chrono::milliseconds(50)) {
      vantor.signal(SIGUSR1);
      lastAsk = Clock::now();
    }
  };

  Counts n;
  std::vector<Sample> samples;
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
  const double sampleEvery = std::clamp(minutes * 60 / 60, 1.0, 30.0);
  double nextSample = 0;
  std::string died;
  while (Clock::now() < end) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (t >= nextSample) {
      refreshCounts();
      samples.push_back({t, residentKiB(vantor.pid()), residentKiB(korvex.pid())});
      std::printf("[%3d:%02d] pads %ld, buttons %ld, held %ld, axes %ld, rings %ld, keys %ld; MIDI sent %ld, taken %ld;"
                  " RSS vantor %.1f MiB, korvex %.1f MiB\n",
                  int(t) / 60, int(t) % 60, n.pads, n.buttons, n.held, n.axes, n.rings, keys.load(), sent, taken,
                  samples.back().vantorKiB / 1024.0, samples.back().korvexKiB / 1024.0);
      std::fflush(stdout);
      nextSample += sampleEvery;
    }
    for (auto* p : {&vantor, &korvex, &dump})
      if (!p->running()) died += (p == &vantor ? "vantor " : p == &korvex ? "korvex " : "miditool-dump ") +
                                 p->howItEnded() + "; ";
    if (!died.empty()) break;

    // Hold the controller back while the looper is behind.
    refreshCounts();
    if (sent - taken > kBacklogHigh) {
      ++backlogWaits;
      while (sent - taken > kBacklogLow && Clock::now() < end && vantor.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        refreshCounts();
      }
      continue;
    }

    const int what = std::uniform_int_distribution<int>(0, 99)(gen);
    if (what < 40) {
      tap(*oneOf(pads));
      ++n.pads;
    } else if (what < 55) {
      tap(*oneOf(buttons));
      ++n.buttons;
    } else if (what < 62) {
      // A button held while a pad is played (the preset's shift and modifiers).
      const panel::Control* held = oneOf(buttons);
      dm2.setPressed(*held, true);
      seen();
      tap(*oneOf(pads));
      dm2.setPressed(*held, false);
      seen();
      ++n.held;
    } else if (what < 85) {
      const int axis = std::uniform_int_distribution<int>(0, 2)(gen);
      dm2.setAxis(axis, std::uniform_int_distribution<int>(0, 255)(gen));
      seen();
      if (axis < 2 && gen() % 2) {  // the joystick springs back
        dm2.setAxis(axis, panel::kAxisCentre);
        seen();
      }
      ++n.axes;
    } else {
      const int amount = std::uniform_int_distribution<int>(-40, 40)(gen);
      dm2.turnRing(static_cast<int>(gen() % 2), amount == 0 ? 1 : amount);
      seen();
      ++n.rings;
    }
  }
  stop = true;
  typist.join();
  const double drove = std::chrono::duration<double>(Clock::now() - start).count();
  if (died.empty()) samples.push_back({drove, residentKiB(vantor.pid()), residentKiB(korvex.pid())});

  // --- the end: korvex first (nothing more is sent), then the looper drains its queue --
  const bool allRan = died.empty();
  const int korvexCode = korvex.terminate(20000);
  const auto drainEnd = Clock::now() + std::chrono::seconds(30);
  long lastSent = -1;
  while (Clock::now() < drainEnd && vantor.running()) {
    refreshCounts();
    if (sent == taken && sent == lastSent) break;
    lastSent = sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int vantorCode = vantor.terminate(20000);
  const int dumpCode = dump.terminate(20000);
  sent += countForLooper(dumpTail.added());
  const long takenAtExit = lastTaken(slurp(logs / "vantor.log"));
  const std::string dumpSummary = slurp(logs / "dump.err");
  const size_t lostAt = dumpSummary.find("dump: ");
  long dumpLost = -1;
  if (lostAt != std::string::npos) {
    const size_t comma = dumpSummary.find(", ", lostAt);
    if (comma != std::string::npos) dumpLost = std::atol(dumpSummary.c_str() + comma + 2);
  }
  const bool queueFull = slurp(logs / "vantor.log").find("queue full") != std::string::npos;
  const std::string boxes = slurp(root / "boxes.log");

  // --- the report ----------------------------------------------------------------------
  std::printf("\nmemory (resident, MiB) over %.0f s:\n      s   vantor   korvex\n", drove);
  const size_t step = std::max<size_t>(1, samples.size() / 30);
  for (size_t i = 0; i < samples.size(); i += step)
    std::printf("  %5.0f  %7.1f  %7.1f\n", samples[i].seconds, samples[i].vantorKiB / 1024.0,
                samples[i].korvexKiB / 1024.0);
  if ((samples.size() - 1) % step) {
    const Sample& s = samples.back();
    std::printf("  %5.0f  %7.1f  %7.1f\n", s.seconds, s.vantorKiB / 1024.0, s.korvexKiB / 1024.0);
  }
  const long vantorGrowth = lastThirdGrowth(samples, &Sample::vantorKiB);
  const long korvexGrowth = lastThirdGrowth(samples, &Sample::korvexKiB);
  const bool flat = samples.size() >= 12 && vantorGrowth < kFlatBoundKiB && korvexGrowth < kFlatBoundKiB;
  const bool noneLost = takenAtExit == sent && dumpLost == 0 && !queueFull;
  const bool clean = allRan && korvexCode == 0 && vantorCode == 0 && dumpCode == 0;

  std::printf("\ninput: %ld pad taps, %ld button taps, %ld pads played with a button held, %ld axis moves, "
              "%ld ring turns, %ld keys (%ld waits for the looper to catch up)\n",
              n.pads, n.buttons, n.held, n.axes, n.rings, keys.load(), backlogWaits);
  std::printf("memory: rise across the last third (median of its second half against its first): vantor %+ld KiB, "
              "korvex %+ld KiB (flat: below %ld KiB; %zu samples): %s\n",
              vantorGrowth, korvexGrowth, kFlatBoundKiB, samples.size(), flat ? "flat" : "NOT FLAT");
  std::printf("MIDI: %ld messages for the looper on the cable (miditool dump, %ld lost by the dump), %ld taken by "
              "vantor%s: %s\n",
              sent, dumpLost, takenAtExit, queueFull ? ", its queue overflowed" : "",
              noneLost ? "none lost" : "LOST");
  std::printf("processes: %s; on SIGTERM korvex %d, vantor %d, dump %d: %s\n",
              allRan ? "all running at the end" : died.c_str(), korvexCode, vantorCode, dumpCode,
              clean ? "clean" : "NOT CLEAN");
  if (!boxes.empty()) std::printf("boxes shown (answered at once):\n%s", boxes.c_str());
  const bool passed = flat && noneLost && clean;
  std::printf("verdict: %s\n", passed ? "PASSED" : "FAILED");
  if (passed && !keep) {
    fs::remove_all(root);
  } else {
    std::printf("the soak's folder (logs, rig): %s\n", root.c_str());
  }
  return passed ? 0 : 1;
}
