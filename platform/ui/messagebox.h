// Modal message boxes for every program of the rig.
//
// MessageBoxA keeps its customary signature, flags and answers so that callers read as
// they would on any desktop. It may be called from any thread of any process:
//   - in a program that runs Qt (a QApplication exists), it shows a Qt message box on
//     the GUI thread: called there, at once; called on another thread, it hands the
//     box to the GUI thread's event loop and waits for the answer. Should the GUI
//     thread not take the box up within a few seconds (it is blocked, perhaps waiting
//     for the caller), the box program shows it instead, so nothing deadlocks;
//   - elsewhere, with a display, it starts the box program (rig-messagebox, a small
//     Qt program of ours, found beside the running program or where the build put
//     it), which shows the box, and waits for the answer;
//   - headless (no display, an offscreen/dummy video driver, or a Qt program on the
//     offscreen or minimal platform), it writes the box to standard error and answers
//     the box's default button at once.
// Closing a box without a button (Escape, the close box) answers Cancel where the box
// has it, No in a yes/no box, and OK in an OK box.
// Tests script and observe it through the environment:
//   RIG_UI_ANSWERS  answers to give, in order, separated by commas: a name (OK, CANCEL,
//                   ABORT, RETRY, IGNORE, YES, NO) or a number (1 to 7). Each box takes
//                   the next one instead of asking; when they run out, boxes answer their
//                   default again. Every process starts at the first answer.
//   RIG_UI_LOG      a file each shown box is appended to as one line: the caption, a tab,
//                   the text with each newline written as the two characters \n.
#pragma once

#include "platform/win/types.h"

// Buttons.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
// Icons.
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
// Default button (the first one unless named).
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
// Modality and placement; accepted and ignored beyond keeping the box modal.
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows a modal box with the text and caption (either may be null: shown as empty,
// a null caption as "Error" as is customary) and returns the button chosen, or 0 when
// the type names no known button set.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

namespace rigui {

// The answer MessageBoxA gives without asking for a box of this type: its default
// button (MB_DEFBUTTONn within the type's buttons, the first when out of range).
int defaultAnswer(UINT type);

// True when boxes can be shown on a screen: a display is named and the video driver is
// not an offscreen or dummy one.
bool displayAvailable();

// Ending the program while boxes are open. endBoxes, safe to call from a signal
// handler, closes every box of this process that is open and makes every box asked for
// later answer at once without showing, each as a box closed without a button answers;
// the program then ends its own loops as it always does. In a program that runs Qt,
// endQtLoopsWithBoxes (called on the GUI thread once the application exists; it lasts as
// long as the application) makes endBoxes also end the GUI thread's event loops that
// run then or later: its Qt boxes, its dialogs and its main loop. The build without Qt
// has no endQtLoopsWithBoxes, and there endBoxes closes an open box only when the
// signal interrupts the thread that waits for it.
void endBoxes();
bool boxesEnded();
void endQtLoopsWithBoxes();

// The box program's whole work: `rig-messagebox CAPTION TEXT TYPE` shows one box and
// writes the number of the button chosen on standard output. Answers its exit code.
int runBoxProgram(int argc, char** argv);

}  // namespace rigui
