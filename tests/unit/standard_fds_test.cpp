#include "client/standard_fds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

bool is_dev_null(int fd) {
    struct stat status = {}, null = {};
    return fstat(fd, &status) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(status.st_mode) &&
           status.st_rdev == null.st_rdev;
}

// In a child whose standard descriptors are pipes: closes `closed`, opens the missing ones, and
// reports whether exactly those became /dev/null, readable and writable, while the others
// stayed the pipes they were.
bool opens_exactly(const std::set<int>& closed) {
    const pid_t pid = fork();
    if (pid == 0) {
        int fds[2];
        for (int fd = 0; fd <= 2; ++fd) {
            if (pipe(fds) != 0 || dup2(fds[fd == 0 ? 0 : 1], fd) != fd) _exit(2);
        }
        for (int fd : closed) close(fd);
        if (!open_missing_standard_fds()) _exit(3);
        for (int fd = 0; fd <= 2; ++fd) {
            const bool should_be_null = closed.count(fd) == 1;
            if (is_dev_null(fd) != should_be_null) _exit(4);
            if (should_be_null && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) _exit(5);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StandardFdsTest, OnlyClosedStandardDescriptorsAreOpenedOnDevNull) {
    const std::set<int> cases[] = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        EXPECT_TRUE(opens_exactly(closed)) << ::testing::PrintToString(closed);
    }
}

}  // namespace
}  // namespace halvoran::knock
