// The configuration dialog's window (libtandixnt_dialog.so) on Qt's offscreen
// platform: its controls show the dialog's values, and clicks reach the rules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <functional>
#include <memory>

#include "cable/config.h"
#include "cable/settings.h"
#include "cable/tests/peer.h"

namespace cabletest {
namespace {

using namespace tandix;

// For each test, loads the dialog library and creates a QApplication only if the process has none
// yet, since Qt permits just one. Each test also gets a fresh shared block with every setting at
// -1, marked enabled.
class CableWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // QApplication keeps using argc and argv for its whole life, so they have static storage.
    static int argc = 1;
    static char name[] = "cable_window_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    lib_ = dlopen(CABLE_DIALOG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib_) << dlerror();
    run_ = reinterpret_cast<RunDialogFunction>(dlsym(lib_, kDialogEntry));
    ASSERT_NE(nullptr, run_);
    // Boxes recorded by earlier tests are cleared, so each test counts only its own.
    g_boxes.clear();
    b_ = std::make_unique<SharedBlock>();
    for (auto& s : b_->settings) s = -1;
    b_->enabled = 1;
  }

  // Runs the window; `act` is called once it is up, with the window.
  long runWith(ConfigureDialog& dialog, std::function<void(QWidget*)> act) {
    // A zero-delay timer fires only once an event loop runs, so act runs inside run_ after the
    // window is shown. The by-reference captures rely on this happening before runWith returns.
    QTimer::singleShot(0, [&] {
      // The active modal widget is preferred; otherwise the last visible top-level widget is used.
      QWidget* window = QApplication::activeModalWidget();
      if (!window) {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible()) window = w;
      }
      // A failed assertion here returns from the lambda only: act is skipped, but run_ carries on.
      ASSERT_NE(nullptr, window);
      act(window);
    });
    const DialogBridge bridge = bridgeTo(dialog);
    return run_(&bridge);
  }

  template <typename T>
  static T* control(QWidget* window, int id) {
    // Controls are found by an object name equal to their numeric ID.
    return window->findChild<T*>(QString::number(id));
  }

  RigEnv env;
  std::unique_ptr<QApplication> app_;
  void* lib_ = nullptr;
  RunDialogFunction run_ = nullptr;
  std::unique_ptr<SharedBlock> b_;
};

TEST_F(CableWindow, ShowsTheValuesAndSavesWhatIsTyped) {
  env.setSetting("FeedBackDetect", 1);
  ConfigureDialog dialog(*b_, recordBox);
  dialog.open();
  long result = runWith(dialog, [](QWidget* w) {
    EXPECT_EQ("Configure", w->windowTitle().toStdString());
    EXPECT_EQ("8", control<QLineEdit>(w, kIdPorts)->text().toStdString());
    EXPECT_TRUE(control<QLineEdit>(w, kIdPorts)->isReadOnly());
    EXPECT_TRUE(control<QRadioButton>(w, kIdModeCtrl)->isChecked());
    EXPECT_TRUE(control<QLineEdit>(w, kIdCtrlId)->isEnabled());
    control<QLineEdit>(w, kIdCtrlId)->setText("200");
    control<QPushButton>(w, kIdOk)->click();  // refused: the window stays
    control<QRadioButton>(w, kIdModeRate)->click();
    control<QPushButton>(w, kIdOk)->click();  // rate mode: 200 becomes 103, saved
  });
  // OK ends the run with 1.
  EXPECT_EQ(1, result);
  ASSERT_EQ(1u, g_boxes.size());
  // The one box comes from the first OK, which was refused while controller mode was on.
  EXPECT_EQ("Tandix NT|Value too large, controller ID must be between 0 and 127", g_boxes[0]);
  int values[kSettingCount];
  loadSettings(values);
  // Choosing rate mode is saved as 2.
  EXPECT_EQ(2, values[kFeedBackDetect]);
  EXPECT_EQ(103, values[kFeedBackID]);
}

TEST_F(CableWindow, HelpThenCancelChangesNothing) {
  env.setSetting("FeedBackDetect", 0);
  ConfigureDialog dialog(*b_, recordBox);
  dialog.open();
  long result = runWith(dialog, [](QWidget* w) {
    EXPECT_FALSE(control<QLineEdit>(w, kIdCtrlId)->isEnabled());
    EXPECT_TRUE(control<QRadioButton>(w, kIdModeNone)->isChecked());
    control<QPushButton>(w, kIdHelp)->click();
    control<QRadioButton>(w, kIdModeBoth)->click();
    control<QPushButton>(w, kIdCancel)->click();
  });
  // Cancel ends the run with 0.
  EXPECT_EQ(0, result);
  ASSERT_EQ(1u, g_boxes.size());
  // Help shows one box, and only its start is checked.
  EXPECT_EQ(0u, g_boxes[0].find("Tandix NT|Enter the number of ports"));
  int values[kSettingCount];
  loadSettings(values);
  // Clicking the Both mode before Cancel leaves the stored 0 untouched.
  EXPECT_EQ(0, values[kFeedBackDetect]);
}

}  // namespace
}  // namespace cabletest
