// The used numbers kept across a restart, and what a file that the daemon cannot trust reads as:
// one of another user, form, network namespace or boot, or one that a failed write left.
#include "daemon/main/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "tests/support/netns.h"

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
        runtime_ = folder_ + "/run";
        fs::create_directory(runtime_);
        auto opened = StateFile::open(folder_.c_str(), runtime_);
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
    // What the daemon writes at a clean exit here and now.
    std::string saved(const std::vector<Number>& used) const {
        EXPECT_TRUE(file().save(used, {}, now));
        std::ostringstream text;
        text << std::ifstream(file().path()).rdbuf();
        return text.str();
    }

    std::string folder_;
    std::string runtime_;
    std::optional<StateFile> file_;
};

TEST_F(StateFileTest, TheFileIsNamedAfterTheNetworkNamespace) {
    struct stat netns = {};
    ASSERT_EQ(stat("/proc/self/ns/net", &netns), 0);
    EXPECT_EQ(file().path(), fmt::format("{}/net-{}.state", folder_, netns.st_ino));
    // Only the first of systemd's folders is the daemon's.
    const auto first = StateFile::open((folder_ + ":/nonexistent").c_str(), runtime_);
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
    ASSERT_TRUE(
        file().save({{22, 1000, 30}, {80, 5, 10}, {443, 4294967295, 11}}, {{22, {30, 10}}}, now));
    EXPECT_EQ(fs::status(file().path()).permissions(), fs::perms(0600));
    const PreviousRun later = file().previous(now + 10);
    EXPECT_EQ(later.end, End::Clean);
    EXPECT_EQ(later.used, (std::vector<Number>{{22, 1000, 20}, {443, 4294967295, 1}}));
    EXPECT_EQ(later.timing, (std::map<std::uint16_t, PortTiming>{{22, {30, 10}}}));
    EXPECT_EQ(file().previous(now + 60).end, End::Clean);
    EXPECT_THAT(file().previous(now + 60).used, IsEmpty());

    ASSERT_TRUE(file().save({}, {}, now));
    EXPECT_EQ(file().previous(now).end, End::Clean);
    EXPECT_THAT(file().previous(now).used, IsEmpty());
}

// A run that has not saved yet has left "running" behind: if it ended, it ended without keeping
// its used numbers.
TEST_F(StateFileTest, ARunThatDidNotSaveIsUnknown) {
    ASSERT_TRUE(file().save({{22, 1000, 30}}, {}, now));
    ASSERT_TRUE(file().mark_running(now));
    const PreviousRun run = file().previous(now);
    EXPECT_EQ(run.end, End::Unknown);
    EXPECT_THAT(run.used, IsEmpty());
    EXPECT_EQ(run.why, file().path() + " says that it did not end cleanly");
    ASSERT_TRUE(file().save({{22, 1000, 30}}, {}, now));
    EXPECT_EQ(file().previous(now).end, End::Clean);
}

// A file that somebody else could have written, that is not what the daemon writes, or that
// another network namespace or an earlier boot left, is not trusted: its numbers would be taken
// for the used ones, and a file without any would open every number again.
TEST_F(StateFileTest, AFileThatIsNotTheDaemonsOwnIsUnknown) {
    const std::string good = saved({{22, 5, 30}});
    const std::string writer = good.substr(0, good.find("\nexited"));  // header and namespace
    const std::string boot = writer.substr(0, writer.rfind(' '));
    const std::string untrusted = " cannot be trusted";
    using Make = std::function<void(const std::string& path)>;
    const struct {
        const char* what;
        Make make;
        std::string why;  // after the path
    } cases[] = {
        {"readable by others", [&](auto&) { write(good, fs::perms(0644)); }, untrusted},
        {"readable by the group", [&](auto&) { write(good, fs::perms(0640)); }, untrusted},
        {"another user's",
         [&](const std::string& path) {
             write(good);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         untrusted},
        {"a symbolic link to a good file",
         [&](const std::string& path) {
             const std::string target = folder_ + "/elsewhere";
             std::ofstream(target) << good;
             fs::permissions(target, fs::perms(0600));
             fs::create_symlink(target, path);
         },
         untrusted},
        {"a folder", [&](const std::string& path) { fs::create_directory(path); }, untrusted},
        {"a pipe", [&](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         untrusted},
        {"empty", [&](auto&) { write(""); }, untrusted},
        {"the earlier format, which names no namespace",
         [&](auto&) { write("halvoran-nftables state 1\nexited 1\n"); }, untrusted},
        {"no namespace", [&](auto&) { write("halvoran-nftables state 2\nexited 1\n"); }, untrusted},
        {"another boot",
         [&](auto&) { write("halvoran-nftables state 2\nnamespace 0-1-2 1\nexited 1\n"); },
         " was written before this boot"},
        {"another namespace of this boot, which had this one's inode",
         [&](auto&) { write(boot + " 0\nexited 1\n"); },
         " was written in another network namespace"},
        {"no end", [&](auto&) { write(writer + "\n"); }, untrusted},
        {"a number that is none",
         [&](auto&) { write(fmt::format("{}\nexited 1\nused 22 x {}\n", writer, now + 30)); },
         untrusted},
        {"a port out of range",
         [&](auto&) { write(fmt::format("{}\nexited 1\nused 65536 5 {}\n", writer, now + 30)); },
         untrusted},
        {"an empty line", [&](auto&) { write(good + "\n"); }, untrusted},
        {"another line", [&](auto&) { write(good + "valid 22 6 1\n"); }, untrusted},
    };
    for (const auto& c : cases) {
        fs::remove_all(file().path());
        c.make(file().path());
        const PreviousRun run = file().previous(now);
        EXPECT_EQ(run.end, End::Unknown) << c.what;
        EXPECT_THAT(run.used, IsEmpty()) << c.what;
        EXPECT_EQ(run.why, file().path() + c.why) << c.what;
    }
    fs::remove_all(file().path());
    write(good);
    EXPECT_EQ(file().previous(now).used, (std::vector<Number>{{22, 5, 30}})) << "as saved";
}

// The kernel gives the inode of a namespace that is gone to a new one. The new namespace finds
// the old one's file under its name, and must not take it for its own.
TEST_F(StateFileTest, ANewNamespaceWithTheInodeOfAGoneOneDoesNotTakeItsFile) {
    saved({{22, 5, 30}});
    const std::string old_path = file().path();
    HALVORAN_REQUIRE_NETNS();
    const auto opened = StateFile::open(folder_.c_str(), runtime_);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_NE(opened->path(), old_path);
    fs::copy_file(old_path, opened->path());
    const PreviousRun run = opened->previous(now);
    EXPECT_EQ(run.end, End::Unknown);
    EXPECT_THAT(run.used, IsEmpty());
    EXPECT_EQ(run.why, opened->path() + " was written in another network namespace");
}

// A write that fails leaves the file of a run before this one: the next start cannot know the
// numbers that this run saw used, and must not take that file's for them, until a write
// succeeds again.
TEST_F(StateFileTest, AFailedWriteLeavesTheNextStartUnknown) {
    saved({{22, 5, 30}});
    // The new file cannot be made where a folder stands in its way.
    fs::create_directory(file().path() + ".new");
    EXPECT_FALSE(file().mark_running(now));
    const auto next = StateFile::open(folder_.c_str(), runtime_);
    ASSERT_TRUE(next) << next.error().text();
    const PreviousRun run = next->previous(now);
    EXPECT_EQ(run.end, End::Unknown);
    EXPECT_THAT(run.used, IsEmpty());
    EXPECT_EQ(run.why, "it could not write " + file().path());
    EXPECT_FALSE(file().save({{22, 6, 30}}, {}, now));
    EXPECT_EQ(next->previous(now).end, End::Unknown);

    fs::remove(file().path() + ".new");
    ASSERT_TRUE(next->mark_running(now));
    ASSERT_TRUE(next->save({{22, 6, 30}}, {}, now));
    EXPECT_EQ(next->previous(now).used, (std::vector<Number>{{22, 6, 30}}));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(runtime_)) {
        kept.push_back(entry.path().filename());
    }
    EXPECT_EQ(kept, std::vector<std::string>{"boot.id"}) << "the mark is gone";
}

// The runtime folder keeps the boot's id: one that was emptied cannot tell which boot a file is
// of, and the next start takes none for this boot's.
TEST_F(StateFileTest, AnEmptiedRuntimeFolderTrustsNoEarlierFile) {
    saved({{22, 5, 30}});
    EXPECT_EQ(StateFile::open(folder_.c_str(), runtime_)->previous(now).end, End::Clean);
    fs::remove(runtime_ + "/boot.id");
    const auto next = StateFile::open(folder_.c_str(), runtime_);
    ASSERT_TRUE(next) << next.error().text();
    const PreviousRun run = next->previous(now);
    EXPECT_EQ(run.end, End::Unknown);
    EXPECT_EQ(run.why, file().path() + " was written before this boot");
}

// Whoever could write the folder could put a file of their own in the daemon's way.
TEST_F(StateFileTest, AFolderThatOthersMayWriteIsRefused) {
    fs::permissions(folder_, fs::perms(0777));
    EXPECT_FALSE(StateFile::open(folder_.c_str(), runtime_));
    fs::permissions(folder_, fs::perms(0700));
    ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(StateFile::open(folder_.c_str(), runtime_));
}

}  // namespace
}  // namespace halvoran
