// Loading the configuration file: open, read, map and validate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/os_error.h"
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

// The whole file, or why it cannot be had: a failed read, or more than max_config_bytes (the
// limit holds however the file grows while it is read).
Expected<std::string, YamlError> read_all(const FileDescriptor& file) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) return YamlError{describe_os_error(errno)};
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > max_config_bytes) return YamlError{"larger than 1 MiB"};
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
        auto read = read_all(file);
        if (!read) return Error(Error::ConfigParse{path, std::move(read).error()});
        text = std::move(*read);
    }

    std::vector<UnknownKey> unknown_keys;
    auto config = parse_config(text, &unknown_keys);
    if (!config) return Error(Error::ConfigParse{path, std::move(config).error()});

    const Report report = validate(*config);
    if (!report.empty()) return Error(Error::ConfigValidation{path, {render(report)}});

    std::vector<std::string> warnings = file_warnings(path, status.st_mode, status.st_uid);
    for (auto& warning : config_warnings(*config, unknown_keys)) {
        warnings.push_back(std::move(warning));
    }
    return LoadedConfig{std::move(*config), std::move(warnings)};
}

}  // namespace halvoran
