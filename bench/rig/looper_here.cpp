/*
 * Runs the looper's engine inside a bench process and drives the pad road around it.
 * LooperHere::start sets the working directory and creates the engine; run spawns one thread
 * calling engine->command(1) every 5 ms and another calling command(0) and then the optional hook;
 * stop joins both before destroying the engine. PadRoad's calls go in order: prepare builds the
 * root and serves the DM2, the caller writes the looper's folder and starts the looper, open
 * launches korvex, choose learns each pad's loop point, and finish tears everything down.
 */
#include "bench/rig/looper_here.h"

#include <cstdio>
#include <cstdlib>

#include "looper/engine/vtengine.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsnapshot.h"
#include "looper/platform/audioservice.h"

namespace rigbench {

bool LooperHere::start(const fs::path& folder, std::string* error) {
  // The engine reads vantor.ini from the working directory, so this changes it for the whole
  // process.
  fs::current_path(folder);
  engine = getEngine();
  if (!engine->init()) {
    *error = "the looper's engine did not start";
    return false;
  }
  // Port 0 must be the cable because the benches' settings use midiInDevice=0.
  if (!engine->midiin->isOpen() || engine->midiin->portNames.empty() ||
      engine->midiin->portNames[0] != kCablePort) {
    *error = std::string("the looper did not open '") + kCablePort + "'";
    return false;
  }
  return true;
}

void LooperHere::run(std::function<void()> afterUpdate) {
  midi_ = std::thread([this] {
    while (!stop_) {
      engine->command(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  audio_ = std::thread([this, afterUpdate = std::move(afterUpdate)] {
    vtaudio::raiseUpdatePriority();  // as vantor's audio thread asks
    while (!stop_) {
      engine->command(0);
      if (afterUpdate) afterUpdate();
      vtaudio::waitBeforeUpdate(10);  // as vantor's audio thread waits
    }
  });
}

void LooperHere::stop() {
  stop_ = true;
  if (midi_.joinable()) midi_.join();
  if (audio_.joinable()) audio_.join();
  // engine is cleared here, so a second stop, such as the one in the destructor, does nothing
  // more.
  if (engine) destroyEngine();
  engine = nullptr;
}

int LooperHere::next(int d) const { return engine->fillSnapshot()->next[d]; }

bool PadRoad::prepare(const std::string& prefix, std::string* error) {
  root = makePrivateRoot(prefix);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (!installCable()) {
    *error = "cannot install the cable in " + (root / "registry").string();
    return false;
  }
  writeKorvexSettings(root, PRESET_PATH);
  // The controller first: korvex looks for it when it starts.
  return serveDm2(dm2, "bench", error);
}

bool PadRoad::open(std::string* error) {
  korvex_ = std::make_unique<Process>(std::vector<std::string>{KORVEX_PATH}, root / "korvex.log");
  if (!korvex_->started()) {
    *error = "cannot start korvex";
    return false;
  }
  if (!waitForBridge(dm2, 30000)) {
    *error = "korvex did not read the DM2";
    return false;
  }
  return true;
}

bool PadRoad::choose(const panel::Control* const pads[2], int chosen[2], std::string* error) {
  for (int i = 0; i < 2; ++i) {
    const int before = looper.next(0);
    dm2.setPressed(*pads[i], true);
    // The baseline is read before the press, so any change counts. chosen is read even on a
    // timeout, and the pad is released before the failure returns.
    const bool armed = looper.waitNext(0, [&](int n) { return n != before; }, std::chrono::seconds(3));
    chosen[i] = looper.next(0);
    dm2.setPressed(*pads[i], false);
    if (!armed) {
      *error = std::string("pad ") + pads[i]->name + " armed nothing (is korvex playing the preset? see korvex.log)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (chosen[1] == chosen[0]) {
    *error = std::string("pads ") + pads[0]->name + " and " + pads[1]->name + " choose the same loop point";
    return false;
  }
  return true;
}

int PadRoad::finish(int code) {
  if (korvex_) korvex_->terminate(10000);
  looper.stop();
  dm2.stopDevice();
  // Leaves the root before removing it, since start made it the working directory.
  fs::current_path(fs::temp_directory_path());
  if (code == 0)
    fs::remove_all(root);
  else
    std::fprintf(stderr, "(the bench's folder is kept: %s)\n", root.c_str());
  return code;
}

}  // namespace rigbench
