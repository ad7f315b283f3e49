// korvex's message boxes are Qt boxes on the main thread, so the event loop, and the
// signals that end the program through it, keep running while one is open.
#pragma once

namespace korvex {

// Hands MessageBoxA's boxes on the main thread to Qt (other threads keep the
// built-in box). Needs a QApplication.
void installQtBoxes();

}  // namespace korvex
