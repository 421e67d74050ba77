// Loading the configuration file: open, read, map and validate.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.h"
#include "daemon/config/config.h"
#include "daemon/config/mapping.h"
#include "daemon/config/validation.h"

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

// The whole file, or the error number of the read that failed.
Expected<std::string, int> read_all(const FileDescriptor& file) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) return errno;
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

Result<Config> read_config(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(Error::ConfigIO{path, {errno}});
    std::string text;
    {
        const FileDescriptor file(fd);
        auto read = read_all(file);
        if (!read) return Error(Error::ConfigParse{path, {describe_os_error(read.error())}});
        text = std::move(*read);
    }

    auto config = parse_config(text);
    if (!config) return Error(Error::ConfigParse{path, std::move(config).error()});

    const Report report = validate(*config);
    if (!report.empty()) return Error(Error::ConfigValidation{path, {render(report)}});
    return std::move(*config);
}

}  // namespace halvoran
