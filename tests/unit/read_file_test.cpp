// The bounded whole-file read that the configuration, the key file and the slot memory share.
#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.h"

namespace halvoran {
namespace {

// Gives each test a temporary directory of its own and removes it with its contents afterwards, so
// no test sees another's file.
class ReadFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/halvoran-read-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Fd open_with(const std::string& content) {
        const std::string path = dir_ + "/file";
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the next line opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }

    std::string dir_;
};

TEST_F(ReadFileTest, TheWholeTextUpToTheLimit) {
    // The last size equals the limit passed below, so a text of exactly the limit must still be
    // read.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                                   std::size_t{4097}, std::size_t{100'000}}) {
        const std::string content(size, 'x');
        const Fd file = open_with(content);
        const auto text = read_file(file.get(), 100'000);
        ASSERT_TRUE(text) << size;
        EXPECT_EQ(*text, content) << size;
    }
}

TEST_F(ReadFileTest, MoreThanTheLimitIsRefused) {
    const Fd file = open_with(std::string(4097, 'x'));
    const auto text = read_file(file.get(), 4096);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ReadFileError::Kind::too_large);

    // A file without end stops at the limit too.
    const Fd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    const auto endless = read_file(zero.get(), 4096);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind, ReadFileError::Kind::too_large);
}

TEST_F(ReadFileTest, AFailedReadGivesItsErrorNumber) {
    // A directory can be opened read-only, but read() on it fails with EISDIR, so the error comes
    // from the read and not from the open.
    const Fd folder(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto text = read_file(folder.get(), 4096);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ReadFileError::Kind::failed);
    EXPECT_EQ(text.error().code, EISDIR);
}

}  // namespace
}  // namespace halvoran
