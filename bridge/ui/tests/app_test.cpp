// korvex's start-up and shutdown with the real dialogs on the offscreen platform, the
// real port object on the test drivers, and the real controller object (none present).
#include "bridge/ui/app.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QSpinBox>
#include <QTimer>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bridge/ui/dialogs.h"
#include "bridge/ui/tests/fixture.h"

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

TEST_F(KorvexStartup, StoredPortsOpenWithoutADialogAndTheTempoIsUsedAsStored) {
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
  EXPECT_EQ(app.engine().tempo.load(), 300.0f);
  EXPECT_EQ(app.engine().noteoff, 1);
  app.shutdown();
  EXPECT_EQ(storedSetting("BPM").toUInt(), 300u);
  EXPECT_EQ(storedSetting("Midi_out_port").toString(), "bridge test PORT");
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
            "error info:\\nNo DM \xC2\xB2 device found.\\nDM2Device creation failed.\\n\n");
  EXPECT_TRUE(waitUntil([&] { return app.engine().passes.load() > 3; }));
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
