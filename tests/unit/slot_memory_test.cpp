#include "client/slot_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/caps.h"

namespace halvoran::knock {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t now = 1700000000;
const UsedSlot slot{std::string(32, 'a'), now + 10};
const UsedSlot next_slot{std::string(32, 'a'), now + 40};
const UsedSlot other_key{std::string(32, 'b'), now + 10};
constexpr uid_t nobody = 65534;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t mode_of(const fs::path& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The first number of `slot`, the only one where a slot opens the port once.
SlotNumber first(const UsedSlot& slot) { return {slot.identity, slot.slot_end, 0}; }

// Whether `memory` lets a client of one number per slot claim `slot`'s.
bool claims(const SlotMemory& memory, const UsedSlot& slot, std::uint64_t at,
            std::string* unusable = nullptr) {
    return memory.claim(first(slot), 1, at, unusable).has_value();
}

// Runs `body` in a child process without any capability, as a user's client runs (root
// without CAP_DAC_OVERRIDE meets permissions as anybody does); true when it returned true.
bool as_unprivileged(const std::function<bool()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(drop_all_capabilities() && body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SlotMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvoran-memory-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        folder_ = base_ / "halvoran-knock";
        file_ = folder_ / "used-slots";
    }
    void TearDown() override {
        chmod(base_.c_str(), 0700);
        fs::remove_all(base_);
    }

    // A memory that knows nothing takes every claim, however often.
    static void expect_knows_nothing(const SlotMemory& memory) {
        EXPECT_TRUE(claims(memory, slot, now));
        EXPECT_TRUE(claims(memory, slot, now));
    }

    fs::path base_, folder_, file_;
};

TEST_F(SlotMemoryTest, EachSlotIsClaimedOnceInAFileOfTheUsersOwn) {
    const SlotMemory memory(base_);
    EXPECT_TRUE(claims(memory, slot, now));
    EXPECT_FALSE(claims(memory, slot, now)) << "the same slot again";
    EXPECT_FALSE(claims(SlotMemory(base_), slot, now + 5)) << "another client, later in the slot";
    EXPECT_TRUE(claims(memory, other_key, now)) << "another key's slot";
    EXPECT_TRUE(claims(memory, next_slot, now + 30)) << "the next slot";
    EXPECT_FALSE(claims(memory, next_slot, now + 30));

    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(file_), 0600u);
    // The slots that had ended by the last claim are gone.
    EXPECT_EQ(read_file(file_), format_used_slots({next_slot}));
    EXPECT_FALSE(fs::exists(folder_ / "used-slots.new"));
}

TEST_F(SlotMemoryTest, AReleasedSlotCanBeClaimedAgain) {
    const SlotMemory memory(base_);
    ASSERT_TRUE(claims(memory, slot, now));
    ASSERT_TRUE(claims(memory, other_key, now));
    memory.release(first(slot));
    EXPECT_EQ(read_file(file_), format_used_slots({other_key}));
    memory.release(first(slot));
    memory.release(first(next_slot));  // nothing to forget
    EXPECT_EQ(read_file(file_), format_used_slots({other_key}));
    EXPECT_TRUE(claims(memory, slot, now));
    EXPECT_FALSE(claims(memory, other_key, now));
    SlotMemory("").release(first(slot));  // a memory that knows nothing forgets nothing
}

// With several connections per slot, each claim takes the slot's lowest number not sent yet.
TEST_F(SlotMemoryTest, EachClaimTakesTheLowestConnectionNotSentYet) {
    const SlotMemory memory(base_);
    const auto claim = [&](std::uint32_t from) {
        const auto claimed = memory.claim({slot.identity, slot.slot_end, from}, 4, now);
        return claimed ? static_cast<int>(claimed->connection) : -1;
    };
    EXPECT_EQ(claim(0), 0);
    EXPECT_EQ(claim(0), 1);
    EXPECT_EQ(claim(0), 2);
    EXPECT_EQ(claim(0), 3);
    EXPECT_EQ(claim(0), -1) << "every number of the slot is sent";
    EXPECT_EQ(read_file(file_), slot.identity + " 1700000010 f\n");

    memory.release({slot.identity, slot.slot_end, 0});
    memory.release({slot.identity, slot.slot_end, 2});
    EXPECT_EQ(read_file(file_), slot.identity + " 1700000010 a\n");
    EXPECT_EQ(claim(1), 2) << "the lowest from connection 1 on";
    EXPECT_EQ(claim(3), -1);
    EXPECT_EQ(claim(0), 0);
    EXPECT_TRUE(claims(memory, other_key, now)) << "another key's slot has numbers of its own";

    // A memory that cannot be used gives the number asked for.
    const auto unusable = SlotMemory("").claim({slot.identity, slot.slot_end, 5}, 8, now);
    ASSERT_TRUE(unusable);
    EXPECT_EQ(unusable->connection, 5u);
}

// Clients that knock at once, as processes of the user or as threads of the forwarder, share
// the memory: every number of a slot goes to one of them, and none to two.
TEST_F(SlotMemoryTest, ClientsThatClaimAtOnceNeverShareANumber) {
    constexpr int clients = 8;
    constexpr std::uint32_t connections = 64;
    constexpr int claims_each = connections / clients + 1;  // some claims find the slot full
    // Each client writes the connections it claimed, one byte each, to `out` once `start` ends.
    const auto client = [&](int start, int out) {
        char go;
        (void)!read(start, &go, 1);
        const SlotMemory memory(base_);
        for (int i = 0; i < claims_each; ++i) {
            const auto claimed = memory.claim(first(slot), connections, now);
            if (claimed) {
                const auto byte = static_cast<char>(claimed->connection);
                (void)!write(out, &byte, 1);
            }
        }
    };
    for (const bool processes : {true, false}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        fs::remove_all(folder_);
        int start[2], out[2];
        ASSERT_EQ(pipe(start), 0);
        ASSERT_EQ(pipe(out), 0);
        std::vector<pid_t> children;
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            if (!processes) {
                threads.emplace_back(client, start[0], out[1]);
            } else if (const pid_t pid = fork(); pid == 0) {
                close(start[1]);  // the start is the parent's to end
                client(start[0], out[1]);
                _exit(0);
            } else {
                children.push_back(pid);
            }
        }
        close(start[1]);  // all of them go
        for (const pid_t pid : children) waitpid(pid, nullptr, 0);
        for (auto& thread : threads) thread.join();
        // Not before: a thread that has yet to read it would read whatever file took its number.
        close(start[0]);
        close(out[1]);
        std::multiset<int> claimed;
        char byte;
        while (read(out[0], &byte, 1) == 1) claimed.insert(byte);
        close(out[0]);

        std::multiset<int> every;
        for (std::uint32_t i = 0; i < connections; ++i) every.insert(static_cast<int>(i));
        EXPECT_EQ(claimed, every);
        EXPECT_FALSE(SlotMemory(base_).claim(first(slot), connections, now));
    }
}

TEST_F(SlotMemoryTest, WithoutAUsableBaseItKnowsNothingAndWritesNothing) {
    std::ofstream(base_ / "a-file") << "not a folder";
    for (const fs::path& base : {fs::path(), base_ / "missing", base_ / "a-file"}) {
        SCOPED_TRACE(base);
        expect_knows_nothing(SlotMemory(base));
    }
    EXPECT_FALSE(fs::exists(base_ / "missing"));

    // A base the user may not write to.
    chmod(base_.c_str(), 0500);
    EXPECT_TRUE(as_unprivileged([&] {
        const SlotMemory memory(base_);
        return claims(memory, slot, now) && claims(memory, slot, now);
    }));
    EXPECT_FALSE(fs::exists(folder_));
}

// The client says once why its memory cannot be used: the reason names where it looked.
TEST_F(SlotMemoryTest, WhyItCannotBeUsedNamesThePlace) {
    const auto why = [](const SlotMemory& memory) {
        std::string reason;
        EXPECT_TRUE(claims(memory, slot, now, &reason));
        return reason;
    };
    const std::string base = base_.string(), folder = folder_.string();
    EXPECT_EQ(why(SlotMemory(base)), "") << "a usable memory";
    fs::remove_all(folder_);

    std::ofstream(base_ / "a-file") << "not a folder";
    EXPECT_EQ(why(SlotMemory("")), "neither XDG_RUNTIME_DIR nor HOME names a folder");
    EXPECT_EQ(why(SlotMemory(base + "/missing")),
              "cannot open " + base + "/missing: No such file or directory (os error 2)");
    EXPECT_EQ(why(SlotMemory(base + "/a-file")),
              "cannot open " + base + "/a-file: Not a directory (os error 20)");

    fs::create_directory(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", folder_);
    EXPECT_EQ(why(SlotMemory(base)), folder + " is a symbolic link");
    fs::remove(folder_);
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0770);
    EXPECT_EQ(why(SlotMemory(base)),
              folder + " is not a folder of your own that only you may change");

    // A folder the user may not write to: no room for the file.
    chmod(folder_.c_str(), 0500);
    EXPECT_TRUE(as_unprivileged([&] {
        return why(SlotMemory(base)) ==
               "cannot write " + folder + "/used-slots: Permission denied (os error 13)";
    }));
    // A base the user may not write to: no room for the folder.
    fs::remove(folder_);
    chmod(base_.c_str(), 0500);
    EXPECT_TRUE(as_unprivileged([&] {
        return why(SlotMemory(base)) ==
               "cannot make " + folder + ": Permission denied (os error 13)";
    }));
}

TEST_F(SlotMemoryTest, AFileItDidNotWriteIsForgottenAndReplaced) {
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0700);
    for (const std::string& text : {std::string("garbage\n"), std::string(100'000, '\n'),
                                    format_used_slots({slot}) + "truncated"}) {
        std::ofstream(file_) << text;
        const SlotMemory memory(base_);
        EXPECT_TRUE(claims(memory, slot, now));
        EXPECT_EQ(read_file(file_), format_used_slots({slot}));
        EXPECT_FALSE(claims(memory, slot, now));
    }
}

TEST_F(SlotMemoryTest, AFifoInPlaceOfTheFileDoesNotBlock) {
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0700);
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    const SlotMemory memory(base_);
    EXPECT_TRUE(claims(memory, slot, now));
    EXPECT_FALSE(claims(memory, slot, now)) << "the FIFO is replaced by the memory's file";
}

TEST_F(SlotMemoryTest, SymbolicLinksAreNeitherFollowedNorWrittenThrough) {
    // A folder elsewhere that remembers the slot, reached through a link in the folder's place.
    const fs::path elsewhere = base_ / "elsewhere";
    fs::create_directory(elsewhere);
    chmod(elsewhere.c_str(), 0700);
    std::ofstream(elsewhere / "used-slots") << format_used_slots({slot});
    fs::create_directory_symlink(elsewhere, folder_);
    expect_knows_nothing(SlotMemory(base_));
    EXPECT_EQ(read_file(elsewhere / "used-slots"), format_used_slots({slot}));
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "used-slots");

    // A link in the file's place is replaced, and what it points to stays as it was.
    fs::remove(folder_);
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0700);
    fs::create_symlink(elsewhere / "used-slots", file_);
    const SlotMemory memory(base_);
    EXPECT_TRUE(claims(memory, slot, now)) << "the link is not read";
    EXPECT_FALSE(fs::is_symlink(file_));
    EXPECT_FALSE(claims(memory, slot, now));
    EXPECT_EQ(read_file(elsewhere / "used-slots"), format_used_slots({slot}));
}

TEST_F(SlotMemoryTest, AFolderOrFileThatOthersOwnOrMayChangeIsNotTrusted) {
    const SlotMemory memory(base_);
    ASSERT_TRUE(claims(memory, slot, now));

    chmod(folder_.c_str(), 0770);  // the group may plant a file
    expect_knows_nothing(memory);
    chmod(folder_.c_str(), 0700);
    chmod(file_.c_str(), 0622);  // others may change the file
    EXPECT_TRUE(claims(memory, slot, now)) << "the file is not read";
    EXPECT_FALSE(claims(memory, slot, now)) << "but replaced";

    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(chown(file_.c_str(), nobody, nobody), 0);
    EXPECT_TRUE(claims(memory, slot, now)) << "a file of another user is not read";
    ASSERT_EQ(chown(folder_.c_str(), nobody, nobody), 0);
    expect_knows_nothing(memory);
}

TEST_F(SlotMemoryTest, TheUsersMemoryIsUnderTheRuntimeFolderElseTheCache) {
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* saved_home = std::getenv("HOME");
    const std::string runtime = saved_runtime ? saved_runtime : "";
    const std::string home = saved_home ? saved_home : "";

    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    EXPECT_TRUE(claims(SlotMemory::of_user(), slot, now));
    EXPECT_TRUE(fs::exists(file_));

    // Without a runtime folder (an absolute one), the cache, which is made when missing.
    setenv("HOME", (base_ / "home").c_str(), 1);
    fs::create_directory(base_ / "home");
    const char* runtime_dirs[] = {nullptr, "", "relative"};
    for (std::uint64_t i = 0; i < std::size(runtime_dirs); ++i) {
        if (runtime_dirs[i]) {
            setenv("XDG_RUNTIME_DIR", runtime_dirs[i], 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        const UsedSlot later{other_key.identity, other_key.slot_end + 30 * i};
        EXPECT_TRUE(claims(SlotMemory::of_user(), later, now + 30 * i)) << i;
        EXPECT_FALSE(claims(SlotMemory::of_user(), later, now + 30 * i)) << i;
    }
    EXPECT_EQ(mode_of(base_ / "home/.cache"), 0700u);
    EXPECT_TRUE(fs::exists(base_ / "home/.cache/halvoran-knock/used-slots"));

    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("HOME");
    expect_knows_nothing(SlotMemory::of_user());

    saved_runtime ? setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
    saved_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace halvoran::knock
