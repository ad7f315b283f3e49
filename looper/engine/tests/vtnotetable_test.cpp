// The note table of the MIDI input, row by row: each row's message, sent through the
// MIDI input as the MIDI thread takes it, and its effect on the engine, with deck B
// selected wherever the row acts on the selected deck (so that a row acting on the
// wrong deck shows). Both decks play tracks of eleven loop points.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "looper/engine/tests/deckfixture.h"
#include "looper/engine/vtmidiin.h"

namespace {

// The most loop points a track has: k = 0..10 from 1000 k to 1000 (k + 1) frames.
std::vector<trackfiles::Marker> eleven() {
  std::vector<trackfiles::Marker> m;
  // Markers sit at 1000, 2000 ... 10000 frames and are named m1 to m10; with the 11000-frame
  // tracks below they cut eleven loop points.
  for (int k = 1; k <= 10; ++k) m.push_back({1000 * k, "m" + std::to_string(k)});
  return m;
}

// Builds the two-deck rig and plays MIDI notes into it; state() snapshots everything a note may
// touch.
class NoteTable : public DeckFixture {
 public:
  using DeckFixture::deck;
  using DeckFixture::engine;
  using DeckFixture::snap;
  // Deck A's folder holds two tracks, deck B's one, and "FX" twelve samples whose
  // lengths tell them apart; both decks play (their tracks are loaded), deck B is
  // selected.
  void startRig() {
    for (const char* folder : {"a", "b", "FX"}) std::filesystem::create_directories(dir_ / folder);
    trackfiles::writeRampWav((dir_ / "a" / "one.wav").string(), 11000, eleven());
    trackfiles::writeRampWav((dir_ / "a" / "two.wav").string(), 11000, eleven());
    trackfiles::writeRampWav((dir_ / "b" / "three.wav").string(), 11000, eleven());
    for (int i = 0; i < 12; ++i)
      trackfiles::writeRampWav((dir_ / "FX" / ("fx" + std::to_string(i) + ".wav")).string(), fxFrames(i), {});
    // A single port is listed, so the rig's MIDI input has one port to open.
    midi.ports = {"pads"};
    writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=a\ndir2=b\n");
    engine = std::make_unique<vtengine>();
    ASSERT_TRUE(engine->init());
    // Deck A's folder must yield both tracks and the FX folder all twelve samples, or the rows'
    // numbers do not hold.
    ASSERT_EQ(engine->trackList[0].size(), 2u);
    ASSERT_EQ(engine->fxList.size(), 12u);
    // command(0) on each deck, then one run step, leaves both decks playing, as the assert below
    // checks.
    deck(0).command(0);
    deck(1).command(0);
    run(1);
    ASSERT_TRUE(deck(0).isPlaying() && deck(1).isPlaying());
    // Loop mode starts at 1, so the rows for notes 38 and 39 can see it change to 2.
    ASSERT_EQ(deck(0).loopMode, 1);
    // Deck B is selected, so a row that acts on deck A by mistake shows up.
    engine->selected = 1;
    setBankIndicator(-1);
  }
  // Sample i is 1000 + 100 i frames long, e.g. fx0 1000 and fx11 2100, so no two samples share a
  // length.
  static int fxFrames(int number) { return 1000 + 100 * number; }
  // The FX sample that plays now, by its place in the FX list (-1: none).
  int playingFx() {
    // Returns -1 when no FX sound exists. Otherwise it compares the sound's byte length with
    // frames * 4 for each list entry; substr(2) turns a name like "fx3.wav" into 3, giving 1300
    // frames and 5200 bytes. It returns -2 if no entry matches.
    if (!engine->fmod->fxSound) return -1;
    unsigned bytes = 0;
    engine->fmod->fxSound->getLength(&bytes);
    for (size_t place = 0; place < engine->fxList.size(); ++place)
      if (static_cast<unsigned>(fxFrames(std::stoi(engine->fxList[place].substr(2))) * 4) == bytes)
        return static_cast<int>(place);
    return -2;
  }
  // Pushes a channel-1 note-on; velocity 0 is how a release is sent. engine->command(1) then has
  // the engine take the message as the MIDI thread would, so each call's effect can be checked
  // right after it returns.
  void note(int number, int velocity) {
    midi.push({0x90, static_cast<unsigned char>(number), static_cast<unsigned char>(velocity)});
    engine->command(1);
  }
  void press(int number) { note(number, 127); }
  void release(int number) { note(number, 0); }

  // What the notes can change, for rows that must leave it alone.
  struct State {
    int selected;
    bool playing[2];
    int shift[2], playHeld[2], stopHeld[2], loopMode[2], next[2], trackIndex[2];
    float speed[2];
    int fxBank, fx;
    // The defaulted comparison goes member by member, arrays included, so any single change makes
    // two snapshots differ.
    bool operator==(const State&) const = default;
  };
  State state() {
    State s{};
    s.selected = engine->selected;
    for (int d = 0; d < 2; ++d) {
      s.playing[d] = deck(d).isPlaying();
      s.shift[d] = deck(d).shift;
      s.playHeld[d] = deck(d).playHeld;
      s.stopHeld[d] = deck(d).stopHeld;
      s.loopMode[d] = deck(d).loopMode;
      s.next[d] = snap().next[d];
      s.trackIndex[d] = engine->trackIndex[d];
      s.speed[d] = deck(d).speed;
    }
    s.fxBank = engine->midiin->fxBank;
    // Taken by list place, so firing any sample, or cutting one, changes the snapshot.
    s.fx = playingFx();
    return s;
  }
};

// One row of the note table: what it does, checked on a fresh rig.
struct Row {
  // Shown through SCOPED_TRACE, so a failure names its row.
  const char* row;
  std::function<void(NoteTable&)> test;
};

class NoteRows : public NoteTable {
 public:
  // Every row gets a freshly started rig. A fatal failure while starting stops the remaining rows,
  // and the engine is reset after each row so the next startRig builds anew.
  void runRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.row);
      startRig();
      if (HasFatalFailure()) return;
      r.test(*this);
      engine.reset();
    }
  }
};

TEST_F(NoteRows, EachRowActsOnTheEngineAsItSays) {
  runRows({
      {"0 pressed: stop the selected deck; always: its stop-held flag", [](NoteTable& t) {
         // Deck B is selected, so only B stops; deck A keeps playing and its flag stays 0.
         t.press(0);
         EXPECT_FALSE(t.deck(1).isPlaying());
         EXPECT_EQ(t.deck(1).stopHeld, 1);
         EXPECT_TRUE(t.deck(0).isPlaying());
         EXPECT_EQ(t.deck(0).stopHeld, 0);
         t.release(0);
         EXPECT_EQ(t.deck(1).stopHeld, 0);
       }},
      {"1 with shift, pressed or released: speed reset on the selected deck", [](NoteTable& t) {
         // Both decks start at speed 0.25, so the one reset to 0 shows which deck the row acted
         // on.
         for (int d = 0; d < 2; ++d) {
           t.deck(d).shift = 1;
           t.deck(d).speed = 0.25f;
         }
         t.press(1);
         EXPECT_EQ(t.deck(1).speed, 0.0f);
         EXPECT_EQ(t.deck(0).speed, 0.25f);
         EXPECT_EQ(t.deck(1).playHeld, 0) << "with shift the flag is left alone";
         t.deck(1).speed = 0.25f;
         t.release(1);
         EXPECT_EQ(t.deck(1).speed, 0.0f);
       }},
      {"1 without shift, pressed: stop then play the selected deck; always: play-held", [](NoteTable& t) {
         // Deck B is stopped first, so the press has to play it again to pass.
         t.deck(1).command(1);
         ASSERT_FALSE(t.deck(1).isPlaying());
         t.press(1);
         EXPECT_TRUE(t.deck(1).isPlaying());
         EXPECT_EQ(t.deck(1).playHeld, 1);
         EXPECT_EQ(t.deck(0).playHeld, 0);
         // Stopped again before the release, so a release that played the deck would show.
         t.deck(1).command(1);
         t.release(1);
         EXPECT_FALSE(t.deck(1).isPlaying()) << "the release only clears the flag";
         EXPECT_EQ(t.deck(1).playHeld, 0);
       }},
      {"2 pressed, selected deck playing: the log line and nothing else", [](NoteTable& t) {
         // Deck A is selected and playing. The captured output must match exactly, so note 2 may
         // print nothing else and must not change A's track.
         t.engine->selected = 0;
         ::testing::internal::CaptureStdout();
         t.press(2);
         // Besides the line, the log holds only the message's place on the recording's
         // timeline (the rig plays on the non-real-time output).
         EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                   "CHANNEL IS PLAYING!!! WAKEY WAKEEEEEY :)\nvantor: MIDI 90 02 7f taken at frame 441\n");
         EXPECT_EQ(t.engine->trackIndex[0], 0);
       }},
      {"2 pressed, selected deck stopped: next track, with shift the previous", [](NoteTable& t) {
         t.engine->selected = 0;
         // With deck A stopped, the press moves it from track 0 to track 1 of its two. With shift
         // set, the next press moves it back to 0, and deck B's index stays 0.
         t.deck(0).command(1);
         t.press(2);
         EXPECT_EQ(t.engine->trackIndex[0], 1);
         t.release(2);
         EXPECT_EQ(t.engine->trackIndex[0], 1) << "the release does nothing";
         t.deck(0).shift = 1;
         t.press(2);
         EXPECT_EQ(t.engine->trackIndex[0], 0);
         EXPECT_EQ(t.engine->trackIndex[1], 0);
       }},
      {"38 pressed: select deck A and cut the FX sample; with A's shift toggle A's loop", [](NoteTable& t) {
         // Starts sample 0 on deck B. After the cut, the FX channel's position must equal length /
         // 4 * 3: fx0's 4000 bytes give 3000.
         t.engine->fmod->playFX(0, 1);
         t.press(38);
         EXPECT_EQ(t.engine->selected, 0);
         unsigned length = 0, at = 0;
         t.engine->fmod->fxSound->getLength(&length);
         t.deck(1).fxChannel.getPosition(&at);
         EXPECT_EQ(at, length / 4 * 3);
         // Deck B is reselected, so the second press must select A again. With A's shift set it
         // also toggles A's loop from 1 to 2 and leaves B's at 1.
         t.engine->selected = 1;
         t.deck(0).shift = 1;
         t.press(38);
         EXPECT_EQ(t.engine->selected, 0);
         EXPECT_EQ(t.deck(0).loopMode, 2);
         EXPECT_EQ(t.deck(1).loopMode, 1);
       }},
      {"39 pressed: select deck B and cut the FX sample; with B's shift toggle B's loop", [](NoteTable& t) {
         // The mirror of the row for note 38: deck A is selected and the sample plays on deck A,
         // so the press has to move the selection to B.
         t.engine->selected = 0;
         t.engine->fmod->playFX(0, 0);
         t.press(39);
         EXPECT_EQ(t.engine->selected, 1);
         unsigned length = 0, at = 0;
         t.engine->fmod->fxSound->getLength(&length);
         t.deck(0).fxChannel.getPosition(&at);
         EXPECT_EQ(at, length / 4 * 3);
         t.engine->selected = 0;
         t.deck(1).shift = 1;
         t.press(39);
         EXPECT_EQ(t.engine->selected, 1);
         EXPECT_EQ(t.deck(1).loopMode, 2);
         EXPECT_EQ(t.deck(0).loopMode, 1);
       }},
      {"40 to 43 pressed with deck A's shift: FX bank and indicator", [](NoteTable& t) {
         // With A's shift set, note 42 chooses bank 42 - 40 = 2 and shows 2 on the indicator, and
         // note 40 goes back to bank 0. Both leave the FX sound unset.
         t.deck(0).shift = 1;
         t.press(42);
         EXPECT_EQ(t.engine->midiin->fxBank, 2);
         EXPECT_EQ(bankIndicator(), 2);
         EXPECT_EQ(t.playingFx(), -1) << "choosing a bank fires nothing";
         t.press(40);
         EXPECT_EQ(t.engine->midiin->fxBank, 0);
         EXPECT_EQ(bankIndicator(), 0);
       }},
      {"40 to 43 pressed without shift: FX sample bank x 4 + note - 40 on the selected deck",
       [](NoteTable& t) {
         // In bank 0, note 41 fires sample 0 * 4 + 1 = 1 on selected deck B. In bank 2 with deck A
         // selected, note 43 fires 2 * 4 + 3 = 11 on deck A.
         t.press(41);
         EXPECT_EQ(t.playingFx(), 1);
         EXPECT_EQ(t.engine->fmod->fxDeck, 1);
         t.engine->midiin->fxBank = 2;
         t.engine->selected = 0;
         t.press(43);
         EXPECT_EQ(t.playingFx(), 11);
         EXPECT_EQ(t.engine->fmod->fxDeck, 0);
         t.release(40);
         EXPECT_EQ(t.playingFx(), 11) << "a release fires nothing";
       }},
      {"60 to 67 pressed or released: deck A's loop point note - 60, with A's shift note - 52",
       [](NoteTable& t) {
         // Deck B is selected, yet these notes act on deck A. Press 62 gives 2 and release 67
         // gives 7; with shift, 60 - 52 = 8 and 62 - 52 = 10. Deck B's next stays 0.
         t.press(62);
         EXPECT_EQ(t.snap().next[0], 2);
         t.release(67);
         EXPECT_EQ(t.snap().next[0], 7);
         t.deck(0).shift = 1;
         t.press(60);
         EXPECT_EQ(t.snap().next[0], 8);
         t.release(62);
         EXPECT_EQ(t.snap().next[0], 10);
         EXPECT_EQ(t.snap().next[1], 0);
       }},
      {"68 to 75 pressed or released: deck B's loop point note - 68, with B's shift note - 60",
       [](NoteTable& t) {
         // Deck A is selected, to show these notes act on B regardless. 70 - 68 = 2, 75 - 68 = 7;
         // with B's shift, 68 - 60 = 8 and 70 - 60 = 10. Deck A's next stays 0.
         t.engine->selected = 0;
         t.press(70);
         EXPECT_EQ(t.snap().next[1], 2);
         t.release(75);
         EXPECT_EQ(t.snap().next[1], 7);
         t.deck(1).shift = 1;
         t.press(68);
         EXPECT_EQ(t.snap().next[1], 8);
         t.release(70);
         EXPECT_EQ(t.snap().next[1], 10);
         EXPECT_EQ(t.snap().next[0], 0);
       }},
      {"80: both decks' shift flags follow the pad", [](NoteTable& t) {
         // The press sets shift on both decks at once, and the release clears both.
         t.press(80);
         EXPECT_EQ(t.deck(0).shift, 1);
         EXPECT_EQ(t.deck(1).shift, 1);
         t.release(80);
         EXPECT_EQ(t.deck(0).shift, 0);
         EXPECT_EQ(t.deck(1).shift, 0);
       }},
  });
}

// Every note clears the bank indicator first; the notes outside the table do nothing
// else, pressed or released.
TEST_F(NoteRows, EveryNoteClearsTheBankIndicatorAndOthersDoNothingMore) {
  startRig();
  // One note from each row; each must leave the indicator at -1 even though it was set to 3 just
  // before.
  for (int n : {0, 1, 2, 38, 40, 60, 68, 80}) {
    setBankIndicator(3);
    note(n, n == 0 || n == 1 ? 0 : 127);  // the stop and play pads released
    EXPECT_EQ(bankIndicator(), -1) << n;
    // Releases the shift pad, so both decks' shift flags are clear again for the notes that
    // follow.
    if (n == 80) release(80);
  }
  // These notes fall in the table's gaps, among them 3, 37 just below 38, 44 just above 43, 59, 76
  // to 79 and 81. Each press and each release must clear the indicator and leave every field of
  // the snapshot as it was.
  for (int n : {3, 20, 37, 44, 50, 59, 76, 79, 81, 100, 127}) {
    const State before = state();
    for (int velocity : {127, 0}) {
      setBankIndicator(1);
      note(n, velocity);
      EXPECT_EQ(bankIndicator(), -1) << n;
      EXPECT_TRUE(state() == before) << n;
    }
  }
}

}  // namespace
