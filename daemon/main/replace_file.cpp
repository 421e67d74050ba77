/*
 * Fills a fresh sibling file and renames it into place last, so a failure at any step returns with
 * `path` untouched.
 */
#include "daemon/main/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/write_all.h"

namespace halvoran {

Result<> replace_file(const std::string& path, std::string_view text, mode_t mode,
                      std::string_view purpose) {
    // Reads errno when called, so it must directly follow the failing call.
    const auto failed = [&](std::string_view call, const std::string& file) {
        return Error(Error::System{fmt::format("{} ({} {})", purpose, call, file), OsError{errno}});
    };
    const std::string temporary = path + ".new";
    // O_EXCL refuses an existing name, so a leftover of an earlier failed call has to go first.
    unlink(temporary.c_str());
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return failed("open", temporary);
    if (fchmod(file.get(), mode) != 0) return failed("chmod", temporary);
    if (!write_all(file.get(), text)) return failed("write", temporary);
    // Without this, a crash after the rename could leave `path` naming data that never reached the
    // disk.
    if (fsync(file.get()) != 0) return failed("fsync", temporary);
    if (rename(temporary.c_str(), path.c_str()) != 0) return failed("rename", temporary);
    return {};
}

}  // namespace halvoran
