// rig-messagebox: shows one message box for a program that does not run Qt itself.
#include "platform/ui/messagebox.h"

int main(int argc, char** argv) { return rigui::runBoxProgram(argc, argv); }
