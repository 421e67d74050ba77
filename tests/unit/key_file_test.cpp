/*
 * Checks how the bytes of a key file become a key. One test gives strings straight to
 * without_line_end; the others pass read_key_file the path that the fixture's write returns, or
 * paths of things that are no ordinary key file. The result is either a key with a flag for files
 * open to others, or an error text, which is compared whole. The fixture's files share one path in
 * a temporary directory, so a case is read before the next one is written.
 */
#include "client/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

TEST(KeyFileTest, OneTrailingLineEndIsNotPartOfTheKey) {
    struct Case {
        std::string text;
        std::string key;
    };
    // The last case gives its lengths because a string built from the bare literal would end at
    // the zero byte.
    const Case cases[] = {
        {"secret", "secret"},
        {"secret\n", "secret"},                              // echo secret > file
        {"secret\r\n", "secret"},                            // a file written on Windows
        {"secret\n\n", "secret\n"},                          // only one line end goes
        {"secret\r\n\r\n", "secret\r\n"},                    // likewise
        {"secret\r", "secret\r"},                            // a lone CR is no line end
        {"secret\n\r", "secret\n\r"},                        // nor is LF CR
        {" secret \t\n", " secret \t"},                      // no other trimming
        {"two\nlines\n", "two\nlines"},                      // inner line ends stay
        {"\n", ""},                                          // nothing left
        {std::string("a\0b\n", 4), std::string("a\0b", 3)},  // any bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(without_line_end(c.text), c.key) << ::testing::PrintToString(c.text);
    }
}

class KeyFileReadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the real name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/halvoran-key-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& content, mode_t mode) {
        const std::string path = dir_ + "/key";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        // The mode given to open is cut by the umask and applies to new files alone. Setting it
        // last, on the open descriptor, gives exactly the asked mode and still lets a 0400 file be
        // filled.
        fchmod(fd, mode);
        close(fd);
        return path;
    }

    std::string dir_;
};

TEST_F(KeyFileReadTest, ReadsTheKeyAndJudgesWhoElseCanReadIt) {
    struct Case {
        mode_t mode;
        bool exposed;
    };
    // The read bits of group and others decide: 0620 lets the group write but not read, so it does
    // not count as exposed, while 0640 and 0604 do.
    for (const Case c : {Case{0600, false}, Case{0400, false}, Case{0620, false}, Case{0640, true},
                         Case{0604, true}, Case{0644, true}}) {
        const auto key = read_key_file(write("hunter2\r\n", c.mode));
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key->key, "hunter2");
        EXPECT_EQ(key->readable_by_others, c.exposed) << std::oct << c.mode;
    }
}

TEST_F(KeyFileReadTest, ErrorsNameTheFileButNeverItsContent) {
    const auto missing = read_key_file(dir_ + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "cannot open key file " + dir_ + "/none: No such file or directory (os error 2)");

    // All three are empty once one line end is gone. without_line_end accepts that, but
    // read_key_file must refuse it.
    for (const char* content : {"", "\n", "\r\n"}) {
        const auto empty = read_key_file(write(content, 0600));
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error(), "key file " + dir_ + "/key holds no key");
    }

    // A key of --genkey is 44 bytes; a file of more than 4 KiB is no key file, and one without
    // end must not fill the memory.
    const std::string too_large =
        " is larger than 4 KiB, too large for a key file (a key of "
        "halvoran-knock --genkey has 44 bytes)";
    // One byte above the limit. The line end counts too: the largest file accepted below is 4095
    // bytes and a line feed, 4096 in all.
    const auto large = read_key_file(write(std::string(4097, 'k'), 0600));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "key file " + dir_ + "/key" + too_large);
    const auto endless = read_key_file("/dev/zero");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), "key file /dev/zero" + too_large);
    const auto largest = read_key_file(write(std::string(4095, 'k') + "\n", 0600));
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->key, std::string(4095, 'k'));

    // Linux opens a directory for reading and fails at the read, hence "cannot read" and not
    // "cannot open".
    const auto directory = read_key_file(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "cannot read key file " + dir_ + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace halvoran::knock
