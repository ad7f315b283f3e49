// Scripts for the headless virtual DM2: one step a line, '#' starts a comment.
//
//   press NAME                 press a button or track pad and hold it
//   release NAME               let it go
//   tap NAME                   press, hold until two reads have seen it (at most 1 s), release
//   axis NAME RAW              move joyx, joyy or crossfader to a raw value 0..255
//   turn left|right AMOUNT     turn a scratch ring by a signed amount
//   wait MS                    wait some milliseconds
//   wait-open [MS]             wait until a client has opened the device (default 5000)
//   wait-reads N [MS]          wait until N more reads were answered (default 5000)
//   wait-file PATH [MS]        wait until the file PATH (without spaces) exists, at
//                              most MS (default 5000); the script fails otherwise
//   expect-lights LEFT RIGHT [MS]
//                              wait until the light report shows these ring bytes
//                              (bit k lit = position k; 0x.., 0b.. or decimal), at
//                              most MS (default 1000); the script fails otherwise
//   calibrate V1 ... V9        write the calibration values CrMin CrMax CroCenter xMin
//                              xMax xCenter yMin yMax yCenter (-32768 ... 32767) to the
//                              registry
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tools/dm2-panel/panel_model.h"

namespace panel {

struct Step {
  int line = 0;
  std::string op;
  const Control* control = nullptr;
  std::string path;  // wait-file's file
  std::vector<long> numbers;
};

// The longest script read: far more steps than any rehearsal of the controller needs.
inline constexpr std::size_t kMaxScriptBytes = std::size_t(1) << 20;

// Reads a script file: a regular file of at most kMaxScriptBytes. False with
// "PATH: what is wrong" in `*error` (a folder, a device or pipe, too large).
bool readScriptFile(const std::string& path, std::string& text, std::string* error);

// Parses a whole script; false with "line N: ..." in `*error` on the first bad line.
bool parseScript(const std::string& text, std::vector<Step>& steps, std::string* error);

// Runs parsed steps against the panel, writing one line per step to `log`. Stops at the
// first failed step and returns false with its reason in `*error`. With `stampTimes`
// each line starts with the wall-clock time the step began ("@<ms since the epoch> "),
// and is flushed at once, so that another program can follow the performance and line
// its steps up with a recording.
bool runScript(PanelModel& model, const std::vector<Step>& steps, std::ostream& log, std::string* error,
               bool stampTimes = false);

}  // namespace panel
