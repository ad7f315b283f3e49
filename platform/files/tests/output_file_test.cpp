// Output files: what happens to whatever stands at the output path.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files/output_file.h"
#include "platform/files/input_file.h"
#include "platform/files/testing/filesizelimit.h"

namespace fs = std::filesystem;

// A stop signal at the worst moment: the making of the temporary file is passed on to
// the C library, and when g_signalOnCreate is set the process sends itself that signal
// the instant the file exists, before the writer has gone on to anything else.
namespace {
// Set only in forked children, so the test process itself never signals itself.
volatile sig_atomic_t g_signalOnCreate = 0;
}  // namespace

// OutputFile::open calls this mkostemp defined in the test program. It forwards to the next
// definition in link order, found once through dlsym with RTLD_NEXT, then sends the flagged signal
// to this process.
extern "C" int mkostemp(char* pattern, int flags) {
  using Real = int (*)(char*, int);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkostemp"));
  const int fd = real(pattern, flags);
  // With removeOnStopSignal on, open has the stop signals blocked here, so the signal stays
  // pending until open restores the mask after arming the handlers.
  if (fd >= 0 && g_signalOnCreate) ::kill(::getpid(), g_signalOnCreate);
  return fd;
}

namespace {

// Each test works in its own mkdtemp folder under /tmp, removed afterwards with all it holds.
class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/output_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char* name) const { return (dir / name).string(); }
  // Reads the whole file; for a FIFO it returns only once the writer has closed its end.
  static std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // A single write: a short write counts as failure.
  static bool writeAll(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Names in the folder other than those given: left-over temporary files.
  std::vector<std::string> others(std::initializer_list<std::string> known) const {
    std::vector<std::string> rest;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) rest.push_back(name);
    }
    return rest;
  }

  fs::path dir;
};

TEST_F(OutputFileTest, RegularFilesAndNewNamesAreReplacedWhole) {
  std::ofstream(path("old.txt")) << "old";
  ::chmod(path("old.txt").c_str(), 0640);
  // The same steps for a file that exists with mode 0640 and for a name that does not exist yet.
  for (const char* name : {"old.txt", "new.txt"}) {
    SCOPED_TRACE(name);
    const bool existed = fs::exists(path(name));
    rig::files::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(path(name), &error)) << error;
    EXPECT_NE(out.writtenPath(), path(name)) << "written beside, not in place";
    ASSERT_TRUE(writeAll(out.fd(), "fresh"));
    if (existed)
      EXPECT_EQ(slurp(path(name)), "old") << "untouched until the end";
    else
      EXPECT_FALSE(fs::exists(path(name))) << "no file under the name until the end";
    ASSERT_TRUE(out.commit(&error)) << error;
    EXPECT_EQ(slurp(path(name)), "fresh");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path("old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's permissions are kept";
  ASSERT_EQ(::stat(path("new.txt").c_str(), &st), 0);
  // The umask is read by setting it, then put back at once; a new file should get 0666 less it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  // Neither commit leaves a temporary file.
  EXPECT_EQ(others({"old.txt", "new.txt"}), std::vector<std::string>{});
}

TEST_F(OutputFileTest, AnUnfinishedResultLeavesTheOldFileAndNoTemporary) {
  std::ofstream(path("keep.txt")) << "keep";
  {
    rig::files::OutputFile out;
    ASSERT_TRUE(out.open(path("keep.txt"), nullptr));
    ASSERT_TRUE(writeAll(out.fd(), "half"));
  }
  // The OutputFile went out of scope without commit, so its destructor removed the temporary file
  // and the old contents stay.
  EXPECT_EQ(slurp(path("keep.txt")), "keep");
  EXPECT_EQ(others({"keep.txt"}), std::vector<std::string>{});
}

TEST_F(OutputFileTest, ALinkStaysALinkAndItsFileIsReplaced) {
  std::ofstream(path("real.txt")) << "old";
  fs::create_symlink("real.txt", dir / "link.txt");
  rig::files::OutputFile out;
  std::string error;
  ASSERT_TRUE(out.open(path("link.txt"), &error)) << error;
  ASSERT_TRUE(writeAll(out.fd(), "new"));
  ASSERT_TRUE(out.commit(&error)) << error;
  // The rename went to the link's resolved target, so the link is not replaced by a plain file.
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(path("real.txt")), "new");
}

TEST_F(OutputFileTest, FoldersAndLinksToNothingAreRefused) {
  fs::create_directory(dir / "folder");
  fs::create_symlink("missing.txt", dir / "dangling.txt");
  struct Case {
    std::string path;
    const char* says;
  } cases[] = {
      {path("folder"), "is a folder"},
      {path("dangling.txt"), "is a symbolic link to nothing"},
      {path("no/such/folder/out.txt"), "cannot write beside"},
  };
  // The dangling link fails at realpath; the missing folder passes stat with ENOENT and fails only
  // when mkostemp cannot make the temporary file.
  for (const Case& c : cases) {
    rig::files::OutputFile out;
    std::string error;
    EXPECT_FALSE(out.open(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // Refusing the dangling link did not create the file it points to.
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));
}

// A pipe and a device node are written into, never replaced by a plain file.
TEST_F(OutputFileTest, PipesAndDevicesAreWrittenDirectly) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing without O_NONBLOCK waits for a reader, so the reader runs on its
  // own thread before open.
  std::thread reader([&] { received = slurp(path("pipe")); });
  {
    rig::files::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(path("pipe"), &error)) << error;
    // Non-regular targets are written directly, so the written path is the FIFO itself.
    EXPECT_EQ(out.writtenPath(), path("pipe"));
    ASSERT_TRUE(writeAll(out.fd(), "through"));
    // Commit on a direct write only closes the descriptor, which ends the reader's slurp.
    ASSERT_TRUE(out.commit(&error)) << error;
  }
  reader.join();
  EXPECT_EQ(received, "through");
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));

  // A null device of our own (making one needs the right to; root usually has it).
  if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    rig::files::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(path("null"), &error)) << error;
    ASSERT_TRUE(writeAll(out.fd(), "gone"));
    ASSERT_TRUE(out.commit(&error)) << error;
    EXPECT_TRUE(fs::is_character_file(dir / "null"));
  }
  // Both names are listed even when mknod failed; others only reports extra names.
  EXPECT_EQ(others({"pipe", "null"}), std::vector<std::string>{});
}

// A run stopped by a signal while it writes leaves no temporary file behind.
TEST_F(OutputFileTest, StopSignalsRemoveTheTemporaryFile) {
  std::ofstream(path("out.txt")) << "old";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The child writes one byte here once the temporary file is open and written to, so the parent
    // signals only after that point.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      rig::files::OutputFile out;
      // Exit code 3 marks a failed open, which the signal check below then reports.
      if (!out.open(path("out.txt"), nullptr)) _exit(3);
      (void)!::write(out.fd(), "partial", 7);
      (void)!::write(ready[1], "r", 1);
      // Waits for the signal; only the stop-signal handler ends the child.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // While the child waits, the folder holds out.txt and exactly one temporary file.
    ASSERT_EQ(others({"out.txt"}).size(), 1u) << "the temporary file while writing";
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The handler unlinks the temporary file, restores the default action and raises the signal
    // again, so the exit status names that signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "ends as the signal would";
    EXPECT_EQ(others({"out.txt"}), std::vector<std::string>{});
    EXPECT_EQ(slurp(path("out.txt")), "old");
  }
}

// A stop signal that arrives the moment the temporary file is made, before the
// writer has noted its name, still removes it.
TEST_F(OutputFileTest, AStopSignalAsTheTemporaryFileIsMadeRemovesIt) {
  std::ofstream(path("out.txt")) << "old";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only this child signals itself, from the mkostemp above, the moment the temporary file
      // exists.
      g_signalOnCreate = sig;
      rig::files::OutputFile out;
      // The result is ignored. The child should die inside open, when open unblocks the pending
      // signal after noting the name and installing the handlers.
      out.open(path("out.txt"), nullptr);
      _exit(3);  // the signal did not end it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "ends as the signal would";
    EXPECT_EQ(others({"out.txt"}), std::vector<std::string>{});
    EXPECT_EQ(slurp(path("out.txt")), "old");
  }
}

TEST_F(OutputFileTest, InputChecksSayWhatIsWrong) {
  std::ofstream(path("in.txt")) << "data";
  fs::create_directory(dir / "folder");
  std::string error;
  EXPECT_TRUE(rig::files::checkInputFile(path("in.txt"), &error)) << error;
  EXPECT_FALSE(rig::files::checkInputFile(path("folder"), &error));
  // The folder and missing-file messages are compared whole, errno text included.
  EXPECT_EQ(error, path("folder") + " is a folder, not a file");
  EXPECT_FALSE(rig::files::checkInputFile(path("none.txt"), &error));
  EXPECT_EQ(error, "cannot open " + path("none.txt") + ": No such file or directory");
  if (::geteuid() != 0) {  // root reads every file, whatever its permissions say
    ::chmod(path("in.txt").c_str(), 0);
    // With mode 0, stat still succeeds, so the failure comes from open and says "cannot read".
    EXPECT_FALSE(rig::files::checkInputFile(path("in.txt"), &error));
    EXPECT_EQ(error, "cannot read " + path("in.txt") + ": Permission denied");
    ::chmod(path("in.txt").c_str(), 0600);
  }
  fs::create_symlink("in.txt", dir / "same.txt");
  // Both stat calls follow the link to one device and inode.
  EXPECT_TRUE(rig::files::sameFile(path("in.txt"), path("same.txt")));
  // A path that does not exist is never the same file.
  EXPECT_FALSE(rig::files::sameFile(path("in.txt"), path("none.txt")));
}

}  // namespace

// A program's own file: replaced whole, or not at all.
TEST_F(OutputFileTest, ReplaceFileKeepsTheOldFileWhenTheDiskFillsHalfway) {
  // 41701 bytes against a 20480-byte size limit: writing the new contents into the temporary file
  // fails partway.
  const std::string old(41701, 'o');
  std::ofstream(path("set.dm2")) << old;
  ::chmod(path("set.dm2").c_str(), 0640);
  std::string error;
  {
    // The limit lasts only for this block, so the later replaceFile writes freely.
    FileSizeLimit full(20480);
    EXPECT_FALSE(rig::files::replaceFile(path("set.dm2"), std::string(41701, 'n'), &error));
  }
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(slurp(path("set.dm2")), old) << "the old file stays whole";
  // replaceFile returned before commit, so the destructor of its OutputFile removed the
  // half-written temporary file.
  EXPECT_EQ(others({"set.dm2"}), std::vector<std::string>{}) << "no temporary file is left";
  ASSERT_TRUE(rig::files::replaceFile(path("set.dm2"), "new", &error)) << error;
  EXPECT_EQ(slurp(path("set.dm2")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path("set.dm2").c_str(), &st), 0);
  // The successful replacement kept the 0640 of the file it replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(OutputFileTest, ReplaceFileFollowsLinksAndRefusesWhatIsNotARegularFile) {
  std::ofstream(path("real.txt")) << "old";
  fs::create_symlink("real.txt", dir / "link.txt");
  std::string error;
  ASSERT_TRUE(rig::files::replaceFile(path("link.txt"), "new", &error)) << error;
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(path("real.txt")), "new");

  // With writeIntoNonRegular off, the non-regular check comes before the folder check, so a folder
  // also gets "it is not a regular file".
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path;
    const char* says;
  } cases[] = {
      {path("pipe"), "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
      {path("folder"), "it is not a regular file"},
      {"", "no file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    error.clear();
    EXPECT_FALSE(rig::files::replaceFile(c.path, "x", &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // No temporary file is left by the successful call or by the refused ones.
  EXPECT_EQ(others({"real.txt", "link.txt", "pipe", "folder"}), std::vector<std::string>{});
}

// A program with signal handlers of its own keeps them while it writes a file and after.
TEST_F(OutputFileTest, WithoutStopSignalCleanupTheProgramsHandlersStay) {
  // Installs a SIGHUP handler of the test's own and keeps the previous action to restore at the
  // end.
  struct sigaction mine {}, before {};
  mine.sa_handler = [](int) {};
  sigemptyset(&mine.sa_mask);
  sigaction(SIGHUP, &mine, &before);
  // With cleanup off, open leaves the handler alone; with it on, open installs its own until
  // commit.
  for (bool cleanup : {false, true}) {
    SCOPED_TRACE(cleanup);
    rig::files::OutputFile out;
    rig::files::OutputFile::Options options;
    options.removeOnStopSignal = cleanup;
    ASSERT_TRUE(out.open(path("f.txt"), nullptr, options));
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler == mine.sa_handler, !cleanup);
    ASSERT_TRUE(out.commit(nullptr));
    sigaction(SIGHUP, nullptr, &now);
    // Commit puts back the action saved when the handlers were armed.
    EXPECT_EQ(now.sa_handler, mine.sa_handler) << "put back at commit";
  }
  sigaction(SIGHUP, &before, nullptr);
}
