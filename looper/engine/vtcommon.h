// Process-wide helpers shared by the looper's engine and screen: the redraw flags, the
// FX bank indicator, the rate gate and the three message functions.
//
// All of them may be used from any of the looper's threads (main, MIDI, audio): the
// flags, the indicator and the gate's tables are atomics, the messages are whole
// writes.
#pragma once

#include <cstdint>
#include <functional>

// Redraw flags: kind 0 = everything, 1 = background, 2 = texts. All three are set at
// program start so that the first frame is drawn completely.
void requestRedraw(int kind);
bool redrawRequested(int kind);
// The flags one frame works from: each is read and cleared in a single step (an atomic
// exchange), so that a request made while the frame draws stays set for the next frame
// instead of being cleared unseen.
struct vtredrawflags {
  bool all = false;         // kind 0
  bool background = false;  // kind 1
  bool texts = false;       // kind 2
};
vtredrawflags takeRedrawFlags();
// Clears all three.
void clearRedrawFlags();
// Sets all three again, as at program start.
void resetRedrawFlags();

// The FX bank indicator: -1 when none, else the bank just chosen from MIDI.
int bankIndicator();
void setBankIndicator(int bank);

// True at most n times a second (n from 1 to 55): reads the process clock in
// milliseconds, and opens when more than 1000/n ms (integer division) have passed since
// slot n last opened, or when the clock went back. The slot is the rate itself, so all
// callers asking for the same rate share one slot. Both tables start at 0. A rate
// outside 1..55 never opens.
bool rateGate(int n);
constexpr int kRateGateSlots = 55;

// The process clock: milliseconds since the process started (wall time).
std::int64_t processClockMs();
// Tests replace the clock the gate reads (null restores the process clock) and reset
// the gate's tables to 0.
void setRateGateClock(std::function<std::int64_t()> clock);
void resetRateGate();
// The gate's tables for slot n: the last reading and the last opening.
std::int64_t rateGateLastReading(int n);
std::int64_t rateGateLastOpened(int n);

// Log line: the formatted text on standard output, ended by a line break (added when
// the text does not end with one).
void vtlog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A log line that is also written to standard error, for what a user must see even
// when the log goes elsewhere (which output the decks play on). When standard output
// and standard error are one file, it is written there once.
void vtnotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Modal box titled "Vantor message" with an OK button; returns when it is closed.
void vtmessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The exit code of a fatal error.
constexpr int kFatalExitCode = 1;
// Modal box titled "error" with an OK button, then the process ends with exit code
// kFatalExitCode.
[[noreturn]] void vtfatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
