// MessageBoxA over SDL2 message boxes, with a headless fallback and scripted answers.
#include "platform/ui/messagebox.h"

#include <atomic>
#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Boxes may come from several threads at once: one box at a time, and the scripted
// answers are taken in the order the boxes are shown.
// The position restarts when the script changes and in a new process (also after a
// plain fork), so each process answers from the first scripted answer.
std::mutex boxMutex;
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

int showWithSdl(const std::string& caption, const std::string& text, UINT type,
                const ButtonSet& set, int def) {
  std::vector<SDL_MessageBoxButtonData> buttons;
  for (int id : set.ids) {
    SDL_MessageBoxButtonData b{};
    b.buttonid = id;
    b.text = buttonText(id);
    if (id == def) b.flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    if (id == IDCANCEL || (set.ids.size() == 1 && id == IDOK) ||
        (id == IDNO && set.ids.size() == 2))
      b.flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    buttons.push_back(b);
  }
  Uint32 flags = SDL_MESSAGEBOX_INFORMATION;
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: flags = SDL_MESSAGEBOX_ERROR; break;
    case MB_ICONWARNING: flags = SDL_MESSAGEBOX_WARNING; break;
    default: break;
  }
  SDL_MessageBoxData data{};
  data.flags = flags;
  data.window = nullptr;
  data.title = caption.c_str();
  data.message = text.c_str();
  data.numbuttons = static_cast<int>(buttons.size());
  data.buttons = buttons.data();
  int chosen = 0;
  if (SDL_ShowMessageBox(&data, &chosen) != 0 || chosen <= 0) {
    std::fprintf(stderr, "[%s] %s\n(no box could be shown: %s; answered %s)\n", caption.c_str(),
                 text.c_str(), SDL_GetError(), buttonText(def));
    return def;
  }
  return chosen;
}

}  // namespace

namespace rigui {

namespace {
std::atomic<BoxPresenter> g_presenter{nullptr};
}

void setPresenter(BoxPresenter presenter) { g_presenter = presenter; }
BoxPresenter presenter() { return g_presenter.load(); }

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

}  // namespace rigui

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  ButtonSet set = buttonsOf(type);
  if (set.ids.empty()) return 0;
  const std::string t = text ? text : "";
  const std::string c = caption ? caption : "Error";
  const int def = rigui::defaultAnswer(type);

  std::lock_guard<std::mutex> lock(boxMutex);
  logBox(c, t);
  int scripted = takeScriptedAnswer();
  if (scripted != 0) {
    for (int id : set.ids)
      if (id == scripted) return scripted;
    return def;  // an answer this box does not offer counts as its default
  }
  if (!rigui::displayAvailable()) {
    std::fprintf(stderr, "[%s] %s\n(no display: answered %s)\n", c.c_str(), t.c_str(),
                 buttonText(def));
    std::fflush(stderr);
    return def;
  }
  if (rigui::BoxPresenter presenter = rigui::presenter()) {
    int answer = presenter(c.c_str(), t.c_str(), type, def);
    if (answer > 0) return answer;
  }
  return showWithSdl(c, t, type, set, def);
}
