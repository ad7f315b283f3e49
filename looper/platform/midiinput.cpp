// The factory that decides which MIDI input the looper gets.
#include "looper/platform/midiinput.h"

#include <mutex>

namespace midiin {
namespace {

std::mutex factoryMutex;
Factory factory;  // guarded by factoryMutex

}  // namespace

std::unique_ptr<Input> createInput() {
  Factory f;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    f = factory;
  }
  return f ? f() : createSystemInput();
}

void setFactory(Factory f) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  factory = std::move(f);
}

}  // namespace midiin
