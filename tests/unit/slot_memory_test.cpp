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

constexpr std::uint64_t now_s = 1700000000;
constexpr std::uint64_t now = now_s * 1000;  // milliseconds
const std::string a(32, 'a');
const std::string b(32, 'b');
const SlotNumber slot{a, now_s + 10};
const SlotNumber next_slot{a, now_s + 40};
const SlotNumber other_key{b, now_s + 10};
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

// The index that `memory` gives a knock in `slot`'s slot at `at` (two numbers waiting, no
// waiting for SYN-ACKs), or -1 when none.
int claimed(const SlotMemory& memory, const SlotNumber& slot, std::uint64_t at = now,
            std::string* unusable = nullptr) {
    const Claim claim = memory.claim(slot, 2, at, false, unusable);
    return claim.kind == Claim::Kind::number ? static_cast<int>(claim.index) : -1;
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

    // A memory that knows nothing gives the number asked for, however often.
    static void expect_knows_nothing(const SlotMemory& memory) {
        EXPECT_EQ(claimed(memory, slot), 0);
        EXPECT_EQ(claimed(memory, slot), 0);
    }

    fs::path base_, folder_, file_;
};

TEST_F(SlotMemoryTest, EachNumberIsClaimedOnceInAFileOfTheUsersOwn) {
    const SlotMemory memory(base_);
    EXPECT_EQ(claimed(memory, slot), 0);
    EXPECT_EQ(claimed(memory, slot, now + 1), 1);
    EXPECT_EQ(claimed(SlotMemory(base_), slot, now + 5), 2) << "another client, later";
    EXPECT_EQ(claimed(memory, other_key), 0) << "another key's slot";
    EXPECT_EQ(claimed(memory, next_slot, now + 30'000), 0) << "the next slot";

    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(file_), 0600u);
    // The slots that had ended by the last claim are gone.
    EXPECT_EQ(read_file(file_), a + " 1700000040 1 0 in-flight=0@1700000030000\n");
    EXPECT_FALSE(fs::exists(folder_ / "used-slots.new"));
}

// How each number went comes back to the memory, and decides the next claims.
TEST_F(SlotMemoryTest, ReleasedSettledAndAcknowledgedNumbersShapeTheNextClaims) {
    const SlotMemory memory(base_);
    const auto claim = [&](std::uint64_t at, bool patient = true) {
        return memory.claim(slot, 2, at, patient);
    };
    using Kind = Claim::Kind;
    EXPECT_EQ(claim(now), (Claim{Kind::number, 0, now}));
    EXPECT_EQ(claim(now), (Claim{Kind::number, 1, now}));
    EXPECT_EQ(claim(now + 1), Claim{Kind::await_ack}) << "index 2 comes with 0's SYN-ACK";

    memory.release({a, slot.slot_end, 1}, now + 2);  // its SYN never left
    EXPECT_EQ(claim(now + 3), (Claim{Kind::number, 1, now + 3})) << "released, so given again";
    memory.acknowledge({a, slot.slot_end, 0}, now + 4);
    EXPECT_EQ(claim(now + 5), (Claim{Kind::number, 2, now + 24, true})) << "20 ms after it";
    memory.settle({a, slot.slot_end, 1}, now + 6);
    memory.settle({a, slot.slot_end, 2}, now + 6);
    EXPECT_EQ(claim(now + 7), (Claim{Kind::number, 3, now + 7, true}))
        << "nothing under way: a knock tries at once";
    EXPECT_EQ(read_file(file_),
              a + " 1700000010 4 1 in-flight=3@1700000000007 acks=1700000000004\n");

    memory.spend({a, slot.slot_end, 3}, now + 30);
    EXPECT_EQ(claim(now + 31), Claim{Kind::spent});
    EXPECT_EQ(read_file(file_), a + " 1700000010 4 1 spent\n") << "the SYN-ACK holds no longer";
    EXPECT_EQ(claimed(memory, other_key), 0) << "another key's slot has numbers of its own";

    // A memory that cannot be used forgets nothing, and gives the index asked for.
    SlotMemory("").release(slot, now);
    EXPECT_EQ(SlotMemory("").claim({a, slot.slot_end, 5}, 8, now, true),
              (Claim{Kind::number, 5, now}));
}

// Clients that knock at once, as processes of the user or as threads of the forwarder, share
// the memory: each number of a slot goes to one of them, and none to two.
TEST_F(SlotMemoryTest, ClientsThatClaimAtOnceNeverShareANumber) {
    constexpr int clients = 8;
    constexpr int claims_each = 12;  // beyond the 64 numbers that wait at once
    // Each client writes the indices it claimed, one byte each, to `out` once `start` ends.
    const auto client = [&](int start, int out) {
        char go;
        (void)!read(start, &go, 1);
        const SlotMemory memory(base_);
        for (int i = 0; i < claims_each; ++i) {
            const Claim claim = memory.claim(slot, max_connections, now, false);
            if (claim.kind == Claim::Kind::number) {
                const auto byte = static_cast<char>(claim.index);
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
        std::multiset<int> indices;
        char byte;
        while (read(out[0], &byte, 1) == 1) indices.insert(static_cast<unsigned char>(byte));
        close(out[0]);

        std::multiset<int> every;
        for (int i = 0; i < clients * claims_each; ++i) every.insert(i);
        EXPECT_EQ(indices, every);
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
        return claimed(memory, slot) == 0 && claimed(memory, slot) == 0;
    }));
    EXPECT_FALSE(fs::exists(folder_));
}

// The client says once why its memory cannot be used: the reason names where it looked.
TEST_F(SlotMemoryTest, WhyItCannotBeUsedNamesThePlace) {
    const auto why = [](const SlotMemory& memory) {
        std::string reason;
        EXPECT_EQ(claimed(memory, slot, now, &reason), 0);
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
    const std::string remembered = format_used_slots({{a, slot.slot_end, 1, 0}});
    // The first line of the memory that kept a mask per slot, then that of another slot.
    const std::string old_memory = a + " 1700000010\n" + b + " 1700000010 3\n";
    for (const std::string& text : {std::string("garbage\n"), std::string(100'000, '\n'),
                                    remembered + "truncated", old_memory}) {
        SCOPED_TRACE(text.substr(0, 80));
        std::ofstream(file_) << text;
        const SlotMemory memory(base_);
        EXPECT_EQ(claimed(memory, slot), 0);
        EXPECT_EQ(read_file(file_), a + " 1700000010 1 0 in-flight=0@1700000000000\n");
        EXPECT_EQ(claimed(memory, slot), 1);
    }
}

TEST_F(SlotMemoryTest, AFifoInPlaceOfTheFileDoesNotBlock) {
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0700);
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    const SlotMemory memory(base_);
    EXPECT_EQ(claimed(memory, slot), 0);
    EXPECT_EQ(claimed(memory, slot), 1) << "the FIFO is replaced by the memory's file";
}

TEST_F(SlotMemoryTest, SymbolicLinksAreNeitherFollowedNorWrittenThrough) {
    // A folder elsewhere that remembers the slot, reached through a link in the folder's place.
    const fs::path elsewhere = base_ / "elsewhere";
    fs::create_directory(elsewhere);
    chmod(elsewhere.c_str(), 0700);
    const std::string remembered = format_used_slots({{a, slot.slot_end, 1, 0}});
    std::ofstream(elsewhere / "used-slots") << remembered;
    fs::create_directory_symlink(elsewhere, folder_);
    expect_knows_nothing(SlotMemory(base_));
    EXPECT_EQ(read_file(elsewhere / "used-slots"), remembered);
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "used-slots");

    // A link in the file's place is replaced, and what it points to stays as it was.
    fs::remove(folder_);
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0700);
    fs::create_symlink(elsewhere / "used-slots", file_);
    const SlotMemory memory(base_);
    EXPECT_EQ(claimed(memory, slot), 0) << "the link is not read";
    EXPECT_FALSE(fs::is_symlink(file_));
    EXPECT_EQ(claimed(memory, slot), 1);
    EXPECT_EQ(read_file(elsewhere / "used-slots"), remembered);
}

TEST_F(SlotMemoryTest, AFolderOrFileThatOthersOwnOrMayChangeIsNotTrusted) {
    const SlotMemory memory(base_);
    ASSERT_EQ(claimed(memory, slot), 0);

    chmod(folder_.c_str(), 0770);  // the group may plant a file
    expect_knows_nothing(memory);
    chmod(folder_.c_str(), 0700);
    chmod(file_.c_str(), 0622);  // others may change the file
    EXPECT_EQ(claimed(memory, slot), 0) << "the file is not read";
    EXPECT_EQ(claimed(memory, slot), 1) << "but replaced";

    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(chown(file_.c_str(), nobody, nobody), 0);
    EXPECT_EQ(claimed(memory, slot), 0) << "a file of another user is not read";
    ASSERT_EQ(chown(folder_.c_str(), nobody, nobody), 0);
    expect_knows_nothing(memory);
}

TEST_F(SlotMemoryTest, TheUsersMemoryIsUnderTheRuntimeFolderElseTheCache) {
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* saved_home = std::getenv("HOME");
    const std::string runtime = saved_runtime ? saved_runtime : "";
    const std::string home = saved_home ? saved_home : "";

    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    EXPECT_EQ(claimed(SlotMemory::of_user(), slot), 0);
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
        const SlotNumber later{other_key.identity, other_key.slot_end + 30 * i};
        EXPECT_EQ(claimed(SlotMemory::of_user(), later, now + 30'000 * i), 0) << i;
        EXPECT_EQ(claimed(SlotMemory::of_user(), later, now + 30'000 * i), 1) << i;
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
