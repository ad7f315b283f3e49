// A shared library that exports no plug-in entry point.
extern "C" int rigaudioNothingHere() { return 42; }
