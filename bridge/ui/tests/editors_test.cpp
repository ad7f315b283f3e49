// korvex's main window and editors on the offscreen platform, with the real app (test
// MIDI drivers, no controller): the picture's hotspots, the editors applying live and
// restoring on Cancel, the modified prompt, files, MIDI Info, the texts.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <functional>
#include <set>

#include "bridge/mapping/settingsfile.h"
#include "bridge/ui/app.h"
#include "bridge/ui/codepage.h"
#include "bridge/ui/dialogs.h"
#include "bridge/ui/editors.h"
#include "bridge/ui/eventdialogs.h"
#include "bridge/ui/midiinfo.h"
#include "bridge/ui/picture.h"
#include "bridge/ui/summary.h"
#include "bridge/ui/tests/fixture.h"

using namespace korvex;
using namespace bridgetest;

namespace {

// Registers the fixture's global environment during static initialisation, so googletest runs its
// setup before the first test in this file; googletest takes ownership of the object.
const auto* const env = testing::AddGlobalTestEnvironment(new FrameEnvironment);

// Runs `act` on the next modal dialog of type T once it shows (from inside its own
// event loop, as a user's input would arrive); records whether it came. A look for a
// dialog that may never come is given an `owner`: it ends with it.
template <class T>
void whenShown(std::function<void(T&)> act, bool* seen = nullptr, QObject* owner = nullptr) {
  // With no owner the timer lives until it stops itself, which happens either when a dialog shows
  // or when the looking runs out.
  auto* timer = new QTimer(owner);
  // The count sits behind a shared pointer because the lambda is copied into the connection and
  // may not change its own captures; 500 ticks of 10 ms give the five seconds.
  auto left = std::make_shared<int>(500);  // about five seconds of looking
  QObject::connect(timer, &QTimer::timeout, [timer, act, seen, left] {
    // Only the active modal widget is checked, so a non-modal window or a dialog of another type
    // counts as not yet shown.
    auto* d = qobject_cast<T*>(QApplication::activeModalWidget());
    // While ticks remain, it waits for the next one; once they run out, control falls through with
    // a null dialog, and the timer stops and deletes itself without calling `act`.
    if (!d && --*left > 0) return;
    // If the timer kept running, a tick that fires inside the nested loops of `act`'s own
    // sub-dialogs could find the same dialog again and call `act` a second time.
    timer->stop();  // before acting: the dialog's own loop runs meanwhile
    timer->deleteLater();
    // The look ran out with no dialog, so `seen` stays as the caller set it; tests read that as
    // "never came".
    if (!d) return;
    if (seen) *seen = true;
    act(*d);
  });
  // Started here, the timer only ticks once the caller enters an event loop, which is normally the
  // `exec` of the dialog it is waiting for.
  timer->start(10);
}

// Qt paints larger areas on threads of its own pool, whose locks ThreadSanitizer cannot
// see (Qt is not built with it); where a test's dialogs do so, it skips there.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_QT_PAINTS_ON_ITS_POOL() GTEST_SKIP() << "Qt's painting threads are not instrumented"
#else
// Expands to a no-op expression, so the macro can stand as a statement in both builds.
#define SKIP_WHERE_QT_PAINTS_ON_ITS_POOL() (void)0
#endif

// A pixel of `region` in the picture, in its left or right half.
QPoint pixelOf(const HitPicture& p, int region, bool rightHalf = false) {
  // Scans row by row from the top left, so it returns the topmost, then leftmost, pixel of the
  // region in the chosen half. Right half means x >= width / 2, which is x >= 188 for the
  // 376-pixel controller picture.
  for (int y = 0; y < p.picture.height(); ++y)
    for (int x = 0; x < p.picture.width(); ++x)
      if (p.regionAt(x, y) == region && (x >= p.picture.width() / 2) == rightHalf) return {x, y};
  // Returned when the region has no pixel in that half; tests that depend on a hit assert x >= 0.
  return {-1, -1};
}

// Each test gets a freshly started application with its main window. Tests that drive modal
// editors arm `whenShown` first and then open the editor, because the opening call blocks until
// the dialog closes.
class Editors : public testing::Test {
 protected:
  // The profile is reset and the MIDI out port is stored before `startup`, so startup reads that
  // setting, and the time source is set before startup too.
  void SetUp() override {
    // Starts each test from an empty profile, so no settings stored by an earlier test carry over.
    freshProfile();
    storeSetting("Midi_out_port", kPortB);
    app.setTimeSource(&time);
    // Any answer script set in the environment is cleared after startup, so scripted answers reach
    // only what a test itself triggers.
    app.startup();
    ::unsetenv("RIG_UI_ANSWERS");
  }
  // A test that fails between `setenv` and `unsetenv` would otherwise leave its answer script in
  // place while the app shuts down.
  void TearDown() override {
    ::unsetenv("RIG_UI_ANSWERS");
    app.shutdown();
  }
  // Dereferences the pointer without a check, so it relies on `startup` having created the window.
  MainWindow& window() { return *app.mainWindow(); }
  // Returns a copy read from the application's live mapping, so tests can compare the state
  // before, during and after an editor without holding references into the app.
  mapping_t live() {
    mapping_t m;
    app.readLive(m);
    return m;
  }

  // Declared before `app`, so it is constructed first and destroyed last; the app keeps a pointer
  // to it through `setTimeSource`.
  FastTime time;
  KorvexApp app;
};

}  // namespace

// ---------------------------------------------------------------------------

TEST(Summaries, TextsOfEventsParametersAndInputMappings) {
  // Builds a default `button_t` and lets a lambda set only the fields one case needs, so each row
  // of the table stays a single expression.
  auto event = [](std::function<void(button_t&)> f) {
    button_t b;
    f(b);
    return b;
  };
  // Each row pairs an event with the exact summary text the lists and buttons display for it.
  struct Case {
    button_t e;
    const char* text;
  } events[] = {
      {event([](button_t& b) { b.mode = evmode_t::ctrl, b.controller = 7, b.onvalue = 100, b.offvalue = 3; }),
       "controller 7 (on=100, off=3)"},
      {event([](button_t& b) { b.mode = evmode_t::key, b.key = 60; }), "MIDI note 60"},
      {event([](button_t& b) { b.mode = evmode_t::prg, b.program = 5; }), "change to program 5"},
      {event([](button_t& b) { b.mode = evmode_t::midimsg, b.midimsg = rtmsg_t::start; }), "MIDI message 'start'"},
      {event([](button_t& b) { b.mode = evmode_t::midimsg, b.midimsg = rtmsg_t::stop; }), "MIDI message 'stop'"},
      {event([](button_t& b) { b.mode = evmode_t::midimsg, b.midimsg = rtmsg_t::cont; }), "MIDI message 'continue'"},
      {event([](button_t& b) { b.mode = evmode_t::vchannel, b.vcfrom = 0, b.cto = 15; }), "set channel '1' to MIDI-ch 16"},
      {event([](button_t& b) {
         b.mode = evmode_t::event;
         setName(b.eventname, "bank");
         setName(b.eventtarget, "Event 2");
       }),
       "set event 'bank' to 'Event 2'"},
      {event([](button_t& b) { b.type = kind_t::multi, b.mode = evmode_t::key; }), "Multiple events"},
  };
  // The last row shows that a multi-event's summary ignores its single-event mode.
  for (const auto& c : events) EXPECT_EQ(eventSummary(c.e), c.text);

  parameter_t p;
  // One parameter is reused across the checks; each step changes one field, so every expectation
  // isolates what that field adds to the text.
  p.controller = 12, p.minvalue = 1, p.maxvalue = 99;
  EXPECT_EQ(parameterSummary(p), "ctrl 12 (min=1, max=99)");
  p.inc = true;
  EXPECT_EQ(parameterSummary(p), "ctrl 12 (min=1, max=99, inc)");
  p.inc = false;
  p.mode = parmode_t::half;
  EXPECT_EQ(parameterSummary(p), "ctrl 12 (min=1, max=99, from the centre)");
  p.mode = parmode_t::bend;
  // Pitch-bend mode drops the controller and its range from the text altogether.
  EXPECT_EQ(parameterSummary(p), "pitch-bend");
  p.type = kind_t::multi;
  EXPECT_EQ(parameterSummary(p), "Multiple parameters");

  // The input channel prints one-based, so ch 9 reads "ch 10", and ch -1 means any channel and
  // prints no channel part.
  midiinmapping_t m;
  m.key = 36;
  m.button.mode = evmode_t::key;
  m.button.key = 61;
  EXPECT_EQ(inMappingSummary(m), "MIDI note 36 to: MIDI note 61");
  m.ch = 9;
  EXPECT_EQ(inMappingSummary(m), "MIDI note 36 of ch 10 to: MIDI note 61");
  m.mode = inmode_t::ctrl;
  m.ctrl = 74;
  m.parameter.mode = parmode_t::bend;
  EXPECT_EQ(inMappingSummary(m), "MIDI ctrl 74 of ch 10 to: pitch-bend");
  m.ch = -1;
  EXPECT_EQ(inMappingSummary(m), "MIDI ctrl 74 to: pitch-bend");
}

// ---------------------------------------------------------------------------

TEST(Pictures, SizesAndEveryRegionPresent) {
  // Gives the expected size and highest region id for the controller picture and the track
  // picture.
  struct Case {
    HitPicture p;
    int width, height, regions;
  } cases[] = {{controllerPicture(), 376, 213, 7}, {trackPicture(), 280, 162, 16}};
  for (auto& c : cases) {
    EXPECT_EQ(c.p.picture.width(), c.width);
    EXPECT_EQ(c.p.picture.height(), c.height);
    EXPECT_EQ(c.p.picture.depth(), 24);
    // The hit map holds one region id per pixel, row by row, so its length must equal width ×
    // height, e.g. 376 × 213 = 80088.
    ASSERT_EQ(c.p.hit.size(), static_cast<size_t>(c.width) * c.height);
    std::set<int> found(c.p.hit.begin(), c.p.hit.end());
    // Every id from 0 up to the highest must occur, including 0 for pixels outside any region.
    for (int r = 0; r <= c.regions; ++r) EXPECT_TRUE(found.count(r)) << "region " << r;
    // The largest id found equals the count, so the map holds no id beyond the known regions.
    EXPECT_EQ(*found.rbegin(), c.regions);
  }
  // the rings region lies in both halves
  HitPicture p = controllerPicture();
  // The rings region needs a pixel in each half, because a click's half chooses which ring's side
  // the editor opens on.
  EXPECT_GE(pixelOf(p, kRegionRings, false).x(), 0);
  EXPECT_GE(pixelOf(p, kRegionRings, true).x(), 0);
}

// The table fixes the blend for four sample colours; alpha is masked off because only the RGB
// channels are compared.
TEST(Pictures, HoverBlendsTheRegionTowardBlue) {
  struct Case {
    QRgb in, out;
  } blends[] = {{qRgb(0, 0, 0), qRgb(64, 64, 112)},
                {qRgb(255, 255, 255), qRgb(191, 191, 239)},
                {qRgb(200, 110, 20), qRgb(164, 119, 122)},
                {qRgb(1, 2, 3), qRgb(64, 65, 113)}};
  for (const auto& c : blends) EXPECT_EQ(hoverBlend(c.in) & 0xFFFFFF, c.out & 0xFFFFFF);

  // The view is shown so that mouse moves reach it and it tracks which region the mouse is over.
  PictureView view(controllerPicture(), nullptr);
  view.show();
  const HitPicture& p = view.picture();
  // Regions 1 through 7 cover every region of the controller picture, as the size test
  // establishes.
  for (int region = 1; region <= 7; ++region) {
    SCOPED_TRACE(region);
    const QPoint at = pixelOf(p, region);
    QTest::mouseMove(&view, at);
    // ASSERT stops this region's checks if the hover failed, since the pixel checks below would
    // all fail as well.
    ASSERT_EQ(view.hovered(), region);
    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
    // every pixel of the region blended, every other one plain
    for (int y = 0; y < p.picture.height(); y += 3)
      for (int x = 0; x < p.picture.width(); x += 3) {
        const QRgb plain = p.picture.pixel(x, y);
        const QRgb want = p.regionAt(x, y) == region ? hoverBlend(plain) : plain;
        // Only every third pixel in each direction is checked, which keeps the region check quick
        // while still sampling both inside and outside the region.
        ASSERT_EQ(view.shown().pixel(x, y) & 0xFFFFFF, want & 0xFFFFFF) << x << "," << y;
      }
  }
  // off every region: the plain picture and the ordinary cursor
  QTest::mouseMove(&view, QPoint(1, 1));  // a corner (a null point would mean the centre)
  ASSERT_EQ(p.regionAt(1, 1), kRegionNone);
  EXPECT_EQ(view.hovered(), 0);
  // The plain picture is converted to the shown image's format first, so that only pixel content
  // decides the comparison.
  EXPECT_EQ(view.shown(), p.picture.convertToFormat(view.shown().format()));
  EXPECT_NE(view.cursor().shape(), Qt::PointingHandCursor);
}

// ---------------------------------------------------------------------------

TEST_F(Editors, TheMainWindowHasThePictureTheButtonsAndEveryMenu) {
  // The picture's position and size inside the main window are pinned exactly.
  EXPECT_EQ(window().picture()->pos(), QPoint(19, 29));
  EXPECT_EQ(window().picture()->size(), QSize(376, 213));
  QStringList menus;
  // The order of the titles is part of the check, as is the order of the items below.
  for (QAction* a : window().menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"&File", "&Settings", "&Options", "&Help"}));
  QStringList items;
  // Collects every non-separator item of every menu, in menu order and with `&` mnemonics removed,
  // into one list.
  for (QAction* m : window().menuBar()->actions())
    for (QAction* a : m->menu()->actions())
      if (!a->isSeparator()) items << a->text().remove('&');
  EXPECT_EQ(items, (QStringList{"Reset", "Open...", "Save", "Save As...", "Exit", "Warp Buttons...", "Warp Joystick...",
                                "Play/Rec Buttons...", "Scratch Rings...", "Track Controls...", "Macro Buttons...",
                                "Fader Controls...", "Virtual Channels...", "MIDI Input...", "Lights...",
                                "MIDI Settings...", "MIDI Info", "About..."}));
  EXPECT_EQ(window().findChild<QAction*>("actionReset")->statusTip(), "reset all settings");
  EXPECT_EQ(window().findChild<QAction*>("actionMidiInfo")->statusTip(), "view MIDI status");
  // The three buttons are matched by their visible text across all push buttons of the window.
  for (const char* b : {"Channels...", "MIDI Input...", "Lights..."}) {
    bool found = false;
    for (QPushButton* p : window().findChildren<QPushButton*>()) found |= p->text() == b;
    EXPECT_TRUE(found) << b;
  }
}

TEST_F(Editors, EveryEditorOpensWithItsTitleFromTheMenuAndTheButtons) {
  // Skipped under ThreadSanitizer, because these editors lead Qt to paint on its own threads.
  SKIP_WHERE_QT_PAINTS_ON_ITS_POOL();
  struct Case {
    const char* action;
    const char* title;
  } cases[] = {{"actionWarpButtons", "Korvex - Warp Buttons"},
               {"actionWarpJoystick", "Korvex - Warp Joystick"},
               {"actionPlayRec", "Korvex - Play/Record Buttons"},
               {"actionScratchRings", "Korvex - Scratch Rings"},
               {"actionTrackControls", "Korvex - Track Controls"},
               {"actionMacroButtons", "Korvex - Macro Buttons"},
               {"actionFaderControls", "Korvex - Fader Controls"},
               {"actionVirtualChannels", "Korvex - Virtual Channels Settings"},
               {"actionMidiInput", "Korvex - MIDI Input Mapping"},
               {"actionLights", "Korvex - Lights"},
               {"buttonChannels", "Korvex - Virtual Channels Settings"},
               {"buttonMidiInput", "Korvex - MIDI Input Mapping"},
               {"buttonLights", "Korvex - Lights"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    QString title;
    whenShown<QDialog>([&](QDialog& d) {
      title = d.windowTitle();
      d.reject();
    });
    // A case names either an action or a push button; the action lookup returns null for a
    // button's name, so the button is clicked instead. Both calls return only after the modal
    // dialog has closed, so `title` is already set.
    if (auto* a = window().findChild<QAction*>(c.action)) a->trigger();
    else window().findChild<QPushButton*>(c.action)->click();
    EXPECT_EQ(title, c.title);
  }
}

TEST_F(Editors, AClickInARegionOpensItsEditorAndTheRingsHalfChoosesTheSide) {
  const HitPicture& p = window().picture()->picture();
  struct Case {
    int region;
    bool right;
    const char* title;
  } cases[] = {{kRegionWarp, false, "Korvex - Warp Buttons"},      {kRegionJoystick, false, "Korvex - Warp Joystick"},
               {kRegionPlayRec, false, "Korvex - Play/Record Buttons"}, {kRegionTracks, false, "Korvex - Track Controls"},
               {kRegionMacro, false, "Korvex - Macro Buttons"},    {kRegionFader, false, "Korvex - Fader Controls"},
               {kRegionRings, false, "Korvex - Scratch Rings"},    {kRegionRings, true, "Korvex - Scratch Rings"}};
  // The window must be shown for the mouse clicks on the picture to be delivered.
  window().show();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.region << (c.right ? " right" : " left"));
    QString title;
    int side = -1;
    bool rightChecked = false;
    whenShown<QDialog>([&](QDialog& d) {
      title = d.windowTitle();
      // Only the scratch rings editor has a side; `side` stays -1 for the other editors, and those
      // cases do not check it.
      if (auto* s = qobject_cast<ScratchRingsEditor*>(&d)) {
        side = s->side();
        rightChecked = s->sideButton(1)->isChecked();
      }
      d.reject();
    });
    // The click lands on the first pixel of the region in the case's half; for the rings region,
    // that half picks side 0 (left) or side 1 (right).
    QTest::mouseClick(window().picture(), Qt::LeftButton, {}, pixelOf(p, c.region, c.right));
    EXPECT_EQ(title, c.title);
    if (c.region == kRegionRings) {
      EXPECT_EQ(side, c.right ? 1 : 0);
      EXPECT_EQ(rightChecked, c.right);
    }
  }
}

TEST_F(Editors, CancelInScratchRingsRestoresAnEventThatWasLiveMeanwhile) {
  SKIP_WHERE_QT_PAINTS_ON_ITS_POOL();
  const mapping_t before = live();
  // The key must not already be 77, or seeing 77 while the dialog is open would prove nothing.
  ASSERT_NE(before.scratch[1].relevent.key, 77);
  mapping_t whileOpen;
  QString subTitle;
  // The inner `whenShown` is armed inside the editor's handler, before the field button opens the
  // event dialog, so it catches the nested dialog.
  whenShown<ScratchRingsEditor>([&](ScratchRingsEditor& d) {
    d.sideButton(1)->click();
    whenShown<EventDialog>([&](EventDialog& e) {
      subTitle = e.windowTitle();
      e.modeButton(evmode_t::key)->click();
      e.noteField()->setText("77");
      e.accept();
    });
    d.fieldButton("Release event")->click();
    EXPECT_EQ(d.fieldSummary("Release event"), "MIDI note 77");
    // Captured before `reject`: the edit is already live while the editor is open, not applied
    // later by OK.
    whileOpen = live();
    d.reject();
  });
  // Rejecting the editor makes `openEditor` return false and restores the live mapping to what it
  // was before the dialog opened.
  EXPECT_FALSE(window().openEditor(Editor::scratchRings));
  EXPECT_EQ(subTitle, "MIDI Event for Release event");
  EXPECT_EQ(whileOpen.scratch[1].relevent.mode, evmode_t::key);
  EXPECT_EQ(whileOpen.scratch[1].relevent.key, 77);
  EXPECT_TRUE(mappingEqual(live(), before));
  // A pause request left set would stall the engine after the restore.
  EXPECT_EQ(app.engine().pauseRequest.load(), 0);  // processing runs on

  // the same change kept with OK
  whenShown<ScratchRingsEditor>([&](ScratchRingsEditor& d) {
    whenShown<EventDialog>([&](EventDialog& e) {
      e.modeButton(evmode_t::key)->click();
      e.noteField()->setText("78");
      e.accept();
    });
    d.fieldButton("Release event")->click();
    d.accept();
  });
  // The second argument opens the editor on side 0. After OK, the live mapping, the window's
  // working copy and the file's modified flag all show the change.
  EXPECT_TRUE(window().openEditor(Editor::scratchRings, 0));
  EXPECT_EQ(live().scratch[0].relevent.key, 78);
  EXPECT_EQ(window().working().scratch[0].relevent.key, 78);
  EXPECT_TRUE(app.settingsFile()->modified());
}

TEST_F(Editors, CancelInASubDialogChangesNothing) {
  const mapping_t before = live();
  // The sub-dialog is cancelled, but the editor itself is accepted, which shows that accepting an
  // editor with no change neither alters the mapping nor marks the file modified.
  whenShown<WarpButtonsEditor>([&](WarpButtonsEditor& d) {
    whenShown<EventDialog>([&](EventDialog& e) {
      e.modeButton(evmode_t::prg)->click();
      e.reject();
    });
    d.fieldButton("Warp button 2")->click();
    d.accept();
  });
  EXPECT_TRUE(window().openEditor(Editor::warpButtons));
  EXPECT_TRUE(mappingEqual(live(), before));
  EXPECT_FALSE(app.settingsFile()->modified());
}

TEST_F(Editors, RadiosAndChecksApplyAtOnce) {
  mapping_t seen;
  whenShown<ScratchRingsEditor>([&](ScratchRingsEditor& d) {
    // Only the first check box is clicked; the expectation on `invert` shows which setting it
    // controls.
    d.findChild<QCheckBox*>()->click();  // invert direction
    for (QRadioButton* r : d.findChildren<QRadioButton*>())
      if (r->text() == "very high") r->click();
    d.releaseDelayField()->setText("1500");
    // `setText` does not emit `textEdited`, so the signal is emitted by hand to run the same path
    // as typing.
    emit d.releaseDelayField()->textEdited("1500");
    seen = live();
    d.reject();
  });
  // The editor is rejected, so after `openEditor` returns, `seen` holds what was live while it was
  // open, and `live()` holds the restored mapping.
  window().openEditor(Editor::scratchRings);
  EXPECT_TRUE(seen.scratch[0].invert);
  EXPECT_EQ(seen.scratch[0].sens, sens_t::veryhigh);
  EXPECT_EQ(seen.scratch[0].rel_delay, 1500);
  EXPECT_FALSE(live().scratch[0].invert);  // cancelled

  whenShown<MacroEditor>([&](MacroEditor& d) {
    for (QRadioButton* r : d.findChildren<QRadioButton*>())
      if (r->text() == "Use as individual buttons") r->click();
    seen = live();
    d.accept();
  });
  window().openEditor(Editor::macroButtons);
  EXPECT_EQ(seen.macro.mode, macromode_t::button);
  // Accepted this time, so the change made while the editor was open stays live.
  EXPECT_EQ(live().macro.mode, macromode_t::button);
}

TEST_F(Editors, AnInvalidValueKeepsTheDialogOpenWithAMessage) {
  struct Case {
    const char* what;
    // Each case builds its dialog and returns the field it checks, switching the dialog into the
    // mode that shows the field where needed.
    std::function<CheckedDialog*()> make;
    std::function<QLineEdit*(CheckedDialog&)> field;
    const char* bad;
    const char* message;
  } cases[] = {
      {"note", [] { return new EventDialog(nullptr, "X", button_t{}, mapping_t{}); },
       [](CheckedDialog& d) {
         auto& e = static_cast<EventDialog&>(d);
         e.modeButton(evmode_t::key)->click();
         return e.noteField();
       },
       "128", "Please enter an integer between 0 and 127."},
      {"controller", [] { return new ParameterDialog(nullptr, "X", parameter_t{}, mapping_t{}); },
       [](CheckedDialog& d) { return static_cast<ParameterDialog&>(d).maxField(); }, "-1",
       "Please enter an integer between 0 and 127."},
      {"release delay", [this] { return new ScratchRingsEditor(nullptr, live(), [](const mapping_t&) {}, 0); },
       [](CheckedDialog& d) { return static_cast<ScratchRingsEditor&>(d).releaseDelayField(); }, "5001",
       "Please enter an integer between 0 and 5000."},
      {"light note", [] {
         int notes[8] = {};
         return new AssignNotesDialog(nullptr, notes);
       },
       [](CheckedDialog& d) { return static_cast<AssignNotesDialog&>(d).field(3); }, "x",
       "Please enter an integer between 0 and 127."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is removed first, so the search below can only find the message this case produced.
    std::filesystem::remove(folders().uiLog());
    std::unique_ptr<CheckedDialog> d(c.make());
    QLineEdit* f = c.field(*d);
    f->setText(c.bad);
    d->show();
    // Called directly on a shown dialog, not through `exec`, so `accept` either hides it or leaves
    // it open after logging a message.
    d->accept();
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->result(), 0);
    // The log records each message as the dialog title, a tab, then the text.
    EXPECT_NE(readFile(folders().uiLog()).find(std::string("Korvex\t") + c.message), std::string::npos)
        << readFile(folders().uiLog());
    // "5" lies inside every range tested, so a second `accept` must close each dialog with
    // Accepted.
    f->setText("5");
    d->accept();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Accepted);
  }
}

TEST_F(Editors, EventDialogTextsTooltipsAndTheMultiEventGrid) {
  mapping_t m = live();
  button_t e;
  e.mode = evmode_t::vchannel;
  e.vcfrom = 0;
  e.cto = 4;
  // A virtual-channel event with `vcfrom` 0 and `cto` 4; the boxes show them one-based, as "1:
  // <name>" and "5".
  EventDialog d(nullptr, "B Button", e, m);
  EXPECT_EQ(d.windowTitle(), "MIDI Event for B Button");
  EXPECT_TRUE(d.modeButton(evmode_t::vchannel)->isChecked());
  EXPECT_EQ(d.vcfromBox()->currentText(), QString("1: %1").arg(m.vchannel.ch[0].name));
  EXPECT_EQ(d.ctoBox()->currentText(), "5");
  EXPECT_EQ(d.ctoBox()->toolTip(), "The MIDI channel that this virtual channel will be set to");
  EXPECT_EQ(d.singleButton()->toolTip(), "Transmit/process one single event only");
  EXPECT_EQ(d.multimodeButton(multimode_t::all)->toolTip(), "All events in the list will be executed when this event ist triggered.");
  EXPECT_EQ(d.multimodeButton(multimode_t::cycle)->text(), "Cycle through events (execute, then go to next)");

  d.multiButton()->click();
  d.multiNameField()->setText("bank");
  VirtualGrid* grid = d.grid();
  EXPECT_EQ(grid->horizontalHeaderItem(0)->text(), "Name");
  EXPECT_EQ(grid->horizontalHeaderItem(1)->text(), "Event");
  // The grid always ends with one empty row; editing that row creates an entry and a new empty row
  // below it.
  EXPECT_EQ(grid->rowCount(), 1);  // the empty row only
  // "..." in the empty row adds "Event 1" and opens its dialog
  whenShown<EventDialog>([](EventDialog& sub) {
    sub.modeButton(evmode_t::key)->click();
    sub.noteField()->setText("64");
    sub.accept();
  });
  // The dialog button in row 0, column 1 of the empty row first adds an entry named "Event 1",
  // then opens its event dialog; the sub-dialog set up above answers with note 64.
  grid->dialogButton(0, 1)->click();
  // Lets queued grid updates run, so the new row exists before the row count is checked.
  QCoreApplication::processEvents();
  ASSERT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(grid->item(0, 0)->text(), "Event 1");
  // typing a name into the empty row adds an entry with it
  grid->item(1, 0)->setText("second");
  QCoreApplication::processEvents();
  ASSERT_EQ(grid->rowCount(), 3);
  d.accept();
  // The result is read after `accept`; the empty row adds no entry, so `multi` holds exactly two.
  const button_t& out = d.event();
  EXPECT_EQ(out.type, kind_t::multi);
  EXPECT_STREQ(out.multiname, "bank");
  ASSERT_EQ(out.multi.size(), 2u);
  EXPECT_STREQ(out.multi[0].name, "Event 1");
  EXPECT_EQ(out.multi[0].button.mode, evmode_t::key);
  EXPECT_EQ(out.multi[0].button.key, 64);
  EXPECT_STREQ(out.multi[1].name, "second");
  EXPECT_EQ(eventSummary(out), "Multiple events");
}

TEST_F(Editors, TheVirtualChannelGridEditsNamesAndChannelsAndAddsRows) {
  SKIP_WHERE_QT_PAINTS_ON_ITS_POOL();
  whenShown<VirtualChannelsEditor>([&](VirtualChannelsEditor& d) {
    VirtualGrid* g = d.grid();
    // The column widths of the three grid columns are pinned.
    EXPECT_EQ(g->columnWidth(0), 40);
    EXPECT_EQ(g->columnWidth(1), 80);
    EXPECT_EQ(g->columnWidth(2), 120);
    EXPECT_EQ(g->horizontalHeaderItem(2)->text(), "Current MIDI channel");
    const int n = d.copy().vchannel.nchannels;
    // One row per channel, plus the empty row at the end.
    EXPECT_EQ(g->rowCount(), n + 1);
    g->item(0, 1)->setText("drums");
    QCoreApplication::processEvents();
    // Checked straight after the edit, with the editor still open: grid edits apply at once.
    EXPECT_STREQ(live().vchannel.ch[0].name, "drums");  // live at once
    // a channel chosen in the empty row adds "New <n+1>"
    QComboBox* box = g->choiceBox(n, 2);
    // Row n is the empty row. Choosing index 9 in its channel box adds channel n with the name
    // "New <n+1>" and `cto` 9. Since `setCurrentIndex` does not emit `activated`, the signal is
    // emitted by hand.
    box->setCurrentIndex(9);
    emit box->activated(9);
    QCoreApplication::processEvents();
    EXPECT_EQ(g->rowCount(), n + 2);
    EXPECT_EQ(live().vchannel.nchannels, n + 1);
    EXPECT_STREQ(live().vchannel.ch[n].name, ("New " + std::to_string(n + 1)).c_str());
    EXPECT_EQ(live().vchannel.ch[n].cto, 9);
    // up to 32 channels
    for (int i = n + 1; i < 40; ++i) {
      g->item(g->rowCount() - 1, 1)->setText("x");
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(live().vchannel.nchannels, 32);
    d.accept();
  });
  EXPECT_TRUE(window().openEditor(Editor::virtualChannels));
  EXPECT_EQ(live().vchannel.nchannels, 32);
}

TEST_F(Editors, MidiInputMappingsAreAddedEditedAndDeleted) {
  whenShown<MidiInputEditor>([&](MidiInputEditor& d) {
    whenShown<DefineMappingDialog>([&](DefineMappingDialog& m) {
      EXPECT_EQ(m.windowTitle(), "MIDI Input Mapping - Define Mapping");
      EXPECT_EQ(m.channelBox()->itemText(0), "Omni");
      // 17 entries: "Omni" and then the 16 channels.
      EXPECT_EQ(m.channelBox()->count(), 17);
      m.controllerButton()->click();
      m.controllerField()->setText("74");
      // Index 3 is channel 3 as displayed, one past "Omni", and the summary below reads "ch 3".
      m.channelBox()->setCurrentIndex(3);
      whenShown<ParameterDialog>([](ParameterDialog& p) {
        p.bendButton()->click();
        p.accept();
      });
      m.targetButton()->click();
      EXPECT_EQ(m.targetSummary()->text(), "pitch-bend");
      m.accept();
    });
    // "New" opens the define-mapping dialog set up above; once it is accepted, the mapping is in
    // the list and in the live mapping before the editor closes.
    d.newButton()->click();
    ASSERT_EQ(d.list()->count(), 1);
    EXPECT_EQ(d.list()->item(0)->text(), "MIDI ctrl 74 of ch 3 to: pitch-bend");
    EXPECT_EQ(live().midiin.map.size(), 1u);
    for (QRadioButton* r : d.findChildren<QRadioButton*>())
      if (r->text() == "Partial MIDI thru (merge unprocessed MIDI)") r->click();
    EXPECT_EQ(live().midiin.thru_mode, thrumode_t::unproc);
    // Delete acts on the selected row, so row 0 is selected first.
    d.list()->setCurrentRow(0);
    d.deleteButton()->click();
    EXPECT_EQ(d.list()->count(), 0);
    EXPECT_TRUE(live().midiin.map.empty());
    d.accept();
  });
  EXPECT_TRUE(window().openEditor(Editor::midiInput));
}

TEST_F(Editors, LightsEditTheChosenRingAndItsNotes) {
  whenShown<LightsEditor>([&](LightsEditor& d) {
    // Side 1 is the right ring; the edits below go to `lights[1]`.
    d.sideButton(1)->click();
    d.modeButton(lightmode_t::MIDIButtons)->click();
    EXPECT_EQ(d.modeButton(lightmode_t::dm2)->text(), QString::fromUtf8("DM \u00b2 mode (show active tracks)"));
    whenShown<AssignNotesDialog>([](AssignNotesDialog& n) {
      EXPECT_EQ(n.windowTitle(), "Korvex - Assign MIDI In notes");
      // Gives the 8 note fields notes 40 through 47, which come out as `midibutton[0]` = 40 and
      // `midibutton[7]` = 47.
      for (int i = 0; i < 8; ++i) n.field(i)->setText(QString::number(40 + i));
      n.accept();
    });
    d.editNotesButton()->click();
    // Index 2 of the channel box is stored as `midich` 1.
    d.channelBox()->setCurrentIndex(2);
    emit d.channelBox()->activated(2);
    d.accept();
  });
  EXPECT_TRUE(window().openEditor(Editor::lights));
  const mapping_t m = live();
  EXPECT_EQ(m.lights[1].mode, lightmode_t::MIDIButtons);
  EXPECT_EQ(m.lights[1].midibutton[0], 40);
  EXPECT_EQ(m.lights[1].midibutton[7], 47);
  EXPECT_EQ(m.lights[1].midich, 1);
  EXPECT_EQ(m.lights[0].mode, lightmode_t::dm2);  // the left ring untouched
}

TEST_F(Editors, TrackControlsSelectAButtonOnItsPicture) {
  whenShown<TrackControlsEditor>([&](TrackControlsEditor& d) {
    const HitPicture& p = d.picture()->picture();
    // Clicking region 11 of the track picture in its right half selects button index 10, and the
    // event set for "Selected button" lands in `tracks.track[10]`.
    QTest::mouseClick(d.picture(), Qt::LeftButton, {}, pixelOf(p, 11, true));
    EXPECT_EQ(d.selected(), 10);
    whenShown<EventDialog>([](EventDialog& e) {
      e.modeButton(evmode_t::key)->click();
      e.noteField()->setText("90");
      e.accept();
    });
    d.fieldButton("Selected button")->click();
    d.accept();
  });
  EXPECT_TRUE(window().openEditor(Editor::trackControls));
  EXPECT_EQ(live().tracks.track[10].key, 90);
  EXPECT_EQ(live().tracks.track[10].mode, evmode_t::key);
}

// ---------------------------------------------------------------------------

TEST_F(Editors, TheModifiedPromptsThreeAnswers) {
  const std::string dir = folders().root + "/prompt";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/set.dm2";
  // Saving first gives the prompt a file to save to in the YES case.
  ASSERT_TRUE(window().saveFile(path));
  struct Case {
    const char* answer;
    bool reset;  // Reset went on
    bool saved;  // the change reached the file
  } cases[] = {{"YES", true, true}, {"NO", true, false}, {"CANCEL", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case reopens the file, so the change below is the only modification.
    ASSERT_TRUE(window().openFile(path));
    mapping_t m = live();
    m.fader.fader.controller = 111;
    app.applyMapping(m);
    ASSERT_TRUE(app.settingsFile()->modified());
    std::filesystem::remove(folders().uiLog());
    ::setenv("RIG_UI_ANSWERS", c.answer, 1);
    window().findChild<QAction*>("actionReset")->trigger();
    ::unsetenv("RIG_UI_ANSWERS");
    // Position 0 means the prompt is the first message in the log since it was removed.
    EXPECT_EQ(readFile(folders().uiLog()).find("Warning\tSettings have been changed. Want to save first?"), 0u);
    // A reset clears the file name, so an empty name shows that Reset went ahead.
    EXPECT_EQ(app.fileName().empty(), c.reset);
    EXPECT_EQ(live().fader.fader.controller == 111, !c.reset);
    mapping_t stored;
    SettingsFile reader(stored);
    std::string error;
    ASSERT_TRUE(reader.loadFile(path, error)) << error;
    EXPECT_EQ(stored.fader.fader.controller == 111, c.saved);
    // After YES the file holds 111, so it is saved back with the defaults, keeping the file free
    // of the change for the NO and CANCEL cases.
    if (c.saved) {  // put the file back for the next case
      mapping_t d;
      resetMapping(d);
      SettingsFile f(d);
      ASSERT_TRUE(f.saveFile(path));
    }
  }
  // with nothing modified nothing is asked (Reset marks the settings modified as Link
  // does, so the defaults are taken as saved first)
  app.resetToDefaults();
  // Taken as saved so that Reset has nothing to ask, and the log stays empty.
  app.settingsFile()->setModified(false);
  std::filesystem::remove(folders().uiLog());
  window().findChild<QAction*>("actionReset")->trigger();
  EXPECT_EQ(readFile(folders().uiLog()), "");
  // closing asks too, and Cancel keeps the window
  mapping_t m = live();
  m.fader.fader.controller = 112;
  app.applyMapping(m);
  window().show();
  // (a script differing from the last one starts again at its first answer)
  ::setenv("RIG_UI_ANSWERS", "CANCEL,NO", 1);
  // The first close gets CANCEL and the window stays visible; the second gets NO, so the change is
  // discarded and the window closes.
  window().close();
  EXPECT_TRUE(window().isVisible());
  window().close();
  EXPECT_FALSE(window().isVisible());
}

TEST_F(Editors, AFileOpenedEditedAndSavedRoundTrips) {
  const std::string dir = folders().root + "/roundtrip";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/live.dm2";
  {
    mapping_t m;
    // The settings file is bound to `m`; the fields are set afterwards, and `saveFile` writes
    // their current values.
    SettingsFile f(m);
    // Every axis is made a plain single controller from 0 to 127 without `inc`, so the X axis
    // summary reads exactly "ctrl 21 (min=0, max=127)".
    for (parameter_t& axis : m.joy.axis) {
      axis.type = kind_t::single;
      axis.mode = parmode_t::ctrl;
      axis.minvalue = 0;
      axis.maxvalue = 127;
      axis.inc = false;
    }
    m.joy.axis[0].controller = 21;
    ASSERT_TRUE(f.saveFile(path));
  }
  ASSERT_TRUE(window().openFile(path));
  whenShown<WarpJoystickEditor>([](WarpJoystickEditor& d) {
    EXPECT_EQ(d.fieldSummary("X Axis"), "ctrl 21 (min=0, max=127)");
    whenShown<ParameterDialog>([](ParameterDialog& p) {
      p.minField()->setText("10");
      p.incBox()->click();
      p.accept();
    });
    // Only the Y axis is edited, to min 10 with `inc`, so the reread file must keep the X axis's
    // controller 21 unchanged.
    d.fieldButton("Y Axis")->click();
    d.accept();
  });
  ASSERT_TRUE(window().openEditor(Editor::warpJoystick));
  EXPECT_TRUE(app.settingsFile()->modified());
  // Save writes to the opened file's own path, with no dialog, and clears the modified flag.
  window().findChild<QAction*>("actionSave")->trigger();
  EXPECT_FALSE(app.settingsFile()->modified());

  mapping_t reread;
  SettingsFile f(reread);
  std::string error;
  ASSERT_TRUE(f.loadFile(path, error)) << error;
  // The reread file equals the live mapping as a whole, not just the fields edited.
  EXPECT_TRUE(mappingEqual(reread, live()));
  EXPECT_EQ(reread.joy.axis[0].controller, 21);
  EXPECT_EQ(reread.joy.axis[1].minvalue, 10);
  EXPECT_TRUE(reread.joy.axis[1].inc);

  // a failed open keeps the mapping and says why
  std::ofstream(dir + "/bad.dm2") << "not a settings file";
  std::filesystem::remove(folders().uiLog());
  EXPECT_FALSE(window().openFile(dir + "/bad.dm2"));
  EXPECT_TRUE(mappingEqual(reread, live()));
  // `rfind` from 0 tests a prefix: the log begins with the error line, in which the newline of the
  // message is written as backslash-n.
  EXPECT_EQ(readFile(folders().uiLog()).rfind("Error\tCouldn't open file.\\nReason: ", 0), 0u);
}

// ---------------------------------------------------------------------------

TEST_F(Editors, MidiInfoStartsEmptyGrowsAndStartsAgainPastThirtyThousand) {
  MidiPort& port = *app.engine().midi;
  ASSERT_TRUE(port.isOpen());
  {
    // The engine is paused while the test thread sends on its port, and resumes when the guard
    // goes out of scope.
    PauseGuard pause(app.engine());
    port.setMonitor(true);
    // This note is logged while monitoring is briefly on, before the dialog exists, and must not
    // appear in the dialog.
    port.sendNoteOn(1, 1, 0);  // from before the window: not shown
    port.setMonitor(false);
  }
  MidiInfoDialog d(nullptr, port);
  // Constructing the dialog turns monitoring on.
  EXPECT_TRUE(port.monitorOn());
  d.poll();
  EXPECT_EQ(d.text()->toPlainText(), "");
  EXPECT_EQ(d.windowTitle(), "Korvex - MIDI Info");

  // a fast ring scratch: many controller messages between timer steps
  int longest = 0;
  bool restarted = false;
  // 200 steps of 40 messages each allow up to 8000 messages; the loop ends early once the text has
  // been restarted.
  for (int step = 0; step < 200 && !restarted; ++step) {
    {
      PauseGuard pause(app.engine());
      // The values wrap through 0 to 127 with `& 127`.
      for (int i = 0; i < 40; ++i) port.sendController(12, (step + i) & 127, 0);
    }
    d.poll();
    const int size = static_cast<int>(d.log().size());
    ASSERT_LE(size, MidiInfoDialog::kMaxText);
    // A log shorter than the longest seen so far means it was cleared and started again.
    if (size < longest) restarted = true;
    longest = std::max(longest, size);
  }
  EXPECT_TRUE(restarted);
  // The log got close to the limit before restarting, not cleared at some much smaller size.
  EXPECT_GT(longest, MidiInfoDialog::kMaxText - 2000);  // about 30,000 before it starts again
  // the view follows the end
  auto* bar = d.text()->verticalScrollBar();
  // After the last poll the scroll bar sits at its maximum, so the newest text is in view.
  EXPECT_EQ(bar->value(), bar->maximum());
  // Clear empties it
  for (QPushButton* b : d.findChildren<QPushButton*>())
    if (b->text() == "Clear") b->click();
  EXPECT_EQ(d.text()->toPlainText(), "");
  EXPECT_EQ(d.log(), "");
}

TEST_F(Editors, MidiInfoRunsItsTimerOnlyWhileOpen) {
  MidiPort& port = *app.engine().midi;
  bool seen = false;
  QString shown;
  // No `poll` is called here; only the dialog's own timer can bring the note into the text.
  whenShown<MidiInfoDialog>([&](MidiInfoDialog& d) {
    {
      PauseGuard pause(app.engine());
      port.sendNoteOn(60, 100, 0);
    }
    // the 100 ms timer brings it in by itself
    QTimer::singleShot(400, &d, [&] {
      shown = d.text()->toPlainText();
      d.accept();
    });
  }, &seen);
  window().findChild<QAction*>("actionMidiInfo")->trigger();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(shown.isEmpty());
  // Once the dialog is closed, monitoring is off again.
  EXPECT_FALSE(port.monitorOn());
}

// A controller from the centre keeps that mode through the parameter dialog, and the
// dialog can switch it on and off.
TEST(ParameterDialogTest, FromTheCentreSurvivesTheDialog) {
  parameter_t half;
  half.mode = parmode_t::half;
  half.controller = 1;
  {
    // A parameter in centre mode opens with both the controller choice and the centre box checked,
    // and OK keeps it as `half`.
    ParameterDialog d(nullptr, "joy Y", half, mapping_t{});
    ASSERT_TRUE(d.controllerButton()->isChecked());
    ASSERT_TRUE(d.centreBox()->isChecked());
    d.accept();
    EXPECT_EQ(d.parameter().mode, parmode_t::half);
  }
  {
    ParameterDialog d(nullptr, "joy Y", half, mapping_t{});
    // Unchecking the box turns `half` back into plain `ctrl`.
    d.centreBox()->setChecked(false);
    d.accept();
    EXPECT_EQ(d.parameter().mode, parmode_t::ctrl);
  }
  {
    // A default parameter opens with the centre box unchecked, and checking it gives `half`.
    ParameterDialog d(nullptr, "joy Y", parameter_t{}, mapping_t{});
    EXPECT_FALSE(d.centreBox()->isChecked());
    d.centreBox()->setChecked(true);
    d.accept();
    EXPECT_EQ(d.parameter().mode, parmode_t::half);
  }
}

// ---------------------------------------------------------------------------
// Names are bytes of Windows-1252

TEST(CodePage, EveryByteReadsAsItsCharacterAndBack) {
  struct Case {
    unsigned char byte;
    char16_t shown;
  } cases[] = {
      {'A', u'A'},     {0x80, u'\u20AC'}, {0x8A, u'\u0160'}, {0x92, u'\u2019'}, {0x99, u'\u2122'},
      {0x9F, u'\u0178'}, {0x81, u'\u0081'}, {0x9D, u'\u009D'}, {0xA0, u'\u00A0'}, {0xB2, u'\u00B2'},
      {0xE9, u'\u00E9'}, {0xFF, u'\u00FF'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.byte));
    const QString text = fromCp1252(std::string(1, char(c.byte)));
    ASSERT_EQ(text.size(), 1);
    EXPECT_EQ(text[0].unicode(), c.shown);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  std::string back;
  // All 256 bytes, converted to text and back in one string, must give the same bytes in the same
  // order.
  ASSERT_TRUE(toCp1252(fromCp1252(all), back));
  EXPECT_TRUE(back == all) << "every byte comes back as it was";
  // Characters outside the code page are refused by both `toCp1252` and `fitsCp1252`.
  for (const QString& foreign : {QString::fromUtf8("\u0416"), QString::fromUtf8("\u20AD"), QString(QChar(0xFFFD))}) {
    EXPECT_FALSE(toCp1252(foreign, back)) << foreign.toStdString();
    EXPECT_FALSE(fitsCp1252(foreign));
  }
}

namespace {

// Names as a file from Windows holds them: bytes of its code page, some of 16 bytes.
struct NameCase {
  std::string bytes;
  QString shown;
};
// Builds the list anew on each call; each name is given both as raw file bytes and as the text the
// dialogs must show for them.
std::vector<NameCase> codePageNames() {
  return {
      {"joy\xE9X", QString::fromUtf8("joy\u00E9X")},
      {"\x80 bank \x9F", QString::fromUtf8("\u20AC bank \u0178")},
      {"odd\x81\x8D", QString("odd") + QChar(0x81) + QChar(0x8D)},
      {std::string(16, '\xE9'), QString(16, QChar(0xE9))},
  };
}

}  // namespace

// Closing the event dialog with OK and nothing changed gives back exactly the bytes
// that were there: the multi-event's name, its entries' names, and the names a
// redefinition points at (which Link would otherwise clear).
TEST_F(Editors, TheEventDialogShowsNamesInTheCodePageAndKeepsTheirBytes) {
  for (const NameCase& c : codePageNames()) {
    SCOPED_TRACE(c.bytes);
    mapping_t m = live();
    button_t& target = m.tracks.track[0];
    // Sets the multi-event's name and the name of its entry 1 on a copy of the live track button,
    // so the live mapping itself is not changed.
    setName(target.multiname, c.bytes);
    setName(target.multi[1].name, c.bytes);

    EventDialog multi(nullptr, "B Button", target, m);
    EXPECT_EQ(multi.multiNameField()->text(), c.shown);
    // Grid row 1 is the entry whose name was set.
    EXPECT_EQ(multi.grid()->item(1, 0)->text(), c.shown);
    multi.accept();
    ASSERT_EQ(multi.result(), QDialog::Accepted);
    // OK with nothing edited must give back the exact bytes, not bytes re-encoded from the shown
    // text.
    EXPECT_EQ(std::string(multi.event().multiname), c.bytes);
    EXPECT_EQ(std::string(multi.event().multi[1].name), c.bytes);

    button_t redefine;
    redefine.mode = evmode_t::event;
    setName(redefine.eventname, c.bytes);
    setName(redefine.eventtarget, c.bytes);
    EventDialog single(nullptr, "B Button", redefine, m);
    // The boxes show the names in quotes.
    EXPECT_EQ(single.multiNameBox()->currentText(), "'" + c.shown + "'");
    EXPECT_EQ(single.entryBox()->currentText(), "'" + c.shown + "'");
    single.accept();
    EXPECT_EQ(std::string(single.event().eventname), c.bytes);
    EXPECT_EQ(std::string(single.event().eventtarget), c.bytes);
    // The summary is built from the raw bytes, so it is compared with byte strings.
    EXPECT_EQ(eventSummary(single.event()), "set event '" + c.bytes + "' to '" + c.bytes + "'");
  }
}

TEST_F(Editors, TheParameterDialogAndTheChannelGridKeepTheBytesOfNames) {
  SKIP_WHERE_QT_PAINTS_ON_ITS_POOL();
  for (const NameCase& c : codePageNames()) {
    SCOPED_TRACE(c.bytes);
    mapping_t m = live();
    parameter_t axis = m.joy.axis[0];
    setName(axis.multiname, c.bytes);
    // Grid row 2 matches `multi[2]`, the entry whose name was set.
    setName(axis.multi[2].name, c.bytes);
    ParameterDialog d(nullptr, "X Axis", axis, m);
    EXPECT_EQ(d.multiNameField()->text(), c.shown);
    EXPECT_EQ(d.grid()->item(2, 0)->text(), c.shown);
    d.accept();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(std::string(d.parameter().multiname), c.bytes);
    EXPECT_EQ(std::string(d.parameter().multi[2].name), c.bytes);
  }
  // A virtual channel's name of 15 bytes of the code page is shown whole and typed back.
  mapping_t m = live();
  // The 15 bytes reach the editor through the live mapping, which `applyMapping` sets.
  setName(m.vchannel.ch[0].name, std::string(15, '\xFC'));
  app.applyMapping(m);
  whenShown<VirtualChannelsEditor>([&](VirtualChannelsEditor& d) {
    EXPECT_EQ(d.grid()->item(0, 1)->text(), QString(15, QChar(0xFC)));
    // A name typed with characters of the code page is stored as its bytes: 'é' as 0xE9 and '€' as
    // 0x80.
    d.grid()->item(0, 1)->setText(QString::fromUtf8("caf\u00E9 \u20AC"));
    QCoreApplication::processEvents();
    EXPECT_EQ(std::string(live().vchannel.ch[0].name), "caf\xE9 \x80");
    d.accept();
  });
  EXPECT_TRUE(window().openEditor(Editor::virtualChannels));
}

// A name typed with a character the files cannot hold is refused with a message.
TEST_F(Editors, ANameTheCodePageCannotHoldKeepsTheDialogOpen) {
  mapping_t m = live();
  EventDialog d(nullptr, "B Button", m.tracks.track[0], m);
  // The first character of this name has no byte in the code page, so OK is refused.
  d.multiNameField()->setText(QString::fromUtf8("\u0416ump"));
  d.accept();
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_NE(readFile(folders().uiLog()).find("Windows-1252"), std::string::npos) << readFile(folders().uiLog());
  // Every character of this name exists in the code page; 'ü' is stored as the byte 0xFC.
  d.multiNameField()->setText(QString::fromUtf8("j\u00FCmp"));
  d.accept();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(std::string(d.event().multiname), "j\xFCmp");
}

// ---------------------------------------------------------------------------
// Lists no longer than a file can hold

// The multi lists take no more entries than a settings file can count (127): the 128th
// is refused with a message.
TEST_F(Editors, TheMultiListsRefuseAnEntryBeyondWhatAFileHolds) {
  mapping_t m = live();
  button_t full = m.tracks.track[0];
  // Fills the list to the limit with copies of entry 0, so row `kMaxFileListItems` of the grid is
  // the empty row.
  full.multi.resize(kMaxFileListItems, full.multi[0]);
  EventDialog events(nullptr, "B Button", full, m);
  // Naming the empty row would add entry 128; it is refused and the list keeps its size.
  events.grid()->item(static_cast<int>(kMaxFileListItems), 0)->setText("one more");
  QCoreApplication::processEvents();
  EXPECT_EQ(events.event().multi.size(), kMaxFileListItems);
  EXPECT_NE(readFile(folders().uiLog()).find("at most 127"), std::string::npos) << readFile(folders().uiLog());

  // The log is cleared, so the second message must come from the parameter dialog.
  std::filesystem::remove(folders().uiLog());
  parameter_t axis = m.joy.axis[0];
  axis.multi.resize(kMaxFileListItems, axis.multi[0]);
  ParameterDialog params(nullptr, "X Axis", axis, m);
  params.grid()->item(static_cast<int>(kMaxFileListItems), 0)->setText("one more");
  QCoreApplication::processEvents();
  EXPECT_EQ(params.parameter().multi.size(), kMaxFileListItems);
  EXPECT_NE(readFile(folders().uiLog()).find("at most 127"), std::string::npos) << readFile(folders().uiLog());
}

// The MIDI input editor takes no more mappings than a file holds: "new" at 127 says so
// and opens nothing.
TEST_F(Editors, TheMidiInputEditorRefusesAMappingBeyondWhatAFileHolds) {
  SKIP_WHERE_QT_PAINTS_ON_ITS_POOL();
  mapping_t m = live();
  // Starts with one mapping below the limit, so the first "New" is allowed and the second is not.
  m.midiin.map.assign(kMaxFileListItems - 1, midiinmapping_t{});
  app.applyMapping(m);
  bool defined = false;
  whenShown<MidiInputEditor>([&](MidiInputEditor& d) {
    whenShown<DefineMappingDialog>([](DefineMappingDialog& def) { def.accept(); }, &defined);
    // Adds mapping 127, which reaches the limit.
    d.newButton()->click();  // the 127th
    EXPECT_TRUE(defined);
    EXPECT_EQ(live().midiin.map.size(), kMaxFileListItems);
    defined = false;
    // Given the editor as owner, this look ends when the editor goes away, since no dialog is
    // expected to show.
    whenShown<DefineMappingDialog>([](DefineMappingDialog& def) { def.accept(); }, &defined, &d);
    d.newButton()->click();  // one too many
    // At the limit, "New" opens no dialog, so `defined` stays false.
    EXPECT_FALSE(defined);
    d.accept();
  });
  EXPECT_TRUE(window().openEditor(Editor::midiInput));
  EXPECT_EQ(live().midiin.map.size(), kMaxFileListItems);
  // The refusal was logged with its message while the editor stayed open.
  EXPECT_NE(readFile(folders().uiLog()).find("at most 127 MIDI input mappings"), std::string::npos)
      << readFile(folders().uiLog());
}
