// A shared library that is not a MIDI driver (no entry points), for the driver host's
// error path.
extern "C" int notADriver() { return 42; }
