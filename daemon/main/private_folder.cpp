/*
 * Vets a private folder and reads the inode of the network namespace, turning each failed step
 * into a System error through one helper.
 */
#include "daemon/main/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace halvoran {
namespace {

// The default argument is evaluated at each call and so takes errno from the system call that
// failed; checks on `status` pass their own code.
Error failed(std::string_view purpose, const std::string& call, int code = errno) {
    return Error(Error::System{fmt::format("{} ({})", purpose, call), OsError{code}});
}

}  // namespace

Result<> check_private_folder(const std::string& folder, std::string_view purpose) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return failed(purpose, fmt::format("mkdir {}", folder));
    }
    struct stat status = {};
    // mkdir reports EEXIST for a plain file or a symbolic link too. lstat does not follow a link,
    // so even a link to a folder fails the next check.
    if (lstat(folder.c_str(), &status) != 0) return failed(purpose, fmt::format("stat {}", folder));
    if (!S_ISDIR(status.st_mode)) {
        return failed(purpose, fmt::format("{} is no folder", folder), ENOTDIR);
    }
    if (status.st_uid != geteuid()) {
        return failed(purpose,
                      fmt::format("{} belongs to uid {}, not to this process's uid {}", folder,
                                  status.st_uid, geteuid()),
                      EPERM);
    }
    // 0755 passes, while 0775 & 0022 leaves 0020 and fails.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return failed(purpose, fmt::format("{} may be written by group or others", folder), EPERM);
    }
    return {};
}

Result<ino_t> network_namespace(std::string_view purpose) {
    struct stat netns = {};
    if (stat("/proc/self/ns/net", &netns) != 0) return failed(purpose, "stat /proc/self/ns/net");
    return netns.st_ino;
}

}  // namespace halvoran
