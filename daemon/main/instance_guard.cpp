/*
 * Keeps a second daemon out of a network namespace with an fcntl write lock on a file named after
 * the namespace's inode. acquire() loops until it holds the lock on the file that the path still
 * names, or returns an error; the guard then keeps the descriptor, as closing it would drop the
 * lock. held() asks about the same lock without taking it.
 */
#include "daemon/main/instance_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "daemon/main/private_folder.h"

namespace halvoran {
namespace {

constexpr std::string_view purpose =
    "make sure that no other daemon protects this network namespace";

Error failed(const std::string& call, int code = errno) {
    return Error(Error::System{fmt::format("{} ({})", purpose, call), OsError{code}});
}

// With l_start and l_len zero, the lock covers the file from its start to its end, however long it
// is.
struct flock whole_file() {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

std::string lock_path(ino_t netns) {
    return fmt::format("{}/net-{}.lock", InstanceGuard::folder, netns);
}

}  // namespace

Result<InstanceGuard> InstanceGuard::acquire() {
    const auto netns = network_namespace(purpose);
    if (!netns) return netns.error();
    if (auto checked = check_private_folder(folder, purpose); !checked) {
        return std::move(checked).error();
    }
    const std::string path = lock_path(*netns);

    while (true) {
        Fd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return failed(fmt::format("open {}", path));
        struct flock lock = whole_file();
        // F_SETLK does not wait: EAGAIN and EACCES both mean that another process holds a
        // conflicting lock.
        if (fcntl(file.get(), F_SETLK, &lock) != 0) {
            if (errno != EAGAIN && errno != EACCES) return failed(fmt::format("lock {}", path));
            lock = whole_file();
            if (fcntl(file.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
                // A holder in another PID namespace has no pid in this one.
                return Error(Error::AlreadyRunning{lock.l_pid > 0 ? std::optional<int>(lock.l_pid)
                                                                  : std::nullopt});
            }
            continue;  // the holder has just let go
        }
        // A daemon that stopped in the meantime removed the file it held: a lock on it keeps
        // nobody out, so lock the file that the path names now.
        struct stat held = {};
        struct stat named = {};
        if (fstat(file.get(), &held) != 0) return failed(fmt::format("stat {}", path));
        // Inode numbers are unique only within one file system, hence st_dev too. On a mismatch or
        // a missing path, the next pass opens or creates the file anew.
        if (stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            return InstanceGuard(std::move(file), path);
        }
    }
}

// Not for the process that holds the guard: F_GETLK reports only other processes' locks, and
// closing any descriptor of the file drops the caller's own.
bool InstanceGuard::held() {
    const auto netns = network_namespace(purpose);
    if (!netns) return false;
    const Fd file(open(lock_path(*netns).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct flock lock = whole_file();
    return file && fcntl(file.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// A daemon that opened the file before the unlink can lock it afterwards, but then fails the inode
// comparison in acquire() and tries again.
InstanceGuard::~InstanceGuard() {
    if (file_) unlink(path_.c_str());
}

}  // namespace halvoran
