// The used numbers kept across a restart, and what a file that the daemon cannot trust reads as.
#include "daemon/main/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace halvoran {

// So that a failed comparison shows it.
void PrintTo(const Number& number, std::ostream* out) {
    *out << number.port << " . " << number.seq << " timeout " << number.timeout << "s";
}

namespace {

namespace fs = std::filesystem;
using End = PreviousRun::End;
using ::testing::IsEmpty;

constexpr std::uint64_t now = 1'700'000'000;

class StateFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
        std::string pattern = (fs::temp_directory_path() / "state_file_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        auto opened = StateFile::open(folder_.c_str());
        ASSERT_TRUE(opened) << opened.error().text();
        file_.emplace(std::move(*opened));
    }
    void TearDown() override {
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    const StateFile& file() const { return *file_; }

    void write(const std::string& text, fs::perms mode = fs::perms(0600)) const {
        std::ofstream(file().path()) << text;
        fs::permissions(file().path(), mode);
    }

    std::string folder_;
    std::optional<StateFile> file_;
};

TEST_F(StateFileTest, TheFileIsNamedAfterTheNetworkNamespace) {
    struct stat netns = {};
    ASSERT_EQ(stat("/proc/self/ns/net", &netns), 0);
    EXPECT_EQ(file().path(), fmt::format("{}/net-{}.state", folder_, netns.st_ino));
    // Only the first of systemd's folders is the daemon's.
    const auto first = StateFile::open((folder_ + ":/nonexistent").c_str());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->path(), file().path());
}

TEST_F(StateFileTest, NoFileIsTheFirstRun) {
    const PreviousRun run = file().previous(now);
    EXPECT_EQ(run.end, End::None);
    EXPECT_THAT(run.used, IsEmpty());
}

// The used numbers come back with the time they have left; those that ran out stay out.
TEST_F(StateFileTest, SavedNumbersComeBackUntilTheyRunOut) {
    ASSERT_TRUE(file().save({{22, 1000, 30}, {80, 5, 10}, {443, 4294967295, 11}}, now));
    EXPECT_EQ(fs::status(file().path()).permissions(), fs::perms(0600));
    const PreviousRun later = file().previous(now + 10);
    EXPECT_EQ(later.end, End::Clean);
    EXPECT_EQ(later.used, (std::vector<Number>{{22, 1000, 20}, {443, 4294967295, 1}}));
    EXPECT_EQ(file().previous(now + 60).end, End::Clean);
    EXPECT_THAT(file().previous(now + 60).used, IsEmpty());

    ASSERT_TRUE(file().save({}, now));
    EXPECT_EQ(file().previous(now).end, End::Clean);
    EXPECT_THAT(file().previous(now).used, IsEmpty());
}

// A run that has not saved yet has left "running" behind: if it ended, it ended without keeping
// its used numbers.
TEST_F(StateFileTest, ARunThatDidNotSaveIsUnknown) {
    ASSERT_TRUE(file().save({{22, 1000, 30}}, now));
    ASSERT_TRUE(file().mark_running(now));
    const PreviousRun run = file().previous(now);
    EXPECT_EQ(run.end, End::Unknown);
    EXPECT_THAT(run.used, IsEmpty());
    ASSERT_TRUE(file().save({{22, 1000, 30}}, now));
    EXPECT_EQ(file().previous(now).end, End::Clean);
}

// A file that somebody else could have written, or that is not what the daemon writes, is not
// trusted: its numbers would be taken for used ones.
TEST_F(StateFileTest, AFileThatIsNotTheDaemonsOwnIsUnknown) {
    const std::string saved =
        fmt::format("halvoran-nftables state 1\nexited {}\nused 22 5 {}\n", now, now + 30);
    using Make = std::function<void(const std::string& path)>;
    const struct {
        const char* what;
        Make make;
    } cases[] = {
        {"readable by others", [&](auto&) { write(saved, fs::perms(0644)); }},
        {"readable by the group", [&](auto&) { write(saved, fs::perms(0640)); }},
        {"another user's",
         [&](const std::string& path) {
             write(saved);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         }},
        {"a symbolic link to a good file",
         [&](const std::string& path) {
             const std::string target = folder_ + "/elsewhere";
             std::ofstream(target) << saved;
             fs::permissions(target, fs::perms(0600));
             fs::create_symlink(target, path);
         }},
        {"a folder", [&](const std::string& path) { fs::create_directory(path); }},
        {"a pipe", [&](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"empty", [&](auto&) { write(""); }},
        {"another header", [&](auto&) { write("halvoran-nftables state 2\nexited 1\n"); }},
        {"no end", [&](auto&) { write("halvoran-nftables state 1\n"); }},
        {"a number that is none",
         [&](auto&) {
             write(fmt::format("halvoran-nftables state 1\nexited 1\nused 22 x {}\n", now + 30));
         }},
        {"a port out of range",
         [&](auto&) {
             write(fmt::format("halvoran-nftables state 1\nexited 1\nused 65536 5 {}\n", now + 30));
         }},
        {"an empty line", [&](auto&) { write(saved + "\n"); }},
        {"another line", [&](auto&) { write(saved + "valid 22 6 1\n"); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(file().path());
        c.make(file().path());
        const PreviousRun run = file().previous(now);
        EXPECT_EQ(run.end, End::Unknown) << c.what;
        EXPECT_THAT(run.used, IsEmpty()) << c.what;
    }
    fs::remove_all(file().path());
    write(saved);
    EXPECT_EQ(file().previous(now).used, (std::vector<Number>{{22, 5, 30}})) << "as saved";
}

// Whoever could write the folder could put a file of their own in the daemon's way.
TEST_F(StateFileTest, AFolderThatOthersMayWriteIsRefused) {
    fs::permissions(folder_, fs::perms(0777));
    EXPECT_FALSE(StateFile::open(folder_.c_str()));
    fs::permissions(folder_, fs::perms(0700));
    ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(StateFile::open(folder_.c_str()));
}

}  // namespace
}  // namespace halvoran
