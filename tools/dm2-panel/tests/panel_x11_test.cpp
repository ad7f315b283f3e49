// The virtual DM2's window in a real X server (a private Xvfb), played as a user plays
// it: real key presses and a mouse click reach the device that the bridge reads. Keys
// 1-8 play the left ring's pads 1-8 and Q W E R T Y U I the right ring's, counted
// clockwise from the top pad. A screenshot is kept among the build's artefacts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QImage>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dm2/dm2.h"
#include "tools/rigcheck/tests/child.h"
// Xlib last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include "looper/screen/tests/xserver.h"

namespace {

namespace fs = std::filesystem;

class PanelX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "panelx11-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(::mkdir((root_ / "dm2").c_str(), 0700), 0);
    ::setenv("RIG_DM2_DIR", (root_ / "dm2").c_str(), 1);
    ::setenv("RIG_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    ::setenv("RIG_DM2_USB", "0", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ASSERT_TRUE(server_.start()) << "Xvfb could not be started";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The state as the bridge reads it: bytes 16 to 19 of a read (right pads, left
  // pads, button word).
  std::vector<std::uint8_t> read(dm2::Device& device) {
    std::vector<std::uint8_t> request(26, 0x20), answer(26, 0);
    request[0] = 0x02;
    std::uint32_t returned = 0;
    EXPECT_EQ(device.ioControl(dm2::kReadStateCode, request.data(), 26, answer.data(), 26, &returned), dm2::Result::ok);
    return {answer.begin() + 16, answer.begin() + 20};
  }

  void screenshot(Window w, const std::string& name) {
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(server_.client().display(), w, &a));
    const std::vector<std::uint32_t> pixels = server_.client().grab(w, a.width, a.height);
    QImage image(a.width, a.height, QImage::Format_RGB32);
    for (int y = 0; y < a.height && !pixels.empty(); ++y)
      for (int x = 0; x < a.width; ++x) image.setPixel(x, y, 0xFF000000u | pixels[std::size_t(y) * a.width + x]);
    fs::create_directories(PANEL_ARTEFACTS);
    image.save(QString::fromStdString(std::string(PANEL_ARTEFACTS) + "/" + name + ".png"));
  }

  XServer server_;
  fs::path root_;
};

TEST_F(PanelX11, KeysAndClicksPlayThePadsCountedClockwiseFromTheTop) {
  rigcheck::Child panel({DM2_PANEL_PATH});
  ASSERT_TRUE(panel.started());
  ASSERT_EQ(panel.await("dm2-panel: serving", 20000).rfind("dm2-panel: serving", 0), 0u);
  XClient& x = server_.client();
  Window window = 0;
  ASSERT_TRUE(XClient::waitFor([&] { return (window = x.findWindow("DM2 panel: virtual controller")) != 0; }));
  const std::vector<std::string> devices = dm2::presentDevices(dm2::kControllerClass);
  ASSERT_EQ(devices.size(), 1u);
  dm2::Device device;
  std::string detail;
  ASSERT_EQ(device.open(devices[0], &detail), dm2::Result::ok) << detail;
  XMapRaised(x.display(), window);
  ASSERT_TRUE(XClient::waitFor([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(x.display(), window, &a) && a.map_state == IsViewable;
  }));
  x.focus(window);

  struct Case {
    KeySym key;
    int byte;  // 0: right ring's pads, 1: left ring's
    std::uint8_t bit;
  } cases[] = {
      {XK_1, 1, 0x80}, {XK_2, 1, 0x40}, {XK_3, 1, 0x20}, {XK_4, 1, 0x10},
      {XK_5, 1, 0x08}, {XK_6, 1, 0x04}, {XK_7, 1, 0x02}, {XK_8, 1, 0x01},
      {XK_q, 0, 0x80}, {XK_w, 0, 0x40}, {XK_e, 0, 0x20}, {XK_r, 0, 0x10},
      {XK_t, 0, 0x08}, {XK_y, 0, 0x04}, {XK_u, 0, 0x02}, {XK_i, 0, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(XKeysymToString(c.key));
    x.press(c.key);
    std::vector<std::uint8_t> held;
    EXPECT_TRUE(XClient::waitFor([&] { return (held = read(device))[c.byte] != 0; }));
    EXPECT_EQ(held[c.byte], c.bit);
    EXPECT_EQ(held[1 - c.byte], 0);
    if (c.key == XK_3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the window redraws every 33 ms
      screenshot(window, "panel-pad-3-held");
    }
    x.release(c.key);
    EXPECT_TRUE(XClient::waitFor([&] { return read(device)[c.byte] == 0; }));
  }

  // A click on the left ring's top pad (150 above the ring's centre at 200, 240).
  int rootX = 0, rootY = 0;
  Window child;
  XTranslateCoordinates(x.display(), window, DefaultRootWindow(x.display()), 200, 90, &rootX, &rootY, &child);
  XTestFakeMotionEvent(x.display(), DefaultScreen(x.display()), rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(x.display(), 1, True, CurrentTime);
  XSync(x.display(), False);
  EXPECT_TRUE(XClient::waitFor([&] { return read(device)[1] == 0x80; }));
  XTestFakeButtonEvent(x.display(), 1, False, CurrentTime);
  XSync(x.display(), False);
  EXPECT_TRUE(XClient::waitFor([&] { return read(device)[1] == 0; }));

  // The close box, as a window manager asks for it, ends the panel.
  device.close();
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x.display(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), window, False, NoEventMask, &close);
  XSync(x.display(), False);
  EXPECT_EQ(panel.wait(20000), 0);
}

}  // namespace
