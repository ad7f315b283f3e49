/*
 * Checks pickDirectory's three outcomes, driven by VANTOR_FOLDER_ANSWER. The answer "cancel"
 * returns false and keeps the path, any other answer returns true and becomes the path, and with
 * the variable unset and no display it cancels and says so on stderr.
 */
#include "looper/engine/vtfolderdialog.h"

#include <gtest/gtest.h>

#include "looper/engine/tests/rigfolder.h"

namespace {

using FolderDialog = RigFolder;

TEST_F(FolderDialog, ScriptedAnswersAndHeadlessCancel) {
  struct Case { const char* answer; bool chosen; std::string path; };
  for (const Case& c : {Case{"cancel", false, "old"}, Case{"/music/deck a", true, "/music/deck a"},
                        Case{nullptr, false, "old"}}) {
    if (c.answer)
      ::setenv("VANTOR_FOLDER_ANSWER", c.answer, 1);
    else
      ::unsetenv("VANTOR_FOLDER_ANSWER");
    // The path starts as "old", so a cancel shows up as that value kept.
    std::string path = "old";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pickDirectory(path), c.chosen) << (c.answer ? c.answer : "headless");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(path, c.path);
    if (!c.answer) {
      EXPECT_EQ(err, "[Pick a Directory] no display: cancelled\n");
    }
  }
  ::unsetenv("VANTOR_FOLDER_ANSWER");
}

}  // namespace
