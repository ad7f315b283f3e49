// The first-start configuration dialog: asks for the MIDI input port and the output
// devices of both decks and writes a first "vantor.ini".
//
// Shown modally on the main thread (Qt Widgets). Without a display it is not shown: it
// says so on standard error and answers Cancel at once, writing nothing, so that the
// user still gets the dialog on a later start at the desktop. Tests and scripted runs answer it through the environment:
//   VANTOR_CONFIG_ANSWER=cancel            closes it without writing (Escape, close box)
//   VANTOR_CONFIG_ANSWER=save[:k=v,...]    selects entries and presses Save; keys:
//                                          midi, deckA, deckB (list indices) and
//                                          headphones (0 or 1)
// A scripted dialog runs on Qt's offscreen platform when there is no display.
#pragma once

#include <memory>
#include <string>
#include <vector>

class QDialog;

// Dialog results, as the dialog's close commands number them.
constexpr int kConfigSaved = 1;
constexpr int kConfigCancelled = 2;

// The entries of the three lists, listed as the dialog opens.
struct ConfigChoices {
  std::vector<std::string> midiPorts;
  std::vector<std::string> drivers;
};
ConfigChoices listConfigChoices();

// Writes the dialog's keys to a new "vantor.ini" (an existing file is not read first).
// A failed write leaves any old file as it was, tells the user in a box and answers
// false.
bool writeConfigFile(int midiIndex, int deckADevice, int deckBDevice, bool headphones);

// Builds the dialog over the given lists (a QApplication must exist). Saving writes the
// file and accepts; Escape and the close box reject without writing.
std::unique_ptr<QDialog> buildConfigDialog(const ConfigChoices& choices);

// Lists the choices, shows the dialog modally (no owner) and answers kConfigSaved or
// kConfigCancelled.
int showConfigDialog();
