// MessageBoxA: Qt message boxes, on the GUI thread in programs that run Qt and through
// the box program elsewhere, with a headless fallback and scripted answers.
#include "platform/ui/messagebox.h"

// Built twice: with Qt for programs (platform_ui), and without it (platform_ui_core) for
// libraries loaded into other programs, such as the cable driver, which must not bring
// a window toolkit into every process that uses MIDI. The core shows its boxes through
// the box program.
#if RIG_UI_WITH_QT
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ButtonSet {
  std::vector<int> ids;  // in the order they are shown
};

ButtonSet buttonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OK: return {{IDOK}};
    case MB_OKCANCEL: return {{IDOK, IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, IDRETRY, IDIGNORE}};
    case MB_YESNOCANCEL: return {{IDYES, IDNO, IDCANCEL}};
    case MB_YESNO: return {{IDYES, IDNO}};
    case MB_RETRYCANCEL: return {{IDRETRY, IDCANCEL}};
    default: return {};
  }
}

const char* buttonText(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    default: return "?";
  }
}

// Parses one scripted answer: a button name in any letter case or its number.
int parseAnswer(std::string word) {
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
  size_t start = 0;
  while (start < word.size() && std::isspace(static_cast<unsigned char>(word[start]))) ++start;
  word = word.substr(start);
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const struct { const char* name; int id; } names[] = {
      {"OK", IDOK},       {"CANCEL", IDCANCEL}, {"ABORT", IDABORT}, {"RETRY", IDRETRY},
      {"IGNORE", IDIGNORE}, {"YES", IDYES},     {"NO", IDNO},
  };
  for (const auto& n : names)
    if (word == n.name || word == "ID" + std::string(n.name)) return n.id;
  char* end = nullptr;
  long v = std::strtol(word.c_str(), &end, 10);
  if (!word.empty() && end && *end == '\0' && v >= IDOK && v <= IDNO) return static_cast<int>(v);
  return 0;
}

// Boxes may come from several threads at once: the scripted answers are taken in the
// order the boxes are asked for (boxMutex), and boxes shown by threads other than a
// Qt program's GUI thread come one at a time (showMutex). The GUI thread never waits
// on showMutex: it is the thread that shows the other threads' Qt boxes.
// The position restarts when the script changes and in a new process (also after a
// plain fork), so each process answers from the first scripted answer.
std::mutex boxMutex;
std::mutex showMutex;
size_t nextScripted = 0;
std::string scriptSeen;
pid_t scriptPid = 0;

// The next scripted answer, 0 when none is scripted or all are used.
int takeScriptedAnswer() {
  const char* env = std::getenv("RIG_UI_ANSWERS");
  if (!env || !*env) return 0;
  if (scriptSeen != env || scriptPid != ::getpid()) {
    scriptSeen = env;
    scriptPid = ::getpid();
    nextScripted = 0;
  }
  std::vector<std::string> answers;
  std::string cur;
  for (const char* p = env;; ++p) {
    if (*p == ',' || *p == '\0') {
      answers.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  if (nextScripted >= answers.size()) return 0;
  return parseAnswer(answers[nextScripted++]);
}

// The button a box answers when it is closed without one (Escape, the close box, the
// program ending): Cancel where there is one, No in a yes/no box, the only button of an
// OK box.
int escapeAnswer(const ButtonSet& set, int def) {
  for (int id : set.ids)
    if (id == IDCANCEL) return id;
  if (set.ids.size() == 2 && set.ids[1] == IDNO) return IDNO;
  if (set.ids.size() == 1) return set.ids[0];
  return def;
}

// The program is ending (rigui::endBoxes). The pipe's read end becomes readable then
// and stays so: whatever waits for a box (the wait for the box program, a Qt event loop)
// also watches it. The pipe is made on first need, never inside the signal handler; the
// handler sets the flag before it looks for the pipe, and the pipe's maker looks at the
// flag after making it, so one of the two always writes the byte.
std::atomic<bool> boxesEnding{false};
std::atomic<int> endingReadFd{-1};
std::atomic<int> endingWriteFd{-1};
std::once_flag endingPipeMade;

void signalEnding() {
  const int fd = endingWriteFd.load();
  if (fd < 0) return;
  const char c = 'e';
  const ssize_t n = ::write(fd, &c, 1);  // a full pipe is readable already
  (void)n;
}

int endingFd() {
#if !RIG_UI_WITH_QT
  // The build for libraries loaded into other programs makes no pipe: it would stay
  // open after the library is unloaded. There a box waiting on another thread than the
  // one the signal interrupts closes only at its answer.
  return -1;
#endif
  std::call_once(endingPipeMade, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    endingReadFd.store(fds[0]);
    endingWriteFd.store(fds[1]);
    if (boxesEnding.load()) signalEnding();
  });
  return endingReadFd.load();
}

std::string escapeNewlines(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Appends the box as one line to the log file; one write so that lines from several
// processes never interleave.
void logBox(const std::string& caption, const std::string& text) {
  const char* path = std::getenv("RIG_UI_LOG");
  if (!path || !*path) return;
  std::string line = escapeNewlines(caption) + "\t" + escapeNewlines(text) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

#if RIG_UI_WITH_QT
// ---- Qt

QApplication* runningQtApp() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

// A Qt program without a screen (the offscreen or minimal platform) cannot show a box:
// it would wait for a click that nobody can give.
bool qtShowsWindows(QApplication* app) {
  const QString platform = QGuiApplication::platformName();
  return app && platform != "offscreen" && platform != "minimal";
}

// Shows the box on the calling thread, which must be the GUI thread, and answers the
// button chosen.
int runQtBox(const std::string& caption, const std::string& text, UINT type,
             const ButtonSet& set, int def) {
  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(caption));
  box.setTextFormat(Qt::PlainText);  // a text is shown as it stands, never as markup
  box.setText(QString::fromStdString(text));
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  std::vector<std::pair<QAbstractButton*, int>> buttons;
  const int escape = escapeAnswer(set, def);
  for (int id : set.ids) {
    const auto role = (id == IDCANCEL || id == IDNO || id == IDABORT) ? QMessageBox::RejectRole
                                                                       : QMessageBox::AcceptRole;
    QPushButton* b = box.addButton(QString::fromUtf8(buttonText(id)), role);
    buttons.emplace_back(b, id);
    if (id == def) box.setDefaultButton(b);
    if (id == escape) box.setEscapeButton(b);
  }
  if (type & (MB_SYSTEMMODAL | MB_TOPMOST)) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
  for (const auto& [button, id] : buttons)
    if (box.clickedButton() == button) return id;
  return escape;
}

// Hands the box to the GUI thread and waits for its answer. The GUI thread may be busy
// or waiting itself (on this very thread, say): when it has not taken the box up after
// a while, the request is withdrawn and false tells the caller to show the box some
// other way.
bool askGuiThread(QApplication* app, const std::string& caption, const std::string& text,
                  UINT type, const ButtonSet& set, int def, int* answer) {
  struct Request {
    std::mutex m;
    std::condition_variable changed;
    enum { Waiting, Taken, Answered, Withdrawn } state = Waiting;
    int answer = 0;
  };
  auto request = std::make_shared<Request>();
  QMetaObject::invokeMethod(
      app,
      [request, caption, text, type, set, def] {
        {
          std::lock_guard<std::mutex> lock(request->m);
          if (request->state == Request::Withdrawn) return;
          request->state = Request::Taken;
        }
        const int chosen = runQtBox(caption, text, type, set, def);
        std::lock_guard<std::mutex> lock(request->m);
        request->answer = chosen;
        request->state = Request::Answered;
        request->changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(request->m);
  request->changed.wait_for(lock, std::chrono::seconds(3),
                            [&] { return request->state != Request::Waiting; });
  if (request->state == Request::Waiting) {
    request->state = Request::Withdrawn;
    return false;
  }
  request->changed.wait(lock, [&] { return request->state == Request::Answered; });
  *answer = request->answer;
  return true;
}

#endif  // RIG_UI_WITH_QT

// ---- the box program

// Where the box program is: beside the running program first (an installed rig), then
// where the build put it.
std::string boxProgramPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/') + 1);
    const std::string beside = dir + RIG_BOX_PROGRAM_NAME;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  if (::access(RIG_BOX_PROGRAM_PATH, X_OK) == 0) return RIG_BOX_PROGRAM_PATH;
  return {};
}

// A program without Qt shows its box through the box program, a small Qt program of
// ours started for the one box: a window toolkit cannot be started on just any thread
// of a process, and starting a helper with posix_spawn is safe from any thread (unlike
// a fork that runs code before its exec). Answers false when the program cannot be
// started or ends without an answer (it could not reach the display, say).
bool showWithBoxProgram(const std::string& caption, const std::string& text, UINT type,
                        const ButtonSet& set, int* answer) {
  const std::string program = boxProgramPath();
  if (program.empty()) return false;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string typeText = std::to_string(type);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(caption.c_str()),
                  const_cast<char*>(text.c_str()), const_cast<char*>(typeText.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return false;
  }
  // Waits for the answer, or for the program to end: then the box is closed as if
  // without a button.
  const int ending = endingFd();
  std::string reply;
  char buf[64];
  bool ended = false;
  for (;;) {
    if (boxesEnding.load()) {
      ended = true;
      ::kill(pid, SIGTERM);
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {ending, POLLIN, 0}};
    if (::poll(fds, ending >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) {
    *answer = escapeAnswer(set, rigui::defaultAnswer(type));
    return true;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const int chosen = std::atoi(reply.c_str());
  for (int id : set.ids)
    if (id == chosen) {
      *answer = chosen;
      return true;
    }
  return false;
}

}  // namespace

namespace rigui {

int defaultAnswer(UINT type) {
  ButtonSet set = buttonsOf(type);
  if (set.ids.empty()) return 0;
  size_t index = (type & MB_DEFMASK) >> 8;
  if (index >= set.ids.size()) index = 0;
  return set.ids[index];
}

bool displayAvailable() {
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0))
    return false;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void endBoxes() {
  boxesEnding.store(true);
  signalEnding();
}

bool boxesEnded() { return boxesEnding.load(); }

#if RIG_UI_WITH_QT
void endQtLoopsWithBoxes() {
  QCoreApplication* app = QCoreApplication::instance();
  const int fd = endingFd();
  if (!app || fd < 0) return;
  // The pipe is never drained: every loop that runs once the program is ending, a
  // nested one started later included, is ended in its turn.
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] { QCoreApplication::exit(0); });
}
#endif

}  // namespace rigui

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  ButtonSet set = buttonsOf(type);
  if (set.ids.empty()) return 0;
  const std::string t = text ? text : "";
  const std::string c = caption ? caption : "Error";
  const int def = rigui::defaultAnswer(type);

  if (boxesEnding.load()) {
    std::lock_guard<std::mutex> lock(boxMutex);
    std::fprintf(stderr, "[%s] %s\n(the program is ending: answered %s)\n", c.c_str(), t.c_str(),
                 buttonText(escapeAnswer(set, def)));
    std::fflush(stderr);
    return escapeAnswer(set, def);
  }
  {
    std::lock_guard<std::mutex> lock(boxMutex);
    logBox(c, t);
    const int scripted = takeScriptedAnswer();
    if (scripted != 0) {
      for (int id : set.ids)
        if (id == scripted) return scripted;
      return def;  // an answer this box does not offer counts as its default
    }
  }
#if RIG_UI_WITH_QT
  QApplication* app = runningQtApp();
  const bool qtCannotShow = app && !qtShowsWindows(app);
#else
  const bool qtCannotShow = false;
#endif
  if (!rigui::displayAvailable() || qtCannotShow) {
    std::lock_guard<std::mutex> lock(boxMutex);
    std::fprintf(stderr, "[%s] %s\n(no display: answered %s)\n", c.c_str(), t.c_str(),
                 buttonText(def));
    std::fflush(stderr);
    return def;
  }
#if RIG_UI_WITH_QT
  // A program that runs Qt shows its boxes with Qt, always on its GUI thread.
  if (app && QThread::currentThread() == app->thread()) return runQtBox(c, t, type, set, def);
#endif
  std::lock_guard<std::mutex> one(showMutex);
  int answer = 0;
#if RIG_UI_WITH_QT
  if (app && askGuiThread(app, c, t, type, set, def, &answer)) return answer;
#endif
  if (showWithBoxProgram(c, t, type, set, &answer)) return answer;
  std::lock_guard<std::mutex> lock(boxMutex);
  std::fprintf(stderr, "[%s] %s\n(no box could be shown: answered %s)\n", c.c_str(), t.c_str(),
               buttonText(def));
  std::fflush(stderr);
  return def;
}

#if RIG_UI_WITH_QT
int rigui::runBoxProgram(int argc, char** argv) {
  // The box was logged and any scripted answer taken by the program that asked.
  ::unsetenv("RIG_UI_LOG");
  ::unsetenv("RIG_UI_ANSWERS");
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CAPTION TEXT TYPE\n\nShows one message box and writes "
                         "the number of the button chosen (IDOK = 1 ...) on standard output.\n",
                 RIG_BOX_PROGRAM_NAME);
    return 2;
  }
  // The box ends with the program that asked: its answer has nobody to go to once that
  // is gone (killed while the box was up, say), and the box would stay on the screen.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // It may have gone before that took hold: then the answer's pipe has no reader.
  pollfd answerPipe{1, POLLOUT, 0};
  if (::poll(&answerPipe, 1, 0) == 1 && (answerPipe.revents & POLLERR)) return 1;
  QApplication app(argc, argv);
  const UINT type = static_cast<UINT>(std::strtoul(argv[3], nullptr, 10));
  const ButtonSet set = buttonsOf(type);
  if (set.ids.empty()) return 2;
  std::printf("%d\n", runQtBox(argv[1], argv[2], type, set, rigui::defaultAnswer(type)));
  return 0;
}
#endif  // RIG_UI_WITH_QT
