// The keyboard: each key press in the window becomes one engine command on the selected
// deck, a change of a deck's folder, or a change of the screen. The window hands over a
// press once (holding a key acts once); the keyboard adds no checks of its own, the
// engine's operations decide what a command does on a deck without a track.
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtfolderdialog.h"
#include "looper/engine/vtsettings.h"
#include "looper/screen/vtgui.h"

namespace {

namespace Key = fbwin::Key;

// The FX sample a letter key plays: three rows of four, by their place in the FX list.
int fxSampleOfKey(int key) {
  switch (key) {
    case Key::Q: return 0;
    case Key::W: return 1;
    case Key::E: return 2;
    case Key::R: return 3;
    case Key::A: return 4;
    case Key::S: return 5;
    case Key::D: return 6;
    case Key::F: return 7;
    case Key::Z: return 8;
    case Key::X: return 9;
    case Key::C: return 10;
    case Key::V: return 11;
    default: return -1;
  }
}

}  // namespace

void VTgui::onKeyDown(fbwin::Display&, int key) {
  vtengine& e = *engine;
  if (key >= Key::One && key <= Key::Nine) {
    e.setMarker(e.selected, key - Key::One);
    return;
  }
  if (const int fx = fxSampleOfKey(key); fx >= 0) {
    if (e.fmod) e.fmod->playFX(fx, e.selected);
    return;
  }
  switch (key) {
    case Key::Tab: e.toggleSelected(); break;
    case Key::Enter: e.selectedCommand(0); break;
    case Key::Space: e.selectedCommand(1); break;
    case Key::Up: e.selectedCommand(2); break;
    case Key::Down: e.selectedCommand(3); break;
    case Key::Multiply: e.selectedCommand(6); break;
    case Key::Add:
      e.selectedCommand(4);
      e.selectedCommand(2);
      break;
    case Key::Subtract:
      e.selectedCommand(5);
      e.selectedCommand(3);
      break;
    case Key::Comma: e.stepTrack(-1); break;
    case Key::Period: e.stepTrack(+1); break;
    case Key::L: {
      const int s = e.selected;
      if (e.fmod && static_cast<size_t>(s) < e.fmod->decks.size()) e.fmod->decks[s]->toggleLoop();
      requestRedraw(0);
      break;
    }
    case Key::F1:
      helpVisible = !helpVisible;
      requestRedraw(0);
      break;
    case Key::F2: pickFolder(0); break;
    case Key::F3: pickFolder(1); break;
    default: break;
  }
}

void VTgui::pickFolder(int d) {
  vtengine& e = *engine;
  e.selected = d;
  // A cancelled picker leaves the path as it was: the deck keeps its folder, and the
  // settings are still saved and the deck rescanned, as after a choice.
  std::string path = e.settings ? (d == 0 ? e.settings->dir1 : e.settings->dir2) : e.folder[d];
  pickDirectory(path);
  e.setFolder(d, path);
  requestRedraw(0);
}
