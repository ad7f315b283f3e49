// Parsing and running the headless panel's scripts.
#include "tools/dm2-panel/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace panel {
namespace {

// "0x1F", "0b101" or decimal, with an optional sign; false on anything else.
bool parseNumber(const std::string& text, long& value) {
  // Reads an optional sign, then a 0x/0X or 0b/0B prefix, then the digits in that base. For
  // example, "-0x10" takes the sign, sees the prefix at position 1, reads "10" in base 16 and
  // yields -16.
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  int base = 10;
  if (text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0) {
    base = 16;
    pos += 2;
  } else if (text.compare(pos, 2, "0b") == 0 || text.compare(pos, 2, "0B") == 0) {
    base = 2;
    pos += 2;
  }
  // Nothing after the prefix fails, so "0x" alone is refused. More than nine digit characters also
  // fail, which caps a decimal at 999999999.
  if (pos >= text.size() || text.size() - pos > 9) return false;
  long v = 0;
  for (; pos < text.size(); ++pos) {
    const char ch = text[pos];
    // Any character that is not a hex digit maps to 99, and any digit at or above the base is
    // refused. A '2' in "0b12" or an 'a' in a decimal both end the parse with false.
    int digit = ch >= '0' && ch <= '9' ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : 99;
    if (digit >= base) return false;
    v = v * base + digit;
  }
  // value is written only on success; on false the caller's variable keeps what it held.
  value = negative ? -v : v;
  return true;
}

// One row per step says whether a control name or a file path comes second, which control kind the
// step accepts, and how many numbers may follow.
struct Shape {
  const char* op;
  ControlKind kind;  // of the named control, when the step names one
  bool named;
  bool path;  // a file path follows the op (before any number)
  int minNumbers;
  int maxNumbers;
};

// parseScript finds a step's row by comparing its first word with op; kind is read only for rows
// whose named is true.
constexpr Shape kShapes[] = {
    {"press", ControlKind::button, true, false, 0, 0},
    {"release", ControlKind::button, true, false, 0, 0},
    {"tap", ControlKind::button, true, false, 0, 0},
    {"axis", ControlKind::axis, true, false, 1, 1},
    {"turn", ControlKind::ring, true, false, 1, 1},
    {"wait", ControlKind::button, false, false, 1, 1},
    {"wait-open", ControlKind::button, false, false, 0, 1},
    {"wait-reads", ControlKind::button, false, false, 1, 2},
    {"wait-file", ControlKind::button, false, true, 0, 1},
    {"expect-lights", ControlKind::button, false, false, 2, 3},
    {"calibrate", ControlKind::button, false, false, 9, 9},
};

// Writes v as two upper-case hex digits after 0x, so 16 gives "0x10" and 0 gives "0x00", as in the
// expect-lights failure message.
std::string bits(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

}  // namespace

bool readScriptFile(const std::string& path, std::string& text, std::string* error) {
  // Each failure reports "PATH: reason" through error when it is given, and makes the function
  // return false.
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  // Opened without waiting (a pipe has no writer yet), then looked at: only a regular
  // file is read, so nothing endless or blocking is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  struct stat st {};
  std::string why;
  // The file's type and size are checked on the open descriptor itself, so the checks and the
  // reads concern the same file.
  if (::fstat(fd, &st) != 0)
    why = std::string("cannot be read: ") + std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = "is a folder, not a script";
  else if (!S_ISREG(st.st_mode))
    why = "is not a regular file";
  else if (st.st_size > static_cast<off_t>(kMaxScriptBytes))
    why = "is larger than a script can be (" + std::to_string(kMaxScriptBytes / 1024) + " KiB)";
  // text is cleared before any read, even when a check above has already failed.
  text.clear();
  char chunk[16384];
  // The loop runs only while no reason has been found, so a rejected file is never read.
  while (why.empty()) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::string("cannot be read: ") + std::strerror(errno);
    // n == 0 is the end of the file; a failed read leaves its reason in why and also stops.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The size from fstat may be stale, so the text is checked again as it grows, and reading
    // stops after the first chunk that takes it past kMaxScriptBytes.
    if (text.size() > kMaxScriptBytes)  // grew while being read
      why = "is larger than a script can be (" + std::to_string(kMaxScriptBytes / 1024) + " KiB)";
  }
  ::close(fd);
  // True when no reason was found; otherwise fail stores the reason and yields false.
  return why.empty() || fail(why);
}

bool parseScript(const std::string& text, std::vector<Step>& steps, std::string* error) {
  std::istringstream in(text);
  std::string line;
  // Line numbers count every line, blank and comment lines included, so an error names the line as
  // it stands in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    // Everything from the first '#' on is dropped before the words are split, and a line left with
    // no words makes no step.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
      if (w[0] == s.op) shape = &s;
    if (!shape) return fail("unknown step \"" + w[0] + "\"");
    Step step;
    step.line = number;
    step.op = w[0];
    std::size_t next = 1;
    // A named step needs a control known to findControl whose kind fits the step.
    if (shape->named) {
      if (w.size() < 2) return fail("\"" + w[0] + "\" needs a control name");
      step.control = findControl(w[1]);
      if (!step.control) return fail("unknown control \"" + w[1] + "\" (dm2-panel --help lists them)");
      const ControlKind kind = step.control->kind;
      // Rows of the button kind accept both buttons and track pads, so "press l-upper" works on a
      // pad. The other rows need exactly their own kind, so "axis stop 3" and "turn joyx 3" fail.
      const bool fits = shape->kind == ControlKind::button
                            ? (kind == ControlKind::button || kind == ControlKind::track)
                            : kind == shape->kind;
      if (!fits) return fail("\"" + w[0] + "\" does not apply to \"" + w[1] + "\"");
      next = 2;
    } else if (shape->path) {
      if (w.size() < 2) return fail("\"" + w[0] + "\" needs a file path");
      step.path = w[1];
      next = 2;
    }
    // Every word after the op and its name or path counts as a number. For example, "wait-file
    // /tmp/go 5 6" has next 2 and count 2, above its maximum of 1.
    const int count = static_cast<int>(w.size() - next);
    // Steps that take no numbers get a message naming the first extra word, as in "tap a 3".
    if (shape->maxNumbers == 0 && count > 0)
      return fail("\"" + w[0] + "\" takes nothing after " +
                  (shape->named ? "the control name" : shape->path ? "the path" : "it") +
                  ", found \"" + w[next] + "\"");
    if (count < shape->minNumbers || count > shape->maxNumbers)
      return fail("\"" + w[0] + "\" takes " +
                  (shape->minNumbers == shape->maxNumbers
                       ? std::to_string(shape->minNumbers)
                       : std::to_string(shape->minNumbers) + " to " + std::to_string(shape->maxNumbers)) +
                  " number(s)");
    // Numbers are parsed only once their count is known to be right, so the checks below can index
    // them directly: axis has one, expect-lights at least two and calibrate nine.
    for (std::size_t i = next; i < w.size(); ++i) {
      long v = 0;
      if (!parseNumber(w[i], v)) return fail("not a number: \"" + w[i] + "\"");
      step.numbers.push_back(v);
    }
    if (step.op == "axis" && (step.numbers[0] < 0 || step.numbers[0] > 255))
      return fail("raw axis values run from 0 to 255");
    // For the wait steps, the last number is checked for a negative time; the count of wait-reads
    // is checked on its own below.
    if ((step.op == "wait" || step.op == "wait-open" || step.op == "wait-reads" || step.op == "wait-file") &&
        !step.numbers.empty() && step.numbers.back() < 0)
      return fail("negative time");
    if (step.op == "wait-reads" && step.numbers[0] < 0) return fail("negative count");
    if (step.op == "calibrate" &&
        std::any_of(step.numbers.begin(), step.numbers.end(), [](long v) { return v < -32768 || v > 32767; }))
      return fail("calibration values run from -32768 to 32767");
    if (step.op == "expect-lights" && (step.numbers[0] < 0 || step.numbers[0] > 255 ||
                                       step.numbers[1] < 0 || step.numbers[1] > 255))
      return fail("light bytes run from 0 to 255");
    // On a later failure the steps of earlier lines stay in steps; the bad line adds none.
    steps.push_back(std::move(step));
  }
  return true;
}

bool runScript(PanelModel& model, const std::vector<Step>& steps, std::ostream& log, std::string* error,
               bool stampTimes) {
  for (const Step& step : steps) {
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(step.line) + ": " + why;
      return false;
    };
    const auto& n = step.numbers;
    // The stamp is milliseconds since the epoch on the system clock, taken before the step runs.
    if (stampTimes)
      log << '@'
          << std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count()
          << ' ';
    log << "line " << step.line << ": " << step.op << (step.control ? std::string(" ") + step.control->name : "")
        << (step.path.empty() ? "" : " " + step.path);
    for (long v : n) log << ' ' << v;
    log << '\n';
    // Flushing each stamped line lets a reader of the log see a step as it starts.
    if (stampTimes) log.flush();
    if (step.op == "press" || step.op == "release") {
      model.setPressed(*step.control, step.op == "press");
    } else if (step.op == "tap") {
      model.setPressed(*step.control, true);
      // tap notes the read count, then waits for two more reads or 1000 ms, whichever comes first.
      // The wait's result is not checked, so with no reader the button is released after a second
      // and the step still succeeds.
      const std::uint64_t seen = model.snapshot().reads;
      model.waitUntil([&](const Snapshot& s) { return s.reads >= seen + 2; }, 1000);
      model.setPressed(*step.control, false);
    } else if (step.op == "axis") {
      model.setAxis(step.control->index, static_cast<int>(n[0]));
    } else if (step.op == "turn") {
      model.turnRing(step.control->index, static_cast<int>(n[0]));
    } else if (step.op == "wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(n[0]));
    } else if (step.op == "wait-open") {
      const int ms = n.empty() ? 5000 : static_cast<int>(n[0]);
      if (!model.waitUntil([](const Snapshot& s) { return s.clientOpen; }, ms))
        return fail("no client opened the device within " + std::to_string(ms) + " ms");
    } else if (step.op == "wait-reads") {
      // The count is relative to now: "wait-reads 2" after 10 answered reads waits for the 12th.
      const std::uint64_t target = model.snapshot().reads + static_cast<std::uint64_t>(n[0]);
      const int ms = n.size() > 1 ? static_cast<int>(n[1]) : 5000;
      if (!model.waitUntil([&](const Snapshot& s) { return s.reads >= target; }, ms))
        return fail(std::to_string(n[0]) + " reads did not come within " + std::to_string(ms) + " ms");
    } else if (step.op == "wait-file") {
      // Another program says when the performance may go on by creating the file.
      const int ms = n.empty() ? 5000 : static_cast<int>(n[0]);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      std::error_code ec;
      // exists with an error code does not throw, and an error while checking counts as the file
      // not being there yet.
      while (!std::filesystem::exists(step.path, ec)) {
        if (std::chrono::steady_clock::now() >= deadline)
          return fail(step.path + " did not appear within " + std::to_string(ms) + " ms");
        // The file is polled every 10 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (step.op == "expect-lights") {
      // Both ring bytes must match in the same snapshot; the default limit is 1000 ms.
      const int ms = n.size() > 2 ? static_cast<int>(n[2]) : 1000;
      const bool met = model.waitUntil(
          [&](const Snapshot& s) { return s.lights[0] == n[0] && s.lights[1] == n[1]; }, ms);
      if (!met) {
        // A fresh snapshot taken after the timeout gives the bytes and the count of light reports
        // actually seen.
        const Snapshot s = model.snapshot();
        return fail("expected lights left " + bits(unsigned(n[0])) + " right " + bits(unsigned(n[1])) +
                    ", saw left " + bits(s.lights[0]) + " right " + bits(s.lights[1]) + " after " +
                    std::to_string(s.lightReports) + " light report(s)");
      }
    } else if (step.op == "calibrate") {
      // parseScript has already checked that all nine numbers lie in -32768..32767, so the int
      // casts keep them.
      Calibration c;
      for (int i = 0; i < 9; ++i) c.values[i] = static_cast<int>(n[i]);
      std::string why;
      // A failed write stops the script with the reason writeCalibration gives.
      if (!writeCalibration(c, &why)) return fail(why);
    }
  }
  // All steps ran; an empty step list also succeeds.
  return true;
}

}  // namespace panel
