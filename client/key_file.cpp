#include "client/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/read_file.h"

namespace halvoran::knock {

Expected<KeyFile, std::string> read_key_file(const std::string& path) {
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? "standard input" : "key file " + path;
    Fd owned;
    if (!from_stdin) {
        owned = Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned) return "cannot open " + name + ": " + describe_os_error(errno);
    }
    const int fd = from_stdin ? STDIN_FILENO : owned.get();

    // A key piped in has no permissions to judge; a file redirected to standard input has.
    struct stat status = {};
    const bool exposed = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         (status.st_mode & (S_IRGRP | S_IROTH)) != 0;

    const auto content = read_file(fd, max_key_file_bytes);
    if (!content) {
        if (content.error().kind == ReadFileError::Kind::too_large) {
            return name +
                   " is larger than 4 KiB, too large for a key file (a key of "
                   "halvoran-knock --genkey has 44 bytes)";
        }
        return "cannot read " + name + ": " + describe_os_error(content.error().code);
    }
    const std::string key(without_line_end(*content));
    // An empty key is one that no daemon accepts: every knock would fail without a hint.
    if (key.empty()) return name + " holds no key";
    return KeyFile{key, exposed};
}

}  // namespace halvoran::knock
