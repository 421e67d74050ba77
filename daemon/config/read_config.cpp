// Loading the configuration file: open, read, map and validate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/read_file.h"
#include "daemon/config/config.h"
#include "daemon/config/mapping.h"
#include "daemon/config/validation.h"
#include "daemon/config/warnings.h"

namespace halvoran {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd_); }

    int get() const { return fd_; }

  private:
    int fd_;
};

// Why a file that opened is no configuration file; none for a regular file. Anything else
// could block the daemon (a FIFO) or never end (a device such as /dev/zero).
std::optional<YamlError> not_regular(const struct stat& status) {
    switch (status.st_mode & S_IFMT) {
        case S_IFREG:
            return std::nullopt;
        case S_IFDIR:
            return YamlError{describe_os_error(EISDIR)};
        case S_IFIFO:
            return YamlError{"not a regular file but a FIFO"};
        case S_IFCHR:
            return YamlError{"not a regular file but a character device"};
        case S_IFBLK:
            return YamlError{"not a regular file but a block device"};
        default:
            return YamlError{"not a regular file"};
    }
}

}  // namespace

Result<LoadedConfig> read_config(const std::string& path) {
    // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer;
    // fstat then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error(Error::ConfigIO{path, {errno}});
    std::string text;
    struct stat status = {};
    {
        const FileDescriptor file(fd);
        if (::fstat(file.get(), &status) != 0) return Error(Error::ConfigIO{path, {errno}});
        if (auto reason = not_regular(status)) {
            return Error(Error::ConfigParse{path, std::move(*reason)});
        }
        auto read = read_file(file.get(), max_config_bytes);
        if (!read) {
            const ReadFileError& error = read.error();
            return Error(Error::ConfigParse{
                path,
                {error.kind == ReadFileError::Kind::too_large ? "larger than 1 MiB"
                                                              : describe_os_error(error.code)}});
        }
        text = std::move(*read);
    }

    MappingNotes notes;
    auto config = parse_config(text, &notes);
    if (!config) return Error(Error::ConfigParse{path, std::move(config).error()});

    const Report report = validate(*config);
    if (!report.empty()) return Error(Error::ConfigValidation{path, {render(report)}});

    std::vector<std::string> warnings = file_warnings(path, status.st_mode, status.st_uid);
    for (auto& warning : config_warnings(*config, notes)) {
        warnings.push_back(std::move(warning));
    }
    return LoadedConfig{std::move(*config), std::move(warnings)};
}

}  // namespace halvoran
