// The committed pictures are exactly what the generator makes from the packaged fonts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A missing or unreadable file yields an empty string, which the test checks for.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetGenerator, RemakesTheCommittedPicturesByteForByte) {
    // The folder name includes the process id, so parallel runs do not share a folder. It is
    // removed before and after the run.
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("vantor_assets_" + std::to_string(::getpid()));
    std::filesystem::remove_all(out);
    // The folder path is single-quoted for the shell, and the generator's normal output is
    // discarded.
    const std::string command = std::string(ASSETGEN) + " '" + out.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* name : {"data/font_terminal_8.gif", "data/font_myriad_36.gif", "help.gif", "vantor.gif"}) {
        const std::string made = readFile(out / name);
        EXPECT_FALSE(made.empty()) << name;
        // Whole files are compared as strings, so any byte difference fails.
        EXPECT_TRUE(made == readFile(std::filesystem::path(ASSETS_DIR) / name)) << name << " differs";
    }
    std::filesystem::remove_all(out);
}

TEST(AssetGenerator, AnswersHelpAndRefusesAMissingFolder) {
    EXPECT_EQ(std::system((std::string(ASSETGEN) + " --help > /dev/null").c_str()), 0);
    // Called without a folder argument, the generator must exit with a nonzero status.
    EXPECT_NE(std::system((std::string(ASSETGEN) + " 2> /dev/null").c_str()), 0);
}

}  // namespace
