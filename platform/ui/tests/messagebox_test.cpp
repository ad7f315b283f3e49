/*
 * Exercises MessageBoxA in headless mode, where the dummy SDL video driver makes every box answer
 * without a screen. Each test gets a fresh log directory, and starts with no scripted answers
 * until it sets some. The tests cover default buttons, the text written to standard error, the log
 * line format, scripted answers used in order, forked children each reading the script from its
 * start, and threads sharing one script.
 */
#include "platform/ui/messagebox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets its own log file and a headless environment; answers are set per test.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep the directory apart from other runs and from
    // the other tests.
    dir_ = fs::temp_directory_path() /
           ("rigui-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    log_ = (dir_ / "boxes.log").string();
    ::setenv("RIG_UI_LOG", log_.c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::unsetenv("RIG_UI_ANSWERS");
  }
  void TearDown() override {
    ::unsetenv("RIG_UI_LOG");
    ::unsetenv("RIG_UI_ANSWERS");
    fs::remove_all(dir_);
  }
  // A log that was never written reads as no lines, because the stream fails to open and the loop
  // never runs.
  std::vector<std::string> logLines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  fs::path dir_;
  std::string log_;
};

TEST_F(MessageBoxTest, HeadlessAnswersTheDefaultButton) {
  struct Case { UINT type; int expected; };
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL | MB_ICONERROR, IDRETRY},
      {MB_YESNO | MB_DEFBUTTON3, IDYES},  // no third button: the first is the default
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", c.type), c.expected) << "type " << c.type;
    EXPECT_EQ(rigui::defaultAnswer(c.type), c.expected) << "type " << c.type;
  }
  // 0x0E fits within MB_TYPEMASK but lies above MB_RETRYCANCEL (5), so it names no button set and
  // the answer is 0.
  EXPECT_EQ(MessageBoxA(nullptr, "t", "c", 0x0000000E), 0);  // no such button set
}

TEST_F(MessageBoxTest, HeadlessWritesTheBoxToStandardError) {
  ::testing::internal::CaptureStderr();
  MessageBoxA(nullptr, "disk is full", "Vantor message", MB_OK);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Vantor message"), std::string::npos) << err;
  EXPECT_NE(err.find("disk is full"), std::string::npos) << err;
}

TEST_F(MessageBoxTest, LogKeepsCaptionTabAndEscapedNewlines) {
  MessageBoxA(nullptr, "line one\r\nline two\n", "first", MB_OK);
  MessageBoxA(nullptr, nullptr, nullptr, MB_OK);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the newline is escaped: in "\r\n" the carriage return stays as it is, followed by a
  // backslash and n.
  EXPECT_EQ(lines[0], "first\tline one\r\\nline two\\n");
  // A null caption is logged as "Error", and null text as nothing after the tab.
  EXPECT_EQ(lines[1], "Error\t");
}

TEST_F(MessageBoxTest, ScriptedAnswersAreUsedInOrderThenTheDefault) {
  ::setenv("RIG_UI_ANSWERS", "no, Cancel,6,IDOK,retry", 1);
  // Names match in any case and with spaces around them, so " Cancel" works. "6" gives Yes even
  // where No is the default, and "IDOK" is taken as OK.
  EXPECT_EQ(MessageBoxA(nullptr, "a", "q", MB_YESNOCANCEL), IDNO);
  EXPECT_EQ(MessageBoxA(nullptr, "b", "q", MB_YESNOCANCEL), IDCANCEL);
  EXPECT_EQ(MessageBoxA(nullptr, "c", "q", MB_YESNO | MB_DEFBUTTON2), IDYES);
  EXPECT_EQ(MessageBoxA(nullptr, "d", "q", MB_OKCANCEL | MB_DEFBUTTON2), IDOK);
  // "retry" is not a button of an OK box: the box gives its default instead.
  EXPECT_EQ(MessageBoxA(nullptr, "e", "q", MB_OK), IDOK);
  // The script is used up: defaults from here on.
  EXPECT_EQ(MessageBoxA(nullptr, "f", "q", MB_YESNO | MB_DEFBUTTON2), IDNO);
  // Scripted answers are logged too, so all six boxes appear in the log.
  EXPECT_EQ(logLines().size(), 6u);
}

TEST_F(MessageBoxTest, ChildProcessesLogAndTakeTheirOwnAnswers) {
  ::setenv("RIG_UI_ANSWERS", "no", 1);
  std::vector<pid_t> children;
  // Each child starts at the first answer of the script, so all three get "no", whatever the
  // others have used.
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A failed expectation in a child would go unseen, so the child reports its answer through its
    // exit code.
    if (pid == 0) {
      std::string text = "from child " + std::to_string(i);
      int answer = MessageBoxA(nullptr, text.c_str(), "child", MB_YESNO);
      ::_exit(answer == IDNO ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a child did not get its scripted answer";
  }
  auto lines = logLines();
  // Children append in whatever order they run, so the lines are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"child\tfrom child 0", "child\tfrom child 1",
                                             "child\tfrom child 2"}));
}

TEST_F(MessageBoxTest, BoxesFromManyThreadsEachTakeOneAnswer) {
  ::setenv("RIG_UI_ANSWERS", "no,no,no,no,no,no,no,no", 1);
  std::vector<int> answers(16, 0);
  std::vector<std::thread> threads;
  // Sixteen threads share eight answers: each answer goes to exactly one box, and the remaining
  // eight boxes answer the default, Yes.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&answers, i] {
      answers[i] = MessageBoxA(nullptr, "x", "threads", MB_YESNO);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), IDNO), 8);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), IDYES), 8);
  EXPECT_EQ(logLines().size(), 16u);
}

}  // namespace
