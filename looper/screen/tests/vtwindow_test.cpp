// The looper's window in a real X server: keys typed at the server's keyboard reach the
// screen's key entry through the window, the folder picker is answered by typing into
// it, and what the server shows is what the frame drew.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "looper/engine/vtsettings.h"
#include "looper/engine/vtsnapshot.h"
#include "looper/screen/tests/screenrig.h"
// Xlib last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include "looper/screen/tests/xserver.h"

namespace {

class LooperWindow : public ScreenRig {
 protected:
  static void SetUpTestSuite() {
    server = new XServer();
    if (!server->start()) {
      delete server;
      server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ScreenRig::SetUp();
    ASSERT_TRUE(server) << "Xvfb could not be started";
    ::setenv("DISPLAY", server->name().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("VANTOR_FOLDER_ANSWER");
    ::setenv("RIG_UI_ANSWERS", "OK", 1);  // message boxes answer without waiting
  }
  void TearDown() override {
    ::unsetenv("RIG_UI_ANSWERS");
    ScreenRig::TearDown();
  }
  // Starts the engine and the screen, and gives the looper's window the focus.
  void open(const std::string& dir1, const std::string& dir2) {
    start(dir1, dir2);
    frame();  // the first present may put a new window in place of the first
    ASSERT_TRUE(XClient::waitFor([&] { return window = x().findWindow(kWindowTitle); },
                                 [&] { frame(); }));
    ASSERT_TRUE(XClient::waitFor([] { return SDL_GetKeyboardFocus() != nullptr; }, [&] {
      x().focus(window);
      frame();
    }));
  }
  // Types a key and runs frames until `done` holds.
  bool key(KeySym k, const std::function<bool()>& done) {
    x().type(k);
    return XClient::waitFor(done, [&] { frame(); });
  }
  // Types a key and runs a few frames, for keys that must change nothing: any effect
  // would arrive within the first frame that handles the key's events, and a marker key
  // typed after it proves those events have been handled.
  void keyWithoutEffect(KeySym k) {
    x().type(k);
    const bool help = screen->helpVisible;
    ASSERT_TRUE(key(XK_F1, [&] { return screen->helpVisible != help; }));
    ASSERT_TRUE(key(XK_F1, [&] { return screen->helpVisible == help; }));
  }

  XClient& x() { return server->client(); }

  static XServer* server;
  ::Window window = 0;
};
XServer* LooperWindow::server = nullptr;

TEST_F(LooperWindow, TabSwitchesDecksEnterPlaysSpaceStops) {
  writeTrack("a/one.wav", 44100, 0, {{0.5, "two"}});
  writeTrack("b/two.wav", 44100, 0);
  open("a", "b");
  ASSERT_EQ(engine().selected, 0);
  ASSERT_TRUE(key(XK_Tab, [&] { return engine().selected == 1; }));
  ASSERT_TRUE(key(XK_Return, [&] { return deck(1).isPlaying(); }));
  EXPECT_FALSE(deck(0).isPlaying());
  ASSERT_TRUE(key(XK_Tab, [&] { return engine().selected == 0; }));
  ASSERT_TRUE(key(XK_Return, [&] { return deck(0).isPlaying(); }));
  ASSERT_TRUE(key(XK_space, [&] { return !deck(0).isPlaying(); }));
  EXPECT_TRUE(deck(1).isPlaying());
}

TEST_F(LooperWindow, NumberRowChoosesLoopPointsTheKeypadDoesNot) {
  writeTrack("a/one.wav", 44100, 0, {{0.2, "b"}, {0.4, "c"}, {0.6, "d"}});
  open("a", "");
  deck(0).command(0);  // loaded, loop mode 1, four loop points
  ASSERT_EQ(deck(0).track->loopPoint.size(), 4u);
  ASSERT_TRUE(key(XK_3, [&] { return deck(0).track->next == 2; }));
  keyWithoutEffect(XK_KP_2);  // keypad digits are other keys
  keyWithoutEffect(XK_KP_4);
  EXPECT_EQ(deck(0).track->next, 2);
  ASSERT_TRUE(key(XK_1, [&] { return deck(0).track->next == 0; }));
  // The main keyboard's minus and plus (equals) leave the speed alone; the keypad's
  // change it by 0.005 and bend.
  deck(0).speed = 0.0f;
  keyWithoutEffect(XK_minus);
  keyWithoutEffect(XK_equal);
  EXPECT_EQ(deck(0).speed, 0.0f);
  ASSERT_TRUE(key(XK_KP_Add, [&] { return deck(0).speed > 0.004f; }));
  EXPECT_TRUE(deck(0).bendStep > 0 && deck(0).bendUp);
  deck(0).bendStep = 0;
  ASSERT_TRUE(key(XK_KP_Subtract, [&] { return deck(0).speed < 0.001f; }));
  EXPECT_TRUE(deck(0).bendStep > 0 && !deck(0).bendUp);
  deck(0).speed = 0.3f;
  ASSERT_TRUE(key(XK_KP_Multiply, [&] { return deck(0).speed == 0.0f; }));
}

TEST_F(LooperWindow, HoldingUpStartsOneBend) {
  writeTrack("a/one.wav", 44100, 0);
  open("a", "");
  deck(0).command(0);
  x().press(XK_Up);
  ASSERT_TRUE(XClient::waitFor([&] { return deck(0).bendStep > 0; }, [&] { frame(); }));
  EXPECT_TRUE(deck(0).bendUp);
  // Held on past the server's auto-repeat delay while the bend runs out: the repeats
  // start no second bend.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    engine().command(0);
    frame(30);  // the bend steps 40 times a second on the looper's clock
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(deck(0).bendStep, 0);
  x().release(XK_Up);
  // A press right after a release would look like one of the server's repeats.
  for (int i = 0; i < 10; ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(key(XK_Up, [&] { return deck(0).bendStep > 0; }));  // a new press bends again
}

TEST_F(LooperWindow, FxKeysReachOnlyTheSamplesTheListHolds) {
  writeTrack("FX/zap.wav", 4410, 1000);
  writeTrack("FX/zip.wav", 4410, 1000);
  open("", "");
  ASSERT_EQ(engine().fxList.size(), 2u);
  auto& fmod = *engine().fmod;
  // V (sample 11) and E (sample 2) are beyond a list of two: nothing plays.
  keyWithoutEffect(XK_v);
  keyWithoutEffect(XK_e);
  EXPECT_EQ(fmod.fxSound, nullptr);
  ASSERT_TRUE(key(XK_w, [&] { return fmod.fxSound != nullptr; }));
  const auto* first = fmod.fxSound;
  ASSERT_TRUE(key(XK_q, [&] { return fmod.fxSound != first; }));  // the second replaces it
}

TEST_F(LooperWindow, FxKeysDoNothingWithoutFxSamples) {
  open("", "");
  ASSERT_TRUE(engine().fxList.empty());
  keyWithoutEffect(XK_q);
  keyWithoutEffect(XK_a);
  EXPECT_EQ(engine().fmod->fxSound, nullptr);
}

TEST_F(LooperWindow, LTogglesTheLoopModeAndRedraws) {
  writeTrack("a/one.wav", 44100, 0, {{0.5, "two"}});
  open("a", "");
  deck(0).command(0);
  ASSERT_EQ(deck(0).loopMode, 1);
  ASSERT_TRUE(key(XK_l, [&] { return deck(0).loopMode == 2; }));
  ASSERT_TRUE(key(XK_l, [&] { return deck(0).loopMode == 0; }));
}

TEST_F(LooperWindow, F1TwiceShowsAndRemovesTheHelp) {
  open("", "");
  ASSERT_TRUE(key(XK_F1, [&] { return screen->helpVisible; }));
  frame();
  const vtimage& help = screen->helpImage;
  EXPECT_EQ(screen->framebuffer.at(23 + 100, 133 + 100), help.pixels[100 * help.width + 100]);
  ASSERT_TRUE(key(XK_F1, [&] { return !screen->helpVisible; }));
  frame();
  for (int y = 133; y < 133 + 443; ++y)
    for (int x = 23; x < 23 + 757; ++x) ASSERT_TRUE(near(px(x, y), grey(kBackground))) << x << ", " << y;
}

// The folder picker, answered by a user typing into it on another thread while the
// looper's main thread waits in the picker.
class Picker : public LooperWindow {
 protected:
  // Waits for the picker to show, gives it the focus and types `keys` into it; types
  // them again while the picker stays open (keys typed before it was ready for them).
  void answer(const std::function<void(XClient&)>& keys) {
    user = std::thread([this, keys] {
      XClient user(server->name());
      XClient::waitFor([&] { return dialog = user.findWindow("Pick a Directory"); });
      for (int attempt = 0; dialog && attempt < 10; ++attempt) {
        user.focus(dialog);
        keys(user);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (user.findWindow("Pick a Directory") && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!user.findWindow("Pick a Directory")) return;
      }
    });
  }
  void TearDown() override {
    if (user.joinable()) user.join();
    LooperWindow::TearDown();
  }
  std::thread user;
  ::Window dialog = 0;
};

TEST_F(Picker, F2AnsweredSetsDeckAFolderSavesAndRescans) {
  writeTrack("a/old.wav", 4410, 0);
  writeTrack("picked/new.wav", 4410, 0);
  open("a", "");
  ASSERT_EQ(engine().trackList[0], std::vector<std::string>{"old.wav"});
  engine().selected = 1;
  answer([](XClient& user) {
    user.type(XK_a, true);  // select what the field holds, so that the name replaces it
    user.typeText("picked");
    user.type(XK_Return);
  });
  x().focus(window);
  ASSERT_TRUE(key(XK_F2, [&] { return !engine().trackList[0].empty() && engine().trackList[0][0] == "new.wav"; }));
  user.join();
  ASSERT_NE(dialog, 0u) << "the picker never showed";
  const std::string picked = (std::filesystem::canonical(dir_ / "picked")).string();
  EXPECT_EQ(std::filesystem::canonical(engine().folder[0]).string(), picked);
  EXPECT_EQ(std::filesystem::canonical(engine().settings->dir1).string(), picked);
  EXPECT_NE(readFile("vantor.ini").find("picked"), std::string::npos);
  EXPECT_EQ(engine().selected, 0);
}

TEST_F(Picker, F3CancelledKeepsTheFolderButStillSavesAndRescans) {
  writeTrack("b/old.wav", 4410, 0);
  open("", "b");
  ASSERT_EQ(engine().trackList[1], std::vector<std::string>{"old.wav"});
  // A file added since the last scan, and no settings file: both show that the cancel
  // still saved and rescanned.
  writeTrack("b/added.wav", 4410, 0);
  std::filesystem::remove(dir_ / "vantor.ini");
  answer([](XClient& user) { user.type(XK_Escape); });
  x().focus(window);
  ASSERT_TRUE(key(XK_F3, [&] { return engine().trackList[1].size() == 2; }));
  user.join();
  ASSERT_NE(dialog, 0u) << "the picker never showed";
  EXPECT_EQ(engine().folder[1], "b");
  EXPECT_EQ(engine().settings->dir2, "b");
  EXPECT_NE(readFile("vantor.ini").find("dir2=b"), std::string::npos);
  EXPECT_EQ(engine().selected, 1);
  EXPECT_FALSE(screen->quit);  // the Escape went to the picker, not to the looper
}

// The demo rig's material, made by its generator, in a running looper: the window's
// pixels in the X server are the framebuffer's, converted.
TEST_F(LooperWindow, ScreenshotOfTheDemoRigIsTheFramebuffer) {
  const std::string command = std::string(RIGDEMO) + " '" + dir_.string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::filesystem::copy_file(DEFAULT_BACKGROUND, dir_ / "vantor.gif",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(getEngine()->init());
  screen = getScreen();
  screen->open();
  ASSERT_TRUE(XClient::waitFor([&] { return window = x().findWindow(kWindowTitle); },
                               [&] { frame(); }));
  deck(0).command(0);
  deck(1).command(0);
  setBankIndicator(0);
  for (int i = 0; i < 20; ++i) {
    engine().command(0);
    frame(30);
  }
  XSync(x().display(), False);
  // The window kit may put a new window in place of the first once it presents.
  window = x().findWindow(kWindowTitle);
  const std::vector<std::uint32_t> shown = x().grab(window, 800, 600);
  ASSERT_EQ(shown.size(), 800u * 600u);
  const auto* drawn = reinterpret_cast<const fbwin::Pixel*>(screen->framebuffer.data());
  int differing = 0;
  for (int i = 0; i < 800 * 600; ++i)
    if (shown[i] != (fbwin::toArgb(drawn[i]) & 0xFFFFFFu) && ++differing < 5)
      ADD_FAILURE() << "pixel " << i << " shown " << std::hex << shown[i] << " drawn "
                    << fbwin::toArgb(drawn[i]);
  EXPECT_EQ(differing, 0);
  // Not a blank picture: the decks' names and boxes are there.
  EXPECT_EQ(engine().fillSnapshot()->loopPoints[0], 4);
  int distinct = 0;
  for (int i = 1; i < 800 * 600; ++i) distinct += shown[i] != shown[i - 1];
  EXPECT_GT(distinct, 10000);
}

// Frames that change only parts of the screen (scopes, a stop, the help picture, a
// fade) are handed to the X server in parts; after each, and after another window has
// covered the looper's and gone (its content lost), the window shows the framebuffer.
TEST_F(LooperWindow, PresentsInPartsKeepTheWindowEqualToTheFramebuffer) {
  const std::string command = std::string(RIGDEMO) + " '" + dir_.string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::filesystem::copy_file(DEFAULT_BACKGROUND, dir_ / "vantor.gif",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(getEngine()->init());
  screen = getScreen();
  screen->open();
  ASSERT_TRUE(XClient::waitFor([&] { return window = x().findWindow(kWindowTitle); }, [&] { frame(); }));
  // The pixels that differ between the window and the framebuffer (read through a
  // const reference: writable access would count as drawing everything).
  auto differing = [&](const char* when) {
    XSync(x().display(), False);
    window = x().findWindow(kWindowTitle);
    const std::vector<std::uint32_t> shown = x().grab(window, 800, 600);
    if (shown.size() != 800u * 600u) return -1;
    const vtframebuffer& fb = screen->framebuffer;
    const auto* drawn = reinterpret_cast<const fbwin::Pixel*>(fb.data());
    int n = 0;
    for (int i = 0; i < 800 * 600; ++i)
      if (shown[i] != (fbwin::toArgb(drawn[i]) & 0xFFFFFFu) && ++n < 3)
        ADD_FAILURE() << when << ": pixel " << i << " shown " << std::hex << shown[i] << " drawn "
                      << fbwin::toArgb(drawn[i]);
    return n;
  };
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      engine().command(0);
      frame(30);
    }
  };
  deck(0).command(0);
  deck(1).command(0);
  frames(10);
  EXPECT_EQ(differing("both decks playing"), 0);
  deck(0).command(1);
  frames(15);  // deck A's area fades out
  EXPECT_EQ(differing("deck A stopped"), 0);
  screen->onKeyDown(*screen->display, fbwin::Key::F1);
  frames(2);
  EXPECT_EQ(differing("help shown"), 0);

  // Another window over the looper's, then gone: the server asks the looper's window
  // to draw itself again.
  ::Display* d = x().display();
  const ::Window cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1024, 768, 0, 0, 0xFF00FF);
  XMapRaised(d, cover);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XDestroyWindow(d, cover);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  frames(3);
  EXPECT_EQ(differing("after being covered"), 0);

  screen->onKeyDown(*screen->display, fbwin::Key::F1);
  deck(1).command(1);
  frames(20);
  EXPECT_EQ(differing("help hidden, both decks stopped"), 0);
}

}  // namespace
