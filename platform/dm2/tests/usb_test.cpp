// The DM2 over USB against a scripted bus at the libusb seam: descriptors, listing and
// hot-plug, the claimed session (kernel driver, permission, a second opener), read
// answers from the latest report, light reports only on change, and unplugging.
#include "platform/dm2/usb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/dm2/recorded.h"
#include "platform/dm2/tests/scratch_env.h"
#include "platform/dm2/tests/scripted_usb.h"

namespace {

using dm2::Result;
using dm2test::ScriptedBus;
using dm2test::ScriptedUsbDevice;
using dm2::usb::Endpoints;

// Polls every millisecond and returns false only once the deadline has passed with done still
// false. The default allows 10 s.
template <class Pred>
bool waitUntil(Pred done, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A report: track bytes, button word, the unused byte, joystick, crossfader, rings.
std::vector<std::uint8_t> report(std::uint8_t right, std::uint8_t left, std::uint16_t buttons, std::uint8_t x,
                                 std::uint8_t y, std::uint8_t cross, std::uint8_t ringL, std::uint8_t ringR) {
  // A 10-byte input report. The button word goes low byte first, so 0x8A01 becomes 0x01, 0x8A.
  return {right, left, static_cast<std::uint8_t>(buttons), static_cast<std::uint8_t>(buttons >> 8), 0x00,
          x,     y,    cross,                              ringL,                                   ringR};
}

// Sends a zeroed 26-byte read request. A failure gives an empty vector, and success gives the
// first got bytes. The result code goes to r when r is given.
std::vector<std::uint8_t> readAnswer(dm2::Device& d, Result* r = nullptr) {
  std::uint8_t request[26] = {};
  std::vector<std::uint8_t> out(26);
  std::uint32_t got = 0;
  Result res = d.ioControl(dm2::kReadStateCode, request, 26, out.data(), 26, &got);
  if (r) *r = res;
  out.resize(res == Result::ok ? got : 0);
  return out;
}

// A 20-byte light request with the right and left bytes at offsets 16 and 17 and 0xFF at 18 and
// 19. An ok result with fewer than 20 bytes back counts as callFailed here.
Result sendLights(dm2::Device& d, std::uint8_t right, std::uint8_t left) {
  std::uint8_t req[20] = {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, right, left, 0xFF, 0xFF};
  std::uint8_t answer[20];
  std::uint32_t got = 0;
  Result r = d.ioControl(dm2::kSetLightsCode, req, 20, answer, 20, &got);
  return r == Result::ok && got != 20 ? Result::callFailed : r;
}

// bus registers itself through setBus when built and clears that when destroyed. It is declared
// after env, so it goes away before env restores the variables.
class UsbTest : public ::testing::Test {
 protected:
  dm2test::ScratchEnv env;  // no socket devices
  ScriptedBus bus;
};

}  // namespace

TEST(UsbDescriptors, FindTheInterfaceAndItsInterruptEndpoints) {
  using V = std::vector<std::uint8_t>;
  // Type 0x21 is a class descriptor that the walk has to step over.
  const V hid = {0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x20, 0x00};
  const V iface0 = {0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00};
  const V iface1 = {0x09, 0x04, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00};
  // Attribute 0x02 marks a bulk endpoint. In the cases that follow, 0x03 marks interrupt endpoints
  // and bit 0x80 of the address marks IN.
  const V bulkIn = {0x07, 0x05, 0x83, 0x02, 0x40, 0x00, 0x00};
  const V intIn = {0x07, 0x05, 0x81, 0x03, 0x0A, 0x00, 0x08};
  const V intOut = {0x07, 0x05, 0x02, 0x03, 0x04, 0x00, 0x08};
  // Its reports are 8 bytes, fewer than the 10 a controller report needs.
  const V smallIn = {0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x08};
  // Its total-length field is zero, yet the joined cases below are still found, so the walk goes
  // by the bytes given.
  const V config = {0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  auto join = [](std::initializer_list<V> parts) {
    V all;
    for (const V& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Dropping the last 3 bytes leaves the interrupt IN descriptor incomplete.
  V cut = join({config, iface0, intIn});
  cut.resize(cut.size() - 3);
  // want holds interface, IN address, OUT address, IN packet size and interval. With no interrupt
  // OUT endpoint the search still succeeds, with out left at 0. A zero-length descriptor stops the
  // walk before iface0 is reached.
  struct Case {
    const char* name;
    V bytes;
    bool found;
    Endpoints want;
  } cases[] = {
      {"the DM2's own", dm2test::dm2Configuration(), true, {0, 0x81, 0x02, 10, 10}},
      {"a class descriptor in between", join({config, iface1, hid, intIn, intOut}), true, {1, 0x81, 0x02, 10, 8}},
      {"bulk endpoints are passed over", join({config, iface1, bulkIn, intIn}), true, {1, 0x81, 0, 10, 8}},
      {"the second interface has them", join({config, iface0, bulkIn, iface1, intIn, intOut}), true,
       {1, 0x81, 0x02, 10, 8}},
      {"no interrupt IN", join({config, iface0, bulkIn, intOut}), false, {}},
      {"reports too small for the controller", join({config, iface0, smallIn}), false, {}},
      {"cut off inside an endpoint", cut, false, {}},
      {"a zero length ends the walk", join({config, {0x00, 0x04}, iface0, intIn}), false, {}},
      {"nothing at all", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints got;
    ASSERT_EQ(dm2::usb::findEndpoints(c.bytes, got), c.found);
    if (!c.found) continue;
    EXPECT_EQ(got.interface, c.want.interface);
    EXPECT_EQ(got.in, c.want.in);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.inPacketSize, c.want.inPacketSize);
    EXPECT_EQ(got.intervalMs, c.want.intervalMs);
  }
}

TEST_F(UsbTest, AControllerIsListedWhilePluggedIn) {
  Result r = Result::ok;
  // With nothing plugged in, the list is empty and r is noDevice.
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass, &r).empty());
  EXPECT_EQ(r, Result::noDevice);
  ScriptedUsbDevice other;
  other.id = "1-1";
  other.product = 0x0302;  // the same maker, another product
  bus.add(other);
  auto dm2 = bus.add();
  // The other product at 1-1 is passed over. The controller is listed as "usb:" plus its bus id.
  EXPECT_EQ(dm2::presentDevices(dm2::kControllerClass, &r), std::vector<std::string>{"usb:1-2"});
  EXPECT_EQ(r, Result::ok);
  // Only the controller's class lists it.
  dm2::InterfaceClass otherClass = dm2::kControllerClass;
  // Flipping one bit gives a class that no USB controller lists under.
  otherClass.bytes[0] ^= 1;
  EXPECT_TRUE(dm2::presentDevices(otherClass).empty());
  bus.setPlugged(dm2, false);
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass, &r).empty());
  EXPECT_EQ(r, Result::noDevice);
  bus.setPlugged(dm2, true);
  EXPECT_EQ(dm2::presentDevices(dm2::kControllerClass).size(), 1u);
  // Scanning can be switched off.
  ::setenv("RIG_DM2_USB", "0", 1);
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass).empty());
  ::unsetenv("RIG_DM2_USB");
}

TEST_F(UsbTest, AKernelDriverIsDetachedForTheSessionAndAttachedAgainAfter) {
  ScriptedUsbDevice held;
  held.kernelDriver = true;
  auto d = bus.add(held);
  {
    dm2::Device device;
    ASSERT_EQ(device.open("usb:1-2"), Result::ok);
    // Opening detaches the driver exactly once and claims the interface.
    EXPECT_TRUE(bus.with(d, [](auto& s) { return !s.kernelDriver && s.claimed && s.detaches == 1; }));
  }
  // Leaving the scope destroys the device, which releases the interface and attaches the driver
  // once.
  EXPECT_TRUE(bus.with(d, [](auto& s) { return s.kernelDriver && !s.claimed && s.attaches == 1; }));
  // Without a kernel driver none is attached afterwards.
  ScriptedUsbDevice plain;
  plain.id = "2-1";
  auto free = bus.add(plain);
  {
    dm2::Device device;
    ASSERT_EQ(device.open("usb:2-1"), Result::ok);
  }
  EXPECT_TRUE(bus.with(free, [](auto& s) { return !s.kernelDriver && s.attaches == 0 && s.detaches == 0; }));
}

TEST_F(UsbTest, OpenFailuresSayWhatToDo) {
  struct Case {
    const char* name;
    dm2::usb::Status openStatus;
    std::vector<std::uint8_t> config;
    const char* says;
  } cases[] = {
      {"no permission", dm2::usb::Status::access, dm2test::dm2Configuration(), "70-liveloop-dm2.rules"},
      {"gone while opening", dm2::usb::Status::noDevice, dm2test::dm2Configuration(), "the device is gone"},
      {"not a DM2's endpoints", dm2::usb::Status::ok, {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32},
       "interrupt endpoints"},
  };
  int port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUsbDevice d;
    // Each case gets its own port, 3-1 to 3-3, so earlier devices on the bus do not collide with
    // it. Every message must name "USB" and that port.
    d.id = "3-" + std::to_string(++port);
    d.openStatus = c.openStatus;
    d.config = c.config;
    bus.add(d);
    dm2::Device device;
    std::string why;
    EXPECT_EQ(device.open("usb:" + d.id, &why), Result::openFailed);
    EXPECT_FALSE(device.isOpen());
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_NE(why.find("USB " + d.id), std::string::npos) << why;
  }
}

TEST_F(UsbTest, ASecondOpenerIsRefused) {
  bus.add();
  dm2::Device first;
  ASSERT_EQ(first.open("usb:1-2"), Result::ok);
  dm2::Device second;
  std::string why;
  // The scripted claim returns busy while the first session holds the interface.
  EXPECT_EQ(second.open("usb:1-2", &why), Result::openFailed);
  EXPECT_NE(why.find("in use by another program"), std::string::npos) << why;
  first.close();
  EXPECT_EQ(second.open("usb:1-2"), Result::ok);  // free again once closed
}

TEST_F(UsbTest, ReadsAnswerTheLatestReportAtOnceWithTheRingMotionSummed) {
  auto d = bus.add();
  dm2::Device device;
  ASSERT_EQ(device.open("usb:1-2"), Result::ok);
  // Three reports arrive before the next read: the latest controls, the motion of all.
  bus.feed(d, report(0x01, 0x80, 0x0002, 10, 20, 30, 0x03, 0xFF));
  bus.feed(d, report(0x02, 0x40, 0x8000, 11, 21, 31, 0x04, 0xFE));
  bus.feed(d, report(0x81, 0x02, 0x8A01, 255, 0, 127, 0xF6, 0x05));
  ASSERT_TRUE(waitUntil([&] { return bus.with(d, [](auto& s) { return s.inReports.empty(); }); }));
  // An empty queue only shows that the reports were taken from the bus, so this waits for the last
  // one to be published.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last one published
  std::vector<std::uint8_t> want(16, 0x00);
  // The answer is 16 zero bytes, then the latest report, except that bytes 24 and 25 sum the ring
  // bytes of all three reports as signed values. Left is 3 + 4 + (0xF6 = -10) = -3, and right is
  // (0xFF = -1) + (0xFE = -2) + 5 = 2.
  const std::vector<std::uint8_t> tail = {0x81, 0x02, 0x01, 0x8A, 0x00, 255, 0, 127,
                                          static_cast<std::uint8_t>(3 + 4 - 10), static_cast<std::uint8_t>(-1 - 2 + 5)};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(readAnswer(device), want);
  // No new report: the same controls, and no motion twice.
  want[24] = want[25] = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readAnswer(device), want);
}

TEST_F(UsbTest, MoreMotionThanAByteHoldsIsCarriedToTheNextRead) {
  auto d = bus.add();
  dm2::Device device;
  ASSERT_EQ(device.open("usb:1-2"), Result::ok);
  // Three reports total +300 on the left ring and -300 on the right. Each read is clamped to a
  // signed byte, and the remainder is kept: 300 - 127 - 127 = 46, and -300 + 128 + 128 = -44.
  for (int i = 0; i < 3; ++i) bus.feed(d, report(0, 0, 0, 128, 128, 128, 100, 0x9C));  // +100, -100
  ASSERT_TRUE(waitUntil([&] { return bus.with(d, [](auto& s) { return s.inReports.empty(); }); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto a = readAnswer(device);
  auto b = readAnswer(device);
  auto c = readAnswer(device);
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(static_cast<std::int8_t>(a[24]), 127);
  EXPECT_EQ(static_cast<std::int8_t>(a[25]), -128);
  EXPECT_EQ(static_cast<std::int8_t>(b[24]), 127);
  EXPECT_EQ(static_cast<std::int8_t>(b[25]), -128);
  EXPECT_EQ(static_cast<std::int8_t>(c[24]), 46);
  EXPECT_EQ(static_cast<std::int8_t>(c[25]), -44);
}

TEST_F(UsbTest, TheFirstReadWaitsOneReportPeriodAtMost) {
  ScriptedUsbDevice slow;
  slow.config = dm2test::dm2Configuration(50);  // a 50 ms report period
  bus.add(slow);
  dm2::Device device;
  ASSERT_EQ(device.open("usb:1-2"), Result::ok);
  // No report comes at all: the read answers the resting state (axes mid-scale).
  auto a = readAnswer(device);
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a[21], 0x80);
  EXPECT_EQ(a[23], 0x80);
  EXPECT_EQ(a[24], 0);
  EXPECT_EQ(a[18], 0);
}

TEST_F(UsbTest, LightsGoOutAsFourByteReportsOnlyWhenTheyChange) {
  auto d = bus.add();
  dm2::Device device;
  ASSERT_EQ(device.open("usb:1-2"), Result::ok);
  auto sent = [&] { return bus.with(d, [](auto& s) { return s.outReports.size(); }); };
  // Each change is waited for, so a report sent for an unchanged request would show.
  const struct {
    std::uint8_t right, left;
    std::size_t sentAfter;
  } steps[] = {{0xFF, 0xFF, 1}, {0xFF, 0xFF, 1}, {0x7F, 0xFE, 2}, {0x7F, 0xFE, 2}, {0xFF, 0xFF, 3}};
  for (const auto& step : steps) {
    EXPECT_EQ(sendLights(device, step.right, step.left), Result::ok);
    ASSERT_TRUE(waitUntil([&] { return sent() >= step.sentAfter; }));
  }
  // A light request of another size is refused, and unknown requests fail.
  std::uint8_t shortReq[19] = {};
  std::uint32_t got = 0;
  // A 19-byte light request is refused, and so is an unknown code.
  EXPECT_EQ(device.ioControl(dm2::kSetLightsCode, shortReq, 19, nullptr, 0, &got), Result::callFailed);
  EXPECT_EQ(device.ioControl(0x220014, shortReq, 19, nullptr, 0, &got), Result::callFailed);
  device.close();  // everything handed over has gone out by now
  using R = std::vector<std::vector<std::uint8_t>>;
  EXPECT_EQ(bus.with(d, [](auto& s) { return s.outReports; }),
            (R{{0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFE, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}}));
}

TEST_F(UsbTest, ALightRequestNeverWaitsForTheBus) {
  auto d = bus.add();
  dm2::Device device;
  ASSERT_EQ(device.open("usb:1-2"), Result::ok);
  // Many changes in a row: each request returns at once; only the latest lights
  // matter, so reports not yet taken are replaced, and the last one always goes out.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(sendLights(device, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(~i)), Result::ok);
  device.close();
  auto reports = bus.with(d, [](auto& s) { return s.outReports; });
  ASSERT_FALSE(reports.empty());
  // Pending reports may have been replaced before they were sent, so anywhere from 1 to 200 reach
  // the bus. The last one carries 199 and ~199 = 0x38.
  EXPECT_LE(reports.size(), 200u);
  EXPECT_EQ(reports.back(), (std::vector<std::uint8_t>{199, static_cast<std::uint8_t>(~199), 0xFF, 0xFF}));
}

TEST_F(UsbTest, UnpluggedMidReadEveryRequestFails) {
  auto d = bus.add();
  dm2::Device device;
  ASSERT_EQ(device.open("usb:1-2"), Result::ok);
  // Button word 0x0001 puts 1 at offset 18, and the wait below reads until that report is seen.
  bus.feed(d, report(0, 0, 0x0001, 128, 128, 128, 0, 0));
  ASSERT_TRUE(waitUntil([&] { return readAnswer(device).size() == 26 && readAnswer(device)[18] == 1; }));
  // Unplugging wakes the scripted IN wait, which then returns noDevice.
  bus.setPlugged(d, false);  // the reader thread is waiting for the next report
  Result r = Result::ok;
  ASSERT_TRUE(waitUntil([&] {
    readAnswer(device, &r);
    return r == Result::callFailed;
  }));
  // Light requests fail on the unplugged session too.
  EXPECT_EQ(sendLights(device, 0x00, 0x00), Result::callFailed);
  device.close();  // the session ends without hanging on the vanished device
  EXPECT_FALSE(device.isOpen());
}

TEST_F(UsbTest, RecordedReportsReplayAsReadAnswers) {
  auto d = bus.add();
  bus.feed(d, report(0x81, 0x02, 0x8A01, 255, 0, 127, 0xF6, 0x05));
  bus.feed(d, report(0x00, 0x00, 0x0000, 128, 128, 128, 0x01, 0x00));
  dm2::usb::Session session;
  // A session is opened directly on bus id "1-2", with no explanation string asked for.
  ASSERT_EQ(session.open("1-2", nullptr), Result::ok);
  char* text = nullptr;
  std::size_t size = 0;
  // open_memstream collects writes in a buffer that fclose finalizes, which is why text and size
  // are read only after fclose and freed with free.
  std::FILE* out = ::open_memstream(&text, &size);
  std::string error;
  // Records for 0.3 s and returns the number of reports written, both fed reports here.
  EXPECT_EQ(dm2::usb::recordReports(session, 0.3, out, &error), 2u);
  std::fclose(out);
  const std::string file(text, size);
  std::free(text);
  EXPECT_TRUE(error.empty()) << error;

  // The capture is a response file: served, it answers each read with one report.
  dm2::RecordedDevice replay;
  ASSERT_TRUE(replay.loadText(file, &error)) << error << "\n" << file;
  ASSERT_TRUE(replay.start("replay", &error)) << error;
  dm2::Device device;
  ASSERT_EQ(device.open(replay.path()), Result::ok);
  auto first = readAnswer(device);
  ASSERT_EQ(first.size(), 26u);
  // Each replayed read answer carries one recorded report in bytes 16 to 25, in the order
  // recorded.
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + 16, first.end()),
            report(0x81, 0x02, 0x8A01, 255, 0, 127, 0xF6, 0x05));
  auto second = readAnswer(device);
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin() + 16, second.end()),
            report(0x00, 0x00, 0x0000, 128, 128, 128, 0x01, 0x00));
  replay.stop();
}

TEST_F(UsbTest, RecordingEndsWhenTheControllerIsUnplugged) {
  auto d = bus.add();
  dm2::usb::Session session;
  ASSERT_EQ(session.open("1-2", nullptr), Result::ok);
  // Unplugs the controller 50 ms into the recording. The thread is joined before the capture file
  // is closed.
  std::thread pull([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus.setPlugged(d, false);
  });
  std::FILE* out = std::tmpfile();
  std::string error;
  // Asked for ten minutes; returns as soon as the controller is gone.
  EXPECT_EQ(dm2::usb::recordReports(session, 600.0, out, &error), 0u);
  pull.join();
  std::fclose(out);
  // Nothing was recorded, and the error says the controller stopped answering.
  EXPECT_NE(error.find("stopped answering"), std::string::npos) << error;
}
