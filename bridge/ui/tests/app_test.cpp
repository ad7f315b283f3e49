// korvex's start-up and shutdown with the real dialogs on the offscreen platform, the
// real port object on the test drivers, and the real controller object (none present).
#include "bridge/ui/app.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bridge/ui/dialogs.h"
#include "bridge/ui/settings.h"
#include "bridge/ui/tests/fixture.h"
#include "platform/dm2/tests/scripted_usb.h"

using namespace korvex;
using namespace bridgetest;

namespace {

const auto* const env = testing::AddGlobalTestEnvironment(new FrameEnvironment);

// Answers the next modal dialog with `act` once it shows; records what it saw.
struct DialogScript {
  bool seen = false;
  bool mainWindowExisted = false;
  QString title;
  void arm(KorvexApp& app, std::function<void(MidiSettingsDialog&)> act) {
    app.setAskWithoutDisplay(true);  // this script answers on the offscreen platform
    QTimer::singleShot(0, [this, &app, act] {
      auto* dialog = qobject_cast<MidiSettingsDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      seen = true;
      title = dialog->windowTitle();
      mainWindowExisted = app.mainWindow() != nullptr;
      act(*dialog);
    });
  }
};

}  // namespace

class KorvexStartup : public testing::Test {
 protected:
  void SetUp() override { freshProfile(); }
};

TEST_F(KorvexStartup, WithoutAStoredPortTheDialogComesFirstAndCancelStillStarts) {
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  DialogScript script;
  script.arm(app, [](MidiSettingsDialog& d) { d.reject(); });
  app.startup();
  EXPECT_TRUE(script.seen);
  EXPECT_EQ(script.title, "Korvex - MIDI Settings");
  EXPECT_FALSE(script.mainWindowExisted);
  // the ports stay closed, and the program runs on
  EXPECT_FALSE(app.engine().midi->isOpen());
  EXPECT_STREQ(app.engine().midi->outputName(), "");
  ASSERT_NE(app.mainWindow(), nullptr);
  EXPECT_EQ(app.mainWindow()->windowTitle(), "Korvex");
  EXPECT_TRUE(waitUntil([&] { return app.engine().passes.load() > 3; }));
  app.shutdown();
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), "");
  EXPECT_EQ(storedSetting("BPM").toUInt(), 140u);
  EXPECT_EQ(storedSetting("NoteOFF").toInt(), 0);
}

// A profile that cannot be written (a folder stands where its file goes): the user is
// told once, naming the file, and the program starts and ends as usual.
TEST_F(KorvexStartup, AProfileThatCannotBeWrittenIsReportedOnce) {
  const std::string path = profilePath();
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  {
    FastTime time;
    KorvexApp app;
    app.setTimeSource(&time);
    DialogScript script;
    script.arm(app, [](MidiSettingsDialog& d) { d.reject(); });
    app.startup();
    ASSERT_NE(app.mainWindow(), nullptr);
    app.shutdown();
  }
  std::filesystem::remove_all(path);
  const std::string boxes = readFile(folders().uiLog());
  const std::string expected = "Korvex error\tKorvex could not save its settings to '" + path +
                               "'.\\n\\nThe ports, the tempo and the last settings file chosen "
                               "in this session will not be there at the next start.\n";
  const size_t at = boxes.find(expected);
  EXPECT_NE(at, std::string::npos) << boxes;
  EXPECT_EQ(boxes.find("could not save", at + expected.size()), std::string::npos) << "once";
}

TEST_F(KorvexStartup, TheDialogsChoiceOpensThePortsAndIsSaved) {
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  DialogScript script;
  script.arm(app, [](MidiSettingsDialog& d) {
    d.selectPorts(kPortThru, kPortA);
    d.tempoBox()->setValue(96);
    d.noteoffBox()->setChecked(true);
    d.accept();
  });
  app.startup();
  ASSERT_TRUE(script.seen);
  EXPECT_TRUE(app.engine().midi->isOpen());
  EXPECT_EQ(app.engine().midi->outputDeviceIndex(), kIndexThru);
  // A's name also matches B without regard to case, and B comes later
  EXPECT_EQ(app.engine().midi->inputDeviceIndex(), kIndexB);
  EXPECT_EQ(app.engine().tempo.load(), 96.0f);
  EXPECT_EQ(app.engine().noteoff, 1);
  // the port names are written back right after the controller check
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), kPortThru);
  EXPECT_EQ(storedSetting("Midi_in_port").toString(), kPortA);
  app.shutdown();
  EXPECT_EQ(storedSetting("BPM").toUInt(), 96u);
  EXPECT_EQ(storedSetting("NoteOFF").toInt(), 1);
}

TEST_F(KorvexStartup, StoredPortsOpenWithoutADialogAndTheTempoIsHeldToTheDialogsRange) {
  storeSetting("Midi_out_port", "bridge test PORT");  // B, the last match
  storeSetting("Midi_in_port", kPortThru);
  storeSetting("BPM", 300);
  storeSetting("NoteOFF", 1);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  DialogScript script;
  script.arm(app, [](MidiSettingsDialog& d) { d.reject(); });
  app.startup();
  QCoreApplication::processEvents();  // the script's turn: no dialog is there
  EXPECT_FALSE(script.seen);
  EXPECT_EQ(app.engine().midi->outputDeviceIndex(), kIndexB);
  EXPECT_EQ(app.engine().midi->inputDeviceIndex(), kIndexThru);
  // held to the dialog's range: a tempo far out of it would flood the port with clock
  EXPECT_EQ(app.engine().tempo.load(), 200.0f);
  EXPECT_EQ(app.engine().noteoff, 1);
  app.shutdown();
  EXPECT_EQ(storedSetting("BPM").toUInt(), 200u);
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), "bridge test PORT");
}

TEST_F(KorvexStartup, AStoredTempoIsReadWideAndHeldToTwentyToTwoHundred) {
  struct Case {
    QVariant stored;
    float tempo;
  } cases[] = {
      {QVariant(), 140.0f},                                   // none stored: the default
      {QVariant(96u), 96.0f},
      {QVariant(20u), 20.0f},
      {QVariant(200u), 200.0f},
      {QVariant(300u), 200.0f},
      {QVariant(qlonglong(99999999999LL)), 200.0f},           // not wrapped to 32 bits
      {QVariant(QString("99999999999")), 200.0f},
      {QVariant(QString("4294967296")), 200.0f},              // 2^32 would wrap to 0
      {QVariant(0u), 20.0f},
      {QVariant(-5), 20.0f},
      {QVariant(QString("fast")), 140.0f},                    // not a number: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.toString().toStdString());
    freshProfile();
    if (c.stored.isValid()) storeSetting("BPM", c.stored);
    EXPECT_EQ(readSettings(140.0f).tempo, c.tempo);
  }
}

TEST_F(KorvexStartup, WithAWorkingControllerThePortNamesAreOnlyWrittenAtExit) {
  VirtualController dm2;
  ASSERT_TRUE(dm2.ok);
  storeSetting("Midi_out_port", "Nowhere Port");
  storeSetting("Midi_in_port", "Nowhere In");
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  DialogScript script;
  script.arm(app, [](MidiSettingsDialog& d) { d.reject(); });
  app.startup();
  ASSERT_TRUE(script.seen);
  EXPECT_EQ(app.engine().controller->lastError(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folders().uiLog()));  // no box
  // The names stay as stored while the program runs ...
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), "Nowhere Port");
  EXPECT_EQ(storedSetting("Midi_in_port").toString(), "Nowhere In");
  EXPECT_STREQ(app.engine().midi->outputName(), "");
  app.shutdown();
  // ... and a cancelled dialog erases none of them: the devices may be back next time.
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), "Nowhere Port");
  EXPECT_EQ(storedSetting("Midi_in_port").toString(), "Nowhere In");
}

TEST_F(KorvexStartup, AMissingControllerIsReportedOnceAndTheProgramRunsOn) {
  storeSetting("Midi_out_port", kPortB);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  std::string boxes = readFile(folders().uiLog());
  EXPECT_EQ(boxes,
            "Korvex error\tThere was a problem initializing the DM \xC2\xB2. Please make sure the DM \xC2\xB2 "
            "controller\\nis plugged into a USB port and all drivers are installed properly!\\n\\nAdditional "
            "error info:\\nNo DM \xC2\xB2 device found.\\nDM2Device creation failed.\\n"
            // and how to play without one: the virtual controller, which korvex takes up
            "\\nTo play without a DM2, start the virtual one: " DM2_PANEL_PATH
            "\\nKorvex takes it up as soon as it runs.\\n\n");
  EXPECT_TRUE(waitUntil([&] { return app.engine().passes.load() > 3; }));
  app.shutdown();
}

namespace {

// Waits with the main thread's event loop turning, as the program's would.
template <class Pred>
bool pumpUntil(Pred done, int timeoutMs = 10000) {
  return waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      timeoutMs);
}

const char kLossBox[] =
    "Korvex error\tThe DM \xC2\xB2 controller stopped answering (unplugged, or its driver ended).\\n"
    "Korvex carries on without it and takes it up again as soon as it returns.\n";

// korvex started on a fast clock, with whatever controller is present.
struct StartedApp {
  FastTime time;
  KorvexApp app;
  DM2Device* controller = nullptr;
  StartedApp() {
    app.setTimeSource(&time);
    app.startup();
    controller = app.engine().controller.get();
  }
};

}  // namespace

TEST_F(KorvexStartup, AControllerThatGoesAwayIsToldOnceAndTakenUpAgainWhenItReturns) {
  storeSetting("Midi_out_port", kPortB);
  auto dm2 = std::make_unique<VirtualController>();
  ASSERT_TRUE(dm2->ok);
  StartedApp started;
  KorvexApp& app = started.app;
  DM2Device& controller = *started.controller;
  ASSERT_EQ(controller.lastError(), 0u);
  ASSERT_TRUE(pumpUntil([&] { return dm2->device.reads() > 3; }));

  // The controller's serving side ends (its panel killed, its cable pulled).
  dm2.reset();
  ASSERT_TRUE(pumpUntil([&] { return readFile(folders().uiLog()) == kLossBox; }));
  EXPECT_TRUE(controller.absent());
  // The program runs on, and the loss is told once however long it lasts.
  long passes = app.engine().passes.load();
  ASSERT_TRUE(pumpUntil([&] { return app.engine().passes.load() > passes + 50; }));
  auto t0 = std::chrono::steady_clock::now();
  pumpUntil([&] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(3 * KorvexApp::kControllerWatchMs); });
  EXPECT_EQ(readFile(folders().uiLog()), kLossBox);

  // It comes back: opened again, read again, with no further box.
  dm2 = std::make_unique<VirtualController>();
  ASSERT_TRUE(dm2->ok);
  ASSERT_TRUE(pumpUntil([&] { return controller.lastError() == 0 && dm2->device.reads() > 3; }));
  EXPECT_EQ(app.mainWindow()->statusBar()->currentMessage(), "DM2 controller connected");
  EXPECT_EQ(readFile(folders().uiLog()), kLossBox);

  // A second loss is told again.
  dm2.reset();
  ASSERT_TRUE(pumpUntil([&] { return readFile(folders().uiLog()) == std::string(kLossBox) + kLossBox; }));
  app.shutdown();
}

TEST_F(KorvexStartup, AControllerMissingAtStartIsTakenUpWhenItArrives) {
  storeSetting("Midi_out_port", kPortB);
  StartedApp started;
  KorvexApp& app = started.app;
  ASSERT_EQ(app.engine().controller->lastError(), dm2error::noDevice);
  const std::string startupBox = readFile(folders().uiLog());
  ASSERT_FALSE(startupBox.empty());

  VirtualController dm2("00*16 01 00 00 00 00 80 80 80 00 00");
  ASSERT_TRUE(dm2.ok);
  ASSERT_TRUE(pumpUntil([&] { return app.engine().controller->lastError() == 0 && dm2.device.reads() > 3; }));
  // All lights off on opening, as at start.
  ASSERT_FALSE(dm2.device.lightReports().empty());
  EXPECT_EQ(dm2.device.lightReports().front()[16], 0xFF);
  // Only the start-up message was shown.
  EXPECT_EQ(readFile(folders().uiLog()), startupBox);
  app.shutdown();
}

TEST_F(KorvexStartup, AControllerOverUsbUnpluggedAndPluggedInAgainIsTakenUpAgain) {
  storeSetting("Midi_out_port", kPortB);
  storeCalibration();
  dm2test::ScriptedBus bus;
  auto usb = bus.add();
  StartedApp started;
  KorvexApp& app = started.app;
  DM2Device& controller = *started.controller;
  ASSERT_EQ(controller.lastError(), 0u);
  // Lights off at open, then the passes' light reports (unchanged: not sent again).
  auto lightReports = [&] { return bus.with(usb, [](auto& d) { return d.outReports.size(); }); };
  ASSERT_TRUE(pumpUntil([&] { return lightReports() == 1u && app.engine().passes.load() > 20; }));
  EXPECT_EQ(lightReports(), 1u);

  bus.setPlugged(usb, false);
  ASSERT_TRUE(pumpUntil([&] { return readFile(folders().uiLog()) == kLossBox; }));
  long passes = app.engine().passes.load();
  ASSERT_TRUE(pumpUntil([&] { return app.engine().passes.load() > passes + 50; }));

  bus.setPlugged(usb, true);
  ASSERT_TRUE(pumpUntil([&] { return controller.lastError() == 0; }));
  bus.feed(usb, {0x00, 0x00, 0x02, 0x00, 0x00, 0x80, 0x80, 0x80, 0x00, 0x00});  // play held
  ASSERT_TRUE(pumpUntil([&] { return bus.with(usb, [](auto& d) { return d.inReports.empty(); }); }));
  ASSERT_TRUE(pumpUntil([&] { return lightReports() >= 2u; }));  // lights off again at reopen
  EXPECT_EQ(lightReports(), 2u);
  EXPECT_EQ(readFile(folders().uiLog()), kLossBox);
  app.shutdown();
}

TEST_F(KorvexStartup, TheLastFileIsLoadedAtStartAndWrittenBackAtTheEnd) {
  storeSetting("Midi_out_port", kPortB);
  const std::string path = folders().root + "/set.dm2";
  {
    mapping_t m;
    SettingsFile file(m);
    m.vchannel.ch[0].cto = 5;
    m.fader.fader.controller = 99;
    ASSERT_TRUE(file.saveFile(path));
  }
  storeSetting("lastfile", QString::fromStdString(path));
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  EXPECT_EQ(app.fileName(), path);
  EXPECT_EQ(app.mainWindow()->windowTitle(), QString::fromStdString("Korvex - " + path));
  EXPECT_EQ(app.engine().mapping.vchannel.ch[0].cto, 5);
  EXPECT_EQ(app.engine().mapping.fader.fader.controller, 99);
  EXPECT_FALSE(app.settingsFile()->modified());
  EXPECT_EQ(app.engine().pauseRequest.load(), 0);  // processing runs on
  EXPECT_TRUE(waitUntil([&] { return app.engine().passes.load() > 3; }));
  storeSetting("lastfile", "");
  app.shutdown();
  EXPECT_EQ(storedSetting("lastfile").toString().toStdString(), path);
}

TEST_F(KorvexStartup, ALastFileThatCannotBeLoadedIsForgottenSilently) {
  storeSetting("Midi_out_port", kPortB);
  const std::string corrupt = folders().root + "/corrupt.dm2";
  {
    std::ofstream out(corrupt, std::ios::binary);
    out << "<Korvex version=\"5\"><scratch";
  }
  for (const std::string& last : {folders().root + "/missing.dm2", corrupt}) {
    SCOPED_TRACE(last);
    freshProfile();
    storeSetting("Midi_out_port", kPortB);
    storeSetting("lastfile", QString::fromStdString(last));
    FastTime time;
    KorvexApp app;
    app.setTimeSource(&time);
    app.startup();
    EXPECT_EQ(app.fileName(), "");
    EXPECT_EQ(app.mainWindow()->windowTitle(), "Korvex");
    mapping_t defaults;
    resetMapping(defaults);
    EXPECT_TRUE(mappingEqual(app.engine().mapping, defaults));
    app.shutdown();
    EXPECT_EQ(storedSetting("lastfile").toString(), "");
    // no box: only the controller's start-up message
    std::string boxes = readFile(folders().uiLog());
    EXPECT_EQ(boxes.find("Error\t"), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("Couldn't"), std::string::npos) << boxes;
  }
}

TEST_F(KorvexStartup, QuittingWhileTheClockRunsStopsTheThread) {
  storeSetting("Midi_out_port", kPortB);
  Recorder out(kIndexB);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  app.engine().clockrunning = 1;  // as a Start event would
  ASSERT_TRUE(waitUntil([&] { return out.take().size() > 2; }));
  app.shutdown();
  EXPECT_EQ(app.engine().stopAck.load(), 1);
  out.take();
  time.t += 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(out.take().empty());
}

TEST_F(KorvexStartup, MenuSettingsDialogReopensThePortsWhileRunning) {
  storeSetting("Midi_out_port", kPortB);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  EXPECT_EQ(app.engine().midi->outputDeviceIndex(), kIndexB);
  DialogScript script;
  script.arm(app, [](MidiSettingsDialog& d) {
    // filled with what is in use
    EXPECT_EQ(d.outPort(), kPortB);
    EXPECT_EQ(d.tempo(), 140.0f);
    d.selectPorts(kPortThru, kPortB);
    d.tempoBox()->setValue(20);
    d.accept();
  });
  auto* action = app.mainWindow()->findChild<QAction*>("actionMidiSettings");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text(), "&MIDI Settings...");
  action->trigger();
  EXPECT_TRUE(script.seen);
  EXPECT_EQ(app.engine().midi->outputDeviceIndex(), kIndexThru);
  EXPECT_EQ(app.engine().midi->inputDeviceIndex(), kIndexB);
  EXPECT_EQ(app.engine().tempo.load(), 20.0f);
  EXPECT_EQ(app.engine().pauseRequest.load(), 0);
  app.shutdown();
}

namespace {

// Answers the next settings-file dialog with `path` (or cancels it when empty).
void answerFileDialog(const std::string& path, bool* seen, QString* title) {
  QTimer::singleShot(0, [=] {
    auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    *seen = true;
    *title = d->windowTitle();
    if (path.empty()) {
      d->reject();
      return;
    }
    d->selectFile(QString::fromStdString(path));
    QMetaObject::invokeMethod(d, "accept");  // as the dialog's own button does
  });
}

}  // namespace

TEST_F(KorvexStartup, FileOpenSaveAndSaveAsWorkOnTheLiveMapping) {
  storeSetting("Midi_out_port", kPortB);
  const std::string dir = folders().root + "/files";
  std::filesystem::create_directories(dir);
  const std::string first = dir + "/first.dm2";
  {
    mapping_t m;
    SettingsFile file(m);
    m.tracks.track[0].key = 100;
    ASSERT_TRUE(file.saveFile(first));
  }
  std::ofstream(dir + "/corrupt.dm2") << "<Korvex version=\"5\">";
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  MainWindow& window = *app.mainWindow();

  // Open: the load, with processing paused only meanwhile
  window.openFile(first);
  EXPECT_EQ(app.fileName(), first);
  EXPECT_EQ(window.windowTitle(), QString::fromStdString("Korvex - " + first));
  EXPECT_EQ(app.engine().mapping.tracks.track[0].key, 100);
  EXPECT_EQ(app.engine().pauseRequest.load(), 0);
  const long passes = app.engine().passes.load();
  EXPECT_TRUE(waitUntil([&] { return app.engine().passes.load() > passes; }));  // and runs on

  // a failed open shows the reason and changes nothing
  window.openFile(dir + "/corrupt.dm2");
  EXPECT_EQ(app.fileName(), first);
  EXPECT_EQ(app.engine().mapping.tracks.track[0].key, 100);
  EXPECT_NE(readFile(folders().uiLog()).find("Error\tCouldn't open file.\\nReason: Config file is corrupt"),
            std::string::npos)
      << readFile(folders().uiLog());

  // Save As: a new file holding the live mapping, which becomes the current one
  const std::string second = dir + "/second.dm2";
  window.saveFile(second);
  EXPECT_EQ(app.fileName(), second);
  EXPECT_EQ(window.windowTitle(), QString::fromStdString("Korvex - " + second));
  EXPECT_EQ(readFile(second), writeMappingText(app.engine().mapping));

  // Save: to the current file, without a dialog
  {
    PauseGuard pause(app.engine());
    app.engine().mapping.tracks.track[1].key = 101;
  }
  window.findChild<QAction*>("actionSave")->trigger();
  EXPECT_NE(readFile(second).find(">101</key>"), std::string::npos);

  // a save that cannot be written is reported
  std::filesystem::remove_all(dir);
  window.findChild<QAction*>("actionSave")->trigger();
  EXPECT_NE(readFile(folders().uiLog()).find("Error\tError saving file"), std::string::npos);
  app.shutdown();
  EXPECT_EQ(storedSetting("lastfile").toString().toStdString(), second);
}

namespace {

// A mapping whose file is several megabytes: every track with 127 entries, each itself
// a multi-event of two entries.
mapping_t bigMapping() {
  mapping_t m;
  resetMapping(m);
  for (button_t& track : m.tracks.track) {
    button_t entry = track.multi[0].button;
    entry.type = kind_t::multi;
    entry.multi.assign(2, multievent_t{});
    track.multi.assign(127, multievent_t{});
    for (multievent_t& e : track.multi) e.button = entry;
  }
  return m;
}

// The longest time the processing thread ran no pass while `work` ran on this thread,
// and how long `work` took.
struct Stall {
  std::chrono::steady_clock::duration longest{}, total{};
};
template <class Work>
Stall watchPasses(EngineContext& ctx, Work work) {
  std::atomic<bool> done{false};
  Stall stall;
  std::thread watcher([&] {
    long last = ctx.passes.load();
    auto since = std::chrono::steady_clock::now();
    while (!done) {
      const long now = ctx.passes.load();
      const auto t = std::chrono::steady_clock::now();
      if (now != last) {
        last = now;
        since = t;
      }
      stall.longest = std::max(stall.longest, t - since);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  work();
  stall.total = std::chrono::steady_clock::now() - start;
  done = true;
  watcher.join();
  return stall;
}

}  // namespace

// Reading, parsing and writing a settings file run beside the processing thread: it is
// paused only to install the new mapping (and to copy the live one for a save), so
// the controller keeps playing however long the file takes.
TEST_F(KorvexStartup, OpenAndSavePauseProcessingOnlyToSwapOrCopyTheMapping) {
  storeSetting("Midi_out_port", kPortB);
  const std::string path = folders().root + "/big.dm2";
  {
    mapping_t m;
    SettingsFile file(m);
    file.link(bigMapping());
    ASSERT_TRUE(file.saveFile(path));
  }
  ASSERT_GT(std::filesystem::file_size(path), 4u << 20);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  ASSERT_TRUE(waitUntil([&] { return app.engine().passes.load() > 3; }));
  std::string error;
  bool loaded = false;
  const Stall load = watchPasses(app.engine(), [&] { loaded = app.loadFile(path, error); });
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(app.engine().mapping.tracks.track[5].multi.size(), 127u);
  EXPECT_LT(load.longest * 2, load.total) << "processing stood still for most of the load";
  bool saved = false;
  const Stall save = watchPasses(app.engine(), [&] { saved = app.saveFile(folders().root + "/copy.dm2"); });
  ASSERT_TRUE(saved);
  EXPECT_TRUE(readFile(folders().root + "/copy.dm2") == readFile(path));
  EXPECT_LT(save.longest * 2, save.total) << "processing stood still for most of the save";
  using ms = std::chrono::duration<double, std::milli>;
  std::printf("open: %.1f ms, longest stop of processing %.1f ms; save: %.1f ms, longest stop %.1f ms\n",
              ms(load.total).count(), ms(load.longest).count(), ms(save.total).count(), ms(save.longest).count());
  app.shutdown();
}

// A last file that is a named pipe is refused at once, silently as every failed load at
// start is: korvex starts and plays instead of waiting on the pipe for good.
TEST_F(KorvexStartup, ALastFileThatIsAPipeIsNotWaitedOn) {
  storeSetting("Midi_out_port", kPortB);
  const std::string pipe = folders().root + "/pipe.dm2";
  std::filesystem::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  storeSetting("lastfile", QString::fromStdString(pipe));
  // A writer that keeps the pipe open; should the load wait on it, it is released after
  // a while with a whole settings file, so that the test ends (and fails).
  std::atomic<int> writer{::open(pipe.c_str(), O_RDWR)};
  ASSERT_GE(writer.load(), 0);
  std::atomic<bool> started{false};
  std::thread release([&] {
    for (int i = 0; i < 300 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (started) return;
    mapping_t m;
    resetMapping(m);
    const std::string text = writeMappingText(m);
    (void)!::write(writer, text.data(), text.size());
    ::close(writer.exchange(-1));
  });
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  started = true;
  release.join();
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(app.fileName(), "");
  EXPECT_TRUE(waitUntil([&] { return app.engine().passes.load() > 3; }));
  EXPECT_EQ(readFile(folders().uiLog()).find("Couldn't"), std::string::npos);
  app.shutdown();
  EXPECT_EQ(storedSetting("lastfile").toString(), "");
  std::filesystem::remove(pipe);
}

// A failed save says why, below the usual text; the file that was there stays.
TEST_F(KorvexStartup, AFailedSaveSaysWhy) {
  storeSetting("Midi_out_port", kPortB);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  MainWindow& window = *app.mainWindow();
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/dev/null", "it is not a regular file"},
      {folders().root + "/no/such/folder/set.dm2", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(folders().uiLog());
    EXPECT_FALSE(window.saveFile(c.path));
    const std::string boxes = readFile(folders().uiLog());
    EXPECT_EQ(boxes.rfind("Error\tError saving file\\n\\n", 0), 0u) << boxes;
    EXPECT_NE(boxes.find(c.reason), std::string::npos) << boxes;
  }
  EXPECT_EQ(app.fileName(), "");
  app.shutdown();
}

// File > Reset applies the defaults as Link does: the settings count as changed when the
// defaults differ from what was live, and stay as they were when nothing changes.
TEST_F(KorvexStartup, ResetMarksTheSettingsModifiedAsLinkDoes) {
  storeSetting("Midi_out_port", kPortB);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  mapping_t changed;
  resetMapping(changed);
  changed.fader.fader.controller = 77;
  app.applyMapping(changed);
  app.settingsFile()->setModified(false);  // as after a save
  app.resetToDefaults();
  EXPECT_EQ(app.engine().mapping.fader.fader.controller, 10);
  EXPECT_TRUE(app.settingsFile()->modified());
  EXPECT_EQ(app.fileName(), "");
  app.settingsFile()->setModified(false);
  app.resetToDefaults();  // the defaults again: nothing changed
  EXPECT_FALSE(app.settingsFile()->modified());
  app.shutdown();
}

TEST_F(KorvexStartup, TheFileDialogsChooseWhatIsOpenedAndSaved) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt's file dialog reads folders on a thread of its own whose locks ThreadSanitizer "
                  "cannot see (Qt is not built with it); the file commands are tested without the dialog";
#endif
  storeSetting("Midi_out_port", kPortB);
  const std::string dir = folders().root + "/dialogs";
  std::filesystem::create_directories(dir);
  const std::string first = dir + "/first.dm2";
  {
    mapping_t m;
    SettingsFile file(m);
    m.tracks.track[0].key = 100;
    ASSERT_TRUE(file.saveFile(first));
  }
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  auto action = [&](const char* name) { return app.mainWindow()->findChild<QAction*>(name); };
  bool seen = false;
  QString title;

  answerFileDialog(first, &seen, &title);
  action("actionOpen")->trigger();
  ASSERT_TRUE(seen);
  EXPECT_EQ(title, "Open");
  EXPECT_EQ(app.fileName(), first);
  EXPECT_EQ(app.engine().mapping.tracks.track[0].key, 100);

  // cancelled: nothing happens
  seen = false;
  answerFileDialog("", &seen, &title);
  action("actionSaveAs")->trigger();
  ASSERT_TRUE(seen);
  EXPECT_EQ(app.fileName(), first);

  // Save As proposes a name and adds the extension
  const std::string second = dir + "/second";
  seen = false;
  answerFileDialog(second, &seen, &title);
  action("actionSaveAs")->trigger();
  ASSERT_TRUE(seen);
  EXPECT_EQ(title, "Save As");
  EXPECT_EQ(app.fileName(), second + ".dm2");
  EXPECT_EQ(readFile(second + ".dm2"), writeMappingText(app.engine().mapping));

  // Save with a current file asks nothing
  seen = false;
  answerFileDialog("", &seen, &title);
  action("actionSave")->trigger();
  QCoreApplication::processEvents();
  EXPECT_FALSE(seen);
  app.shutdown();
}

// ---------------------------------------------------------------------------

TEST(KorvexWindows, TitleRule) {
  EXPECT_EQ(MainWindow::titleFor(""), "Korvex");
  EXPECT_EQ(MainWindow::titleFor("/home/dj/sets/live.dm2"), "Korvex - /home/dj/sets/live.dm2");
}

TEST(KorvexWindows, MenusAndTheirTexts) {
  freshProfile();
  storeSetting("Midi_out_port", kPortB);
  FastTime time;
  KorvexApp app;
  app.setTimeSource(&time);
  app.startup();
  QStringList menus;
  for (QAction* a : app.mainWindow()->menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"&File", "&Settings", "&Options", "&Help"}));
  struct Item {
    const char* name;
    const char* text;
    const char* tip;
  } items[] = {{"actionReset", "&Reset", "reset all settings"},
               {"actionOpen", "&Open...", "open settings"},
               {"actionSave", "&Save", "save current settings"},
               {"actionSaveAs", "Save &As...", "save current settings"},
               {"actionExit", "E&xit", "exit program"},
               {"actionMidiSettings", "&MIDI Settings...", "edit MIDI settings"},
               {"actionMidiInfo", "MIDI &Info", "view MIDI status"},
               {"actionAbout", "&About...", ""}};
  for (const auto& it : items) {
    SCOPED_TRACE(it.name);
    auto* a = app.mainWindow()->findChild<QAction*>(it.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), it.text);
    EXPECT_EQ(a->statusTip(), it.tip);
  }
  // About: its title and version line
  bool aboutSeen = false;
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<AboutDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    aboutSeen = d->windowTitle() == "About Korvex" &&
                d->findChild<QLabel*>("version")->text() == "Korvex Version 1.2 B7";
    d->accept();
  });
  app.mainWindow()->findChild<QAction*>("actionAbout")->trigger();
  EXPECT_TRUE(aboutSeen);
  // Exit closes the main window
  app.mainWindow()->show();
  app.mainWindow()->findChild<QAction*>("actionExit")->trigger();
  EXPECT_FALSE(app.mainWindow()->isVisible());
  app.shutdown();
}

TEST(KorvexWindows, SettingsDialogTextsAndRanges) {
  MidiSettingsDialog d(nullptr, "bridge test port", "", 300.0f, 0);
  EXPECT_EQ(d.tempoBox()->minimum(), 20);
  EXPECT_EQ(d.tempoBox()->maximum(), 200);
  EXPECT_EQ(d.tempo(), 200.0f);  // the dialog limits the tempo
  EXPECT_EQ(d.outPort(), kPortB);  // found without regard to case, last match
  EXPECT_EQ(d.inPort(), "");
  EXPECT_EQ(d.noteoffBox()->text(), "On 'Note off', send 'note off' MIDI message");
  QStringList labels;
  for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
  for (const char* want : {"MIDI Out Port", "MIDI In Port", "Tempo:", "BPM",
                           "(used for start, stop, continue MIDI messages)",
                           "(if not ticked, a 'note on' MIDI message with velocity=0 is sent)"})
    EXPECT_TRUE(labels.contains(want)) << want;
}

TEST(KorvexProgram, HelpAndUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* contains;
  } cases[] = {
      {{KORVEX_PROGRAM, "--help"}, 0, "Usage: korvex"},
      {{KORVEX_PROGRAM, "-h"}, 0, "Options > MIDI Settings..."},
      {{KORVEX_PROGRAM, "--bogus"}, 2, "korvex: unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::string cmd;
    for (const auto& a : c.args) cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_NE(out.find(c.contains), std::string::npos) << out;
  }
}

TEST(KorvexProgram, RunsHeadlessAndClosesOnSigtermSavingItsSettings) {
  freshProfile();
  storeSetting("Midi_out_port", "bridge test port");
  storeSetting("BPM", 77);
  ASSERT_FALSE(storedSetting("lastfile").isValid());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(KORVEX_PROGRAM, KORVEX_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The controller message is the last thing before the thread and the main window.
  ASSERT_TRUE(waitUntil([] { return readFile(folders().uiLog()).find("Korvex error") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(storedSetting("lastfile").isValid());  // written at shutdown
  EXPECT_EQ(storedSetting("BPM").toUInt(), 77u);
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), "bridge test port");
}

namespace {

// korvex as a program of its own (on the offscreen platform, as the tests run), its
// error output going to `errPath`.
pid_t startKorvex(const std::string& errPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, 2);
    ::execl(KORVEX_PROGRAM, KORVEX_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool endKorvex(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Without a display nobody can answer the MIDI Settings dialog: korvex does not wait in
// it, says on its error output that it sends nowhere, and keeps the stored port (the
// device may be back at the next start). Ended by a signal, it still keeps it.
TEST(KorvexProgram, WithoutADisplayAStoredPortThatIsGoneIsNotWaitedOnAndIsKept) {
  freshProfile();
  storeSetting("Midi_out_port", "Gone Port");
  storeSetting("Midi_in_port", "Gone In");
  const std::string err = folders().root + "/korvex.err";
  const pid_t pid = startKorvex(err);
  ASSERT_GT(pid, 0);
  const bool told = waitUntil(
      [&] { return readFile(err).find("korvex: MIDI output port: none") != std::string::npos; });
  EXPECT_TRUE(told) << readFile(err);
  // past the ports: the controller's message comes next
  EXPECT_TRUE(waitUntil([] { return readFile(folders().uiLog()).find("Korvex error") != std::string::npos; }));
  EXPECT_TRUE(endKorvex(pid));
  const std::string out = readFile(err);
  EXPECT_NE(out.find("korvex: MIDI output port: none (\"Gone Port\" not found)\n"), std::string::npos) << out;
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), "Gone Port");
  EXPECT_EQ(storedSetting("Midi_in_port").toString(), "Gone In");
}

// The output port korvex really opened is on its error output, one line a script can
// read.
TEST(KorvexProgram, TellsWhichOutputPortItOpened) {
  freshProfile();
  storeSetting("Midi_out_port", "bridge test PORT");  // B, the last match without regard to case
  const std::string err = folders().root + "/korvex.err";
  const pid_t pid = startKorvex(err);
  ASSERT_GT(pid, 0);
  const std::string line = std::string("korvex: MIDI output port: ") + kPortB + "\n";
  EXPECT_TRUE(waitUntil([&] { return readFile(err).find(line) != std::string::npos; })) << readFile(err);
  EXPECT_TRUE(endKorvex(pid));
}

TEST(KorvexProgram, RunsWithTheVirtualControllerAndSwitchesItsLightsOffAtExit) {
  freshProfile();
  storeSetting("Midi_out_port", kPortB);
  VirtualController dm2;
  ASSERT_TRUE(dm2.ok);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(KORVEX_PROGRAM, KORVEX_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // about a pass every 2 ms: a hundred reads come quickly
  EXPECT_TRUE(waitUntil([&] { return dm2.device.reads() > 100; }));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(folders().uiLog()), "");  // no controller message
  auto reports = dm2.device.lightReports();
  ASSERT_GT(reports.size(), 100u);  // one per pass
  // the last report, at exit, switches every light off (active-low: FF)
  const std::vector<std::uint8_t> dark = {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0,
                                          0,    0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(reports.back(), dark);
}

namespace {

// A child process whose error output the test reads as it comes.
struct Child {
  pid_t pid = -1;
  int errFd = -1;
  std::string err;
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    errFd = fds[0];
    ::fcntl(errFd, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (errFd >= 0) ::close(errFd);
  }
  const std::string& error() {
    char buf[512];
    ssize_t n;
    while ((n = ::read(errFd, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    return err;
  }
  int count(const std::string& what) {
    const std::string& text = error();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits for the exit; the exit code, or -1.
  int wait() {
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace

TEST(KorvexProgram, TakesUpTheVirtualControllerAgainAfterItsPanelWasKilled) {
  freshProfile();
  storeSetting("Midi_out_port", kPortB);
  storeCalibration();
  const std::string connected = "korvex: the DM2 controller is connected";
  const std::string lost = "korvex: the DM2 controller stopped answering";
  Child panel({DM2_PANEL_PATH, "--headless", "--name", "panel"});
  ASSERT_TRUE(waitUntil([] { return DM2Device::anyPresent(); }));
  Child korvex({KORVEX_PROGRAM});
  ASSERT_TRUE(waitUntil([&] { return korvex.count(connected) == 1; })) << korvex.error();

  // The panel is killed: it has no chance to tidy up its device.
  ::kill(panel.pid, SIGKILL);
  EXPECT_EQ(panel.wait(), -1);
  ASSERT_TRUE(waitUntil([&] { return korvex.count(lost) == 1; })) << korvex.error();
  ASSERT_TRUE(waitUntil([] { return readFile(folders().uiLog()).find("stopped answering") != std::string::npos; }));

  // A new panel: korvex opens it again (lights off, calibration read). It keeps
  // serving, so the one loss stays the only one.
  Child again({DM2_PANEL_PATH, "--headless", "--name", "panel"});
  EXPECT_TRUE(waitUntil([&] { return korvex.count(connected) == 2; })) << korvex.error();
  EXPECT_EQ(korvex.count(lost), 1);  // told once
  ::kill(korvex.pid, SIGTERM);
  EXPECT_EQ(korvex.wait(), 0) << korvex.error();
  EXPECT_EQ(korvex.count(lost), 1);
}
