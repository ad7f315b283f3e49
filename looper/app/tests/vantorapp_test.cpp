#include "looper/app/vantorapp.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtsettings.h"

namespace {

class Vantor : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    std::filesystem::copy_file(DEFAULT_BACKGROUND, dir_ / "vantor.gif");
  }
  // Runs the looper; `whileRunning` runs on a helper thread once the threads have
  // started, and the window is closed when it returns: by its close box, or by the
  // Escape key.
  int run(const std::function<void()>& whileRunning = nullptr, bool escape = false) {
    std::thread helper;
    stages.clear();
    const int code = runVantor(&result, [&](const std::string& stage) {
      stages.push_back(stage);
      if (stage == "settings saved") iniAtSave = readFile("vantor.ini");
      if (stage == "threads ended") engineAliveAtJoin = getEngine()->settings != nullptr;
      if (stage == "threads started")
        helper = std::thread([whileRunning, escape] {
          if (whileRunning) whileRunning();
          SDL_Event close{};
          if (escape) {
            close.type = SDL_KEYDOWN;
            close.key.state = SDL_PRESSED;
            close.key.keysym.sym = SDLK_ESCAPE;
          } else {
            close.type = SDL_QUIT;
          }
          SDL_PushEvent(&close);
        });
    });
    if (helper.joinable()) helper.join();
    return code;
  }

  VantorRun result;
  std::vector<std::string> stages;
  std::string iniAtSave;
  bool engineAliveAtJoin = false;
};

const std::vector<std::string> kStages = {"engine started",  "window open",     "threads started",
                                          "settings saved",  "threads ended",   "engine destroyed",
                                          "screen destroyed"};

TEST_F(Vantor, FirstStartShowsTheDialogThenTheWelcomeAndSavesAtTheEnd) {
  ScriptedMidi midi;
  midi.install();
  ::setenv("VANTOR_CONFIG_ANSWER", "save", 1);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(result.dialogShown);
  EXPECT_EQ(stages, kStages);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].substr(0, 45), "Vantor message\tWelcome to your first session!");
  // Saved before the engine went: the dialog's values with showhelp now 1.
  EXPECT_EQ(iniAtSave,
            "[settings]\nmidiInDevice=-1\naudioDevice1=0\naudioDevice2=0\nuseheadphones=0\n"
            "usefx=1\nshowhelp=1\nbufferlength=1024\nnumbuffers=4\n\n");
  EXPECT_TRUE(engineAliveAtJoin);
}

TEST_F(Vantor, CancelledDialogStartsWithDefaultsAndTheDialogDoesNotReturn) {
  ScriptedMidi midi;
  midi.install();
  ::setenv("VANTOR_CONFIG_ANSWER", "cancel", 1);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(result.dialogShown);
  EXPECT_EQ(boxes().size(), 1u);  // the welcome
  EXPECT_EQ(readFile("vantor.ini"),
            "[settings]\nmidiInDevice=0\naudioDevice1=0\naudioDevice2=0\nusefx=0\nshowhelp=1\n"
            "bufferlength=0\nnumbuffers=0\nuseheadphones=0\n\n");

  // The next start finds the file: no dialog, no welcome.
  result.dialogShown = false;
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(result.dialogShown);
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(stages, kStages);
}

TEST_F(Vantor, WithoutMidiPortsNoMidiThreadRuns) {
  ScriptedMidi midi;
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\n");
  EXPECT_EQ(run([this] {
              while (result.audioUpdates < 3 || result.frames < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }),
            0);
  EXPECT_FALSE(result.dialogShown);
  EXPECT_FALSE(result.midiThreadStarted);
  EXPECT_EQ(result.midiPolls, 0);
  EXPECT_TRUE(result.audioThreadStarted);
  EXPECT_GE(result.audioUpdates, 3);
  EXPECT_EQ(stages, kStages);
}

// The MIDI thread's first poll takes all 20 messages that wait when it starts.
TEST_F(Vantor, MidiThreadTakesEveryWaitingMessageAtEachPoll) {
  ScriptedMidi midi;
  midi.ports = {"cable"};
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\nmidiInDevice=0\n");
  for (int i = 0; i < 20; ++i) midi.push({0x90, 60, 127});
  size_t waitingAfterFirstPoll = 99;
  EXPECT_EQ(run([&] {
              while (result.midiPolls < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              waitingAfterFirstPoll = midi.waiting();
            }),
            0);
  EXPECT_TRUE(result.midiThreadStarted);
  EXPECT_EQ(waitingAfterFirstPoll, 0u);
  EXPECT_EQ(result.midiTaken, 20u);
  EXPECT_EQ(midi.opened, 0);
}

TEST_F(Vantor, EscapeEndsTheRunAndTheSettingsAreSaved) {
  ScriptedMidi midi;
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\nusefx=1\n");
  EXPECT_EQ(run([this] {
              while (result.frames < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }, true),
            0);
  EXPECT_EQ(stages, kStages);
  EXPECT_EQ(iniAtSave,
            "[settings]\nshowhelp=1\nusefx=1\nmidiInDevice=0\naudioDevice1=0\naudioDevice2=0\n"
            "bufferlength=0\nnumbuffers=0\nuseheadphones=0\n\n");
  EXPECT_EQ(readFile("vantor.ini"), iniAtSave);
}

TEST_F(Vantor, FoldersAreKeptAcrossARun) {
  ScriptedMidi midi;
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=/music/a\n");
  EXPECT_EQ(run(), 0);
  EXPECT_NE(readFile("vantor.ini").find("dir1=/music/a\n"), std::string::npos);
  EXPECT_EQ(readFile("vantor.ini").find("dir2"), std::string::npos);
}

// The program itself: started in a rig folder, ended by SIGTERM as by its close box.
// A launcher's argument does not stop it from starting: it is named and ignored.
TEST_F(Vantor, ProgramRunsInARigFolderAndQuitsCleanly) {
  writeFile("vantor.ini", "[settings]\nshowhelp=1\nmidiInDevice=0\n");
  writeFile("VST/junk.so", "not a plug-in");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::execl(VANTOR_BINARY, "vantor", "/music/set list.m3u", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The engine's first log line comes after the program has set up its signal handling.
  std::string text;
  char buf[512];
  while (text.find("vantor started :]") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach its loops
  // SIGUSR1 asks for the count of MIDI messages taken; the program goes on.
  const std::string report = "vantor: 0 MIDI messages taken\n";
  ::kill(pid, SIGUSR1);
  while (text.find(report) == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(text.find(report), std::string::npos) << text;
  const size_t reportedAt = text.find(report);
  ::kill(pid, SIGTERM);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The log is one line per entry.
  EXPECT_EQ(text.rfind("vantor started :]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nvtfmod::addSoundCard() deck A plays on the non-real-time output"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nVTgui::destruct!\n"), std::string::npos) << text;
  // The count once more at the end.
  EXPECT_NE(text.find(report, reportedAt + 1), std::string::npos) << text;
  EXPECT_NE(readFile("stderr.txt").find("vantor: ignoring the argument '/music/set list.m3u'"),
            std::string::npos)
      << readFile("stderr.txt");
  EXPECT_EQ(readFile("vantor.ini"),
            "[settings]\nshowhelp=1\nmidiInDevice=0\naudioDevice1=0\naudioDevice2=0\nusefx=0\n"
            "bufferlength=0\nnumbuffers=0\nuseheadphones=0\n\n");
}

// A fatal error ends the program with a failing exit code, so that the run command or
// a launcher sees the failure; the user sees the "error" box.
TEST_F(Vantor, ProgramWithoutItsBackgroundFailsWithTheErrorBox) {
  writeFile("vantor.ini", "[settings]\nshowhelp=1\n");
  std::filesystem::remove(dir_ / "vantor.gif");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(VANTOR_BINARY, "vantor", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"error\tcould not load/find background 'vantor.gif'"}));
}

TEST_F(Vantor, ProgramHelpNamesTheRigFolder) {
  FILE* p = ::popen((std::string(VANTOR_BINARY) + " --help").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  for (const char* word : {"vantor.ini", "vantor.gif", "FX", "VST", "working directory"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
  EXPECT_FALSE(exists("vantor.ini"));
}

}  // namespace
