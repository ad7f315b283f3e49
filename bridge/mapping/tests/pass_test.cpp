// The mapping's part of the processing pass, played on the default mapping (with the
// changes each test names) with controller states and a clock the test sets.
#include "bridge/mapping/pass.h"

#include "bridge/mapping/tests/play_fixture.h"

using namespace korvex;
using namespace playtest;

namespace {

// Builds a controller state that differs from rest only in its button word, so a test can press
// any set of dm2button flags at once.
DM2State buttons(std::uint16_t word) {
  DM2State s;
  s.buttons = word;
  return s;
}

// Each track argument is a bitmask with bit n standing for track n. In the default mapping, left
// track n sends note 60+n and right track n sends note 68+n, so tracks(0x08) gives note 63 and
// tracks(0, 0x01) gives note 68.
DM2State tracks(std::uint8_t left, std::uint8_t right = 0, std::uint16_t word = 0) {
  DM2State s = buttons(word);
  s.lefttrack = left;
  s.righttrack = right;
  return s;
}

// The default mapping after its first pass on a controller at rest.
struct Played : Rig {
  // The at-rest pass sends the initial value of every control and leaves it behind, so later
  // expectations see only the changes a step causes.
  Played() : Rig(true) { pass(DM2State{}); }
};

// A sequence of controller states, one pass each, with what each pass must send.
struct Step {
  // Passed to SCOPED_TRACE, so a failing step names itself.
  const char* what;
  DM2State state;
  // The exact, ordered list of messages that the pass for this step must return; an empty list
  // means the pass must send nothing.
  Messages sent;
};
// The clock advances 2 ms before each pass, so consecutive steps are 2 ms apart, and the timing
// tests count on that spacing.
void play(Rig& rig, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    rig.now += 2;
    EXPECT_EQ(rig.pass(s.state), s.sent);
  }
}

// A note-on on the first channel at velocity 127.
DWORD on(int note) { return msg(0x90, note, 127); }
// A release is expected as a note-on at velocity 0, not as a 0x80 note-off.
DWORD off(int note) { return msg(0x90, note, 0); }

}  // namespace

// The first pass reports every control once, even at rest: joystick X, joystick Y and the fader at
// their centre value 63, then all 16 track notes released from 75 down to 60. A second identical
// pass then sends nothing, because nothing changed.
TEST(MappingPass, FirstPassSendsEveryControlOnceThenNothing) {
  Rig rig(true);
  ASSERT_TRUE(rig.ready());
  Messages expected = {msg(0xB0, 7, 63), msg(0xB0, 1, 63), msg(0xB0, 10, 63)};  // joystick X, Y, fader
  for (int t = 15; t >= 0; --t) expected.push_back(off(60 + t));                  // tracks, released
  EXPECT_EQ(rig.pass(DM2State{}), expected);
  EXPECT_TRUE(rig.pass(DM2State{}).empty());
}

// Each case gets a fresh Played rig, so no case inherits latches, play state or warp banks from
// another.
TEST(MappingPass, ControlsReachTheirEvents) {
  DM2State joyRight;
  joyRight.joyx = 1.0f;
  DM2State joyDown;
  joyDown.joyy = -1.0f;
  DM2State fader;
  // The expectations fit -1..1 mapped onto 0..127 and rounded down: 0.5 gives 1.5/2*127 = 95.25,
  // hence 95, and the centre gives 63.
  fader.crossfader = 0.5f;
  // A held A punches the fader to its A end (0), whatever the fader's position.
  DM2State faderPunchedA = buttons(dm2button::a);
  faderPunchedA.crossfader = 0.5f;
  DM2State leftRing, rightRing;
  leftRing.ring[0] = -100;  // counted up when not inverted
  rightRing.ring[1] = -100;
  struct Case {
    const char* what;
    DM2State state;
    Messages sent;
  } cases[] = {
      {"joystick right: X is inverted", joyRight, {msg(0xB0, 7, 0)}},
      {"joystick down", joyDown, {msg(0xB0, 1, 0)}},
      {"crossfader", fader, {msg(0xB0, 10, 95)}},
      {"crossfader punched to A", faderPunchedA, {msg(0xB0, 10, 0)}},
      {"Play starts the play state", buttons(dm2button::play), {on(44)}},
      {"left track 3", tracks(0x08), {on(63)}},
      {"right track 0", tracks(0, 0x01), {on(68)}},
      {"left ring", leftRing, {msg(0xB0, 12, 4)}},
      {"right ring", rightRing, {msg(0xB0, 13, 4)}},
      {"warp 1 only redefines", buttons(dm2button::warp1), {}},
      {"lock alone sends nothing in mix mode", buttons(dm2button::leftlock), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Played rig;
    ASSERT_TRUE(rig.ready());
    // The clock is stepped as in play(), so this pass is not at the same instant as the at-rest
    // pass.
    rig.now += 2;
    EXPECT_EQ(rig.pass(c.state), c.sent);
  }
}

TEST(MappingPass, CrossfaderPunchedByAAndB) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  // The fader is at 0.8 throughout the first four steps, which gives 1.8/2*127 = 114.3, hence 114;
  // only the held A and B buttons change what is sent.
  auto fader = [](float x, std::uint16_t word) {
    DM2State s = buttons(word);
    s.crossfader = x;
    return s;
  };
  play(rig, {{"fader towards B", fader(0.8f, 0), {msg(0xB0, 10, 114)}},
             {"A and B held: the centre", fader(0.8f, dm2button::a | dm2button::b), {msg(0xB0, 10, 63)}},
             {"B alone: the B end", fader(0.8f, dm2button::b), {msg(0xB0, 10, 127)}},
             {"let go: back to the fader", fader(0.8f, 0), {msg(0xB0, 10, 114)}}});
  // The mode changes on the live mapping. The fader was last reported at 114 and has not moved, so
  // the next step sends only the key event for A; the controller is sent again only when the fader
  // moves to -1, after B's key event.
  rig.m.fader.mode = fadermode_t::button;
  play(rig, {{"button mode: A is a key event, the fader stays", fader(0.8f, dm2button::a), {msg(0x90, 38, 127)}},
             {"B, and the fader moves", fader(-1.0f, dm2button::a | dm2button::b), {msg(0x90, 39, 127), msg(0xB0, 10, 0)}}});
}

// A warp press sends nothing itself, neither on press nor on release; it only switches the
// joystick to bank 3. Because X is inverted, -1 then gives 127 on controller 9 instead of
// controller 7.
TEST(MappingPass, WarpRedefinesTheJoystick) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  DM2State joy;
  joy.joyx = -1.0f;
  play(rig, {{"warp 3 down", buttons(dm2button::warp3), {}},
             {"warp 3 up", DM2State{}, {}},
             {"joystick X now sends bank 3's controller", joy, {msg(0xB0, 9, 127)}}});
}

// Play (note 44) and Record (note 45) act as exclusive states that change only on a press: holding
// a button adds nothing. Changing state turns off the old note before turning on the new one. Play
// beats Record, Stop beats Play, and Stop while already stopped sends nothing.
TEST(MappingPass, PlayRecordStateMachine) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  play(rig, {{"Play", buttons(dm2button::play), {on(44)}},
             {"Play held", buttons(dm2button::play), {}},
             {"released", DM2State{}, {}},
             {"Record ends play", buttons(dm2button::record), {off(44), on(45)}},
             {"Play and Record: Play wins", buttons(dm2button::play | dm2button::record), {off(45), on(44)}},
             {"Stop with Play: Stop wins", buttons(dm2button::stop | dm2button::play), {off(44)}},
             {"Stop again", buttons(dm2button::stop), {}},
             {"Record", buttons(dm2button::record), {on(45)}},
             {"Stop", buttons(dm2button::stop), {off(45)}}});
}

// A plain Rig is used because the mode must change before the first pass. In button mode each
// button is an independent key (Stop 43, Play 44, Record 45), and the events of one pass come out
// in the order Record, Play, Stop.
TEST(MappingPass, PlayRecordAsButtonsInTheOrderRecordPlayStop) {
  Rig rig(true);
  ASSERT_TRUE(rig.ready());
  rig.m.playrec.mode = playrecmode_t::button;
  // Takes the at-rest messages of the new mode, so the steps below see only presses.
  rig.pass(DM2State{});
  play(rig, {{"all three", buttons(dm2button::stop | dm2button::play | dm2button::record), {on(45), on(44), on(43)}},
             {"held", buttons(dm2button::stop | dm2button::play | dm2button::record), {}},
             {"Play let go", buttons(dm2button::stop | dm2button::record), {off(44)}},
             {"all let go", DM2State{}, {off(45), off(43)}}});
}

// While the left lock is held, a left track toggles its latch. Latching sounds on the press;
// unlatching sends nothing until the release. Solo silences latched tracks only while it is held.
TEST(MappingPass, LockLatchesATrackAndSoloSilencesTheLatched) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  const auto lock = dm2button::leftlock, solo = dm2button::solo;
  play(rig, {{"hold lock", buttons(lock), {}},
             {"tap track 3", tracks(0x08, 0, lock), {on(63)}},
             {"track 3 up: latched, still sounding", buttons(lock), {}},
             {"lock up", DM2State{}, {}},
             {"Solo releases the latched track", buttons(solo), {off(63)}},
             {"Solo up: it sounds again", DM2State{}, {on(63)}},
             {"hold lock again", buttons(lock), {}},
             {"tap track 3", tracks(0x08, 0, lock), {}},
             {"track 3 up: unlatched", buttons(lock), {off(63)}},
             {"lock up", DM2State{}, {}},
             // the toggle comes with whichever is released first: here the lock
             {"lock", buttons(lock), {}},
             {"lock and track 5", tracks(0x20, 0, lock), {on(65)}},
             {"lock up first", tracks(0x20), {}},
             {"track 5 up: latched", DM2State{}, {}},
             // the right lock latches only right tracks
             {"right lock and left track 1", tracks(0x02, 0, dm2button::rightlock), {on(61)}},
             {"track up", buttons(dm2button::rightlock), {off(61)}}});
  // The final pass at rest reads the lights: track 5 (bit 0x20) is the only left track still
  // latched.
  std::uint32_t lights[2];
  rig.pass(DM2State{}, lights);
  EXPECT_EQ(lights[0], 0x20u);  // the latched track lights its position ("dm2" mode)
  EXPECT_EQ(lights[1], 0u);
}

TEST(MappingPass, TracksAsButtonsWithTheirLights) {
  Rig rig(true);
  ASSERT_TRUE(rig.ready());
  rig.m.tracks.mode = trackmode_t::button;
  rig.m.lights[0].mode = lightmode_t::trackcurrent;
  rig.m.lights[1].mode = lightmode_t::tracklast;
  rig.pass(DM2State{});
  rig.out.take();
  std::uint32_t lights[2];
  // Left bits 1 and 2 give notes 61 and 62; right bits 1 and 4 give notes 69 and 72. The left
  // light shows the tracks held now; the right light shows only the last one pressed.
  EXPECT_EQ(rig.pass(tracks(0x06, 0x12), lights), (Messages{on(61), on(62), on(69), on(72)}));
  EXPECT_EQ(lights[0], 0x06u);  // held now
  EXPECT_EQ(lights[1], 0x10u);  // the last pressed on the right: track 12
  // With tracks as buttons, lock and Solo lose their track roles and become plain keys 50 and 52.
  // Track events come first, in ascending note order, then the other buttons.
  EXPECT_EQ(rig.pass(tracks(0, 0x01, dm2button::leftlock | dm2button::solo), lights),
            (Messages{off(61), off(62), on(68), off(69), off(72), on(50), on(52)}));
  EXPECT_EQ(lights[0], 0u);
  EXPECT_EQ(lights[1], 0x01u);
  EXPECT_EQ(rig.pass(DM2State{}, lights), (Messages{off(68), off(50), off(52)}));
  EXPECT_EQ(lights[1], 0x01u);  // still the last one pressed
  // "dm2" light mode with tracks as buttons: dark
  rig.m.lights[0].mode = lightmode_t::dm2;
  rig.pass(tracks(0xFF), lights);
  EXPECT_EQ(lights[0], 0u);
}

TEST(MappingPass, MacroHeldStoresTheLatchesAndATapRecallsThem) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  // Start close to where the 32-bit millisecond clock wraps: only differences count.
  rig.now = 0xFFFFFFFFu - 400;
  const auto lock = dm2button::leftlock, macro1 = dm2button::macro1;
  play(rig, {{"lock", buttons(lock), {}}, {"latch track 3", tracks(0x08, 0, lock), {on(63)}}, {"up", DM2State{}, {}}});

  // Hold macro 1 for 1.2 s: one pass past the second flashes the lights and stores.
  std::vector<std::uint32_t> flashes;
  // 601 passes over 1.2 s with macro 1 held. A nonzero right light marks the single pass where the
  // store flashes.
  for (int t = 0; t <= 1200; t += 2) {
    std::uint32_t lights[2];
    rig.now += 2;
    EXPECT_TRUE(rig.pass(buttons(macro1), lights).empty());
    if (lights[1] != 0) flashes.push_back(lights[0]);
  }
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_EQ(flashes[0], 0xFFu ^ 0x08u);  // the latched track's light, inverted
  // Releasing the macro after a store does not recall. Track 3 is then unlatched so that the
  // recall below has something to restore.
  play(rig, {{"macro up after a store: no recall", DM2State{}, {}},
             {"lock", buttons(lock), {}},
             {"unlatch track 3", tracks(0x08, 0, lock), {}},
             {"up", buttons(lock), {off(63)}},
             {"lock up", DM2State{}, {}}});

  // A 0.3 s tap recalls: the track follows on the next pass.
  EXPECT_TRUE(rig.hold(buttons(macro1), 300).empty());
  play(rig, {{"macro up: recall", DM2State{}, {}}, {"the track follows", DM2State{}, {on(63)}}});
}

TEST(MappingPass, ARingDisplayLaterInThePassOverwritesTheStoreFlashOnItsRing) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  rig.m.lights[1].mode = lightmode_t::ringpos;
  int flashes = 0;
  // With the right light in ringpos mode, the one flash pass shows 0xFF only on the left. The
  // right ring's position display is written after the flash, so it wins on that ring.
  for (int t = 0; t <= 1100; t += 2) {
    std::uint32_t lights[2];
    rig.now += 2;
    rig.pass(buttons(dm2button::macro2), lights);
    if (lights[0] == 0xFF) {
      ++flashes;
      EXPECT_EQ(lights[1], 0x08u);  // the right ring shows its position (0) instead
    }
  }
  EXPECT_EQ(flashes, 1);
}

TEST(MappingPass, MacrosAsButtonsInTheOrder4321) {
  Rig rig(true);
  ASSERT_TRUE(rig.ready());
  rig.m.macro.mode = macromode_t::button;
  // Turned into single key events so that each macro sends one note; macro 1 is note 46 and macro
  // 4 is note 49.
  for (auto& b : rig.m.macro.button) b.type = kind_t::single;  // plain key events 46..49
  rig.pass(DM2State{});
  rig.out.take();
  rig.now += 2;
  // Macro 4 (49) comes before macro 1 (46), even though both changed in the same pass.
  EXPECT_EQ(rig.pass(buttons(dm2button::macro1 | dm2button::macro4)), (Messages{on(49), on(46)}));
}

TEST(MappingPass, ReleaseEventFiresOnceAfterTheRingStops) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  scratch_t& s = rig.m.scratch[0];
  s.enable_relevent = true;
  // The release event fires once no ring motion has been seen for rel_delay ms.
  s.rel_delay = 20;
  s.relevent = keyEvent(42);
  DM2State moving;
  moving.ring[0] = -100;
  rig.now += 2;
  EXPECT_EQ(rig.pass(moving), Messages{msg(0xB0, 12, 4)});
  EXPECT_TRUE(rig.hold(DM2State{}, 18).empty());  // 18 ms: not yet
  // The 2 ms step brings the quiet time from 18 ms to exactly 20 ms, which triggers key 42 on
  // once.
  play(rig, {{"20 ms after the last motion", DM2State{}, {on(42)}}});
  EXPECT_TRUE(rig.hold(DM2State{}, 200).empty());  // its release is never sent
}

TEST(MappingPass, SlowMotionAtVeryLowSensitivitySendsNothingButLightsTheRing) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  scratch_t& s = rig.m.scratch[0];
  s.sens = sens_t::verylow;
  s.enable_relevent = true;
  rig.m.lights[0].showringquick = true;
  DM2State slow;
  // A ring delta of 3 per pass scales to no movement at very low sensitivity, so no controller is
  // sent. Because the scaled motion is zero, no release event is armed either, even though
  // enable_relevent is set.
  slow.ring[0] = 3;
  std::uint32_t lights[2];
  for (int i = 0; i < 20; ++i) {
    rig.now += 2;
    EXPECT_TRUE(rig.pass(slow, lights).empty());
    EXPECT_EQ(lights[0], 0x08u);  // the position (0) shows for a moment after motion
  }
  EXPECT_EQ(s.last_move, -1);  // nothing moved after scaling: no release pending
  // Measured from the last moving pass, the ring position stays shown below 100 ms and clears at
  // exactly 100 ms.
  rig.now += 98;
  rig.pass(DM2State{}, lights);
  EXPECT_EQ(lights[0], 0x08u);  // 98 ms after the motion: still shown
  rig.now += 2;
  rig.pass(DM2State{}, lights);
  EXPECT_EQ(lights[0], 0u);     // 100 ms: back to the track lights
}

TEST(MappingPass, RingPositionLightsInTheOffsetForm) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  // In the inc form, each -125 turn of the ring sends 126 on controller 13. The position
  // accumulates 125 per pass, three passes giving 375, which lights 0x04.
  rig.m.scratch[1].scratch.inc = true;
  rig.m.lights[1].mode = lightmode_t::ringpos;
  DM2State turn;
  turn.ring[1] = -125;
  std::uint32_t lights[2];
  rig.pass(DM2State{}, lights);
  EXPECT_EQ(lights[1], 0x08u);  // position 0
  for (int i = 0; i < 3; ++i) {
    rig.now += 2;
    EXPECT_EQ(rig.pass(turn, lights), Messages{msg(0xB0, 13, 126)});
  }
  EXPECT_EQ(lights[1], 0x04u);  // position 375
}

TEST(MappingPass, MidiInputRunsMappingsAndDrivesLights) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  midiinmapping_t note;
  note.mode = inmode_t::key;
  note.key = 60;
  // A channel of -1 matches a note on any channel; the controller mapping below matches only
  // status 0xB2, so channel numbers here count from zero.
  note.ch = -1;
  note.button = keyEvent(70);
  midiinmapping_t note2 = note;
  note2.button = ctrlEvent(21, 5, 6);
  midiinmapping_t ctrl;
  ctrl.mode = inmode_t::ctrl;
  ctrl.ctrl = 7;
  ctrl.ch = 2;
  ctrl.parameter = ctrlParam(20);
  rig.m.midiin.map = {note, note2, ctrl};
  rig.m.lights[0].mode = lightmode_t::MIDIctrl;
  rig.m.lights[0].midictrl = 7;
  rig.m.lights[1].mode = lightmode_t::MIDIButtons;
  rig.m.lights[1].midich = 2;
  // Called after the input map and lights are edited and before the first pass that must use them.
  resolveMapping(rig.m);

  struct Case {
    const char* what;
    Messages in;
    Messages sent;
    std::uint32_t left, right;
  } cases[] = {
      {"a note on any channel runs both its mappings in order", {msg(0x95, 60, 90)}, {on(70), msg(0xB0, 21, 5)}, 0x08, 0},
      {"its release", {msg(0x85, 60, 64)}, {off(70), msg(0xB0, 21, 6)}, 0x08, 0},
      {"note-on with velocity 0 is a release", {msg(0x90, 60, 0)}, {off(70), msg(0xB0, 21, 6)}, 0x08, 0},
      {"controller on its channel", {msg(0xB2, 7, 127)}, {msg(0xB0, 20, 127)}, 0xFF, 0},
      {"same controller, other channel: lights only", {msg(0xB3, 7, 16)}, {}, 0x0C, 0},
      {"note for right position 0 on channel 3", {msg(0x92, 51, 100)}, {}, 0x0C, 0x01},
      {"the same note on another channel", {msg(0x91, 52, 100)}, {}, 0x0C, 0x01},
      {"note-off clears the light", {msg(0x82, 51, 0)}, {}, 0x0C, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Queues this case's incoming messages; each must be accepted before the pass reads them.
    for (DWORD m : c.in) ASSERT_TRUE(rig.in.send(m));
    std::uint32_t lights[2];
    rig.now += 2;
    EXPECT_EQ(rig.pass(DM2State{}, lights), c.sent);
    EXPECT_EQ(lights[0], c.left);
    EXPECT_EQ(lights[1], c.right);
  }
}

TEST(MappingPass, OtherIncomingMessagesEndTheDrainingForThisPass) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  midiinmapping_t note;
  note.key = 60;
  note.button = keyEvent(70);
  rig.m.midiin.map = {note};
  resolveMapping(rig.m);
  // The 0xF8 between the note-on and the note-off stops this pass's reading of the input. The
  // note-off therefore waits for the next pass. The note-on's velocity of 1 still sends the mapped
  // key at 127.
  for (DWORD m : {msg(0x90, 60, 1), msg(0xF8), msg(0x80, 60, 0)}) ASSERT_TRUE(rig.in.send(m));
  EXPECT_EQ(rig.pass(DM2State{}), Messages{on(70)});
  EXPECT_EQ(rig.pass(DM2State{}), Messages{off(70)});
}

TEST(MappingPass, StartThenStopDriveTheClockFlag) {
  Played rig;
  ASSERT_TRUE(rig.ready());
  // Each warp button is reset to a default button_t before its mode is set, so no field left over
  // from the default mapping's warp event remains.
  rig.m.warp.button[0] = button_t{};
  rig.m.warp.button[0].mode = evmode_t::midimsg;
  rig.m.warp.button[0].midimsg = rtmsg_t::start;
  rig.m.warp.button[1] = button_t{};
  rig.m.warp.button[1].mode = evmode_t::midimsg;
  rig.m.warp.button[1].midimsg = rtmsg_t::stop;
  play(rig, {{"start", buttons(dm2button::warp1), {msg(0xFA)}}, {"up", DM2State{}, {}}});
  // Sending start sets the shared clock flag, and sending stop clears it again.
  EXPECT_EQ(rig.clockrunning.load(), 1);
  play(rig, {{"stop", buttons(dm2button::warp2), {msg(0xFC)}}});
  EXPECT_EQ(rig.clockrunning.load(), 0);
}
