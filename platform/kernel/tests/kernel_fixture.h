// Each test gets its own runtime folder, so tests run side by side and never meet
// the user's own objects; and helpers to run code in a real child process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/kernel/kernel.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kerneltest.XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        dir_ = tmpl;
        ::setenv("RIG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("RIG_RUNTIME_DIR");
        std::filesystem::remove_all(dir_);
    }

    // Runs body in a child process; its result is the child's exit status. The child
    // starts with no handles, as any new process would, and opens objects by name.
    static pid_t spawn(const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        return pid;
    }
    // The exit status, or 128 + the signal that ended the child.
    static int waitExit(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static void killAndReap(pid_t pid) {
        ::kill(pid, SIGKILL);
        EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
    }

    std::string dir_;
};
