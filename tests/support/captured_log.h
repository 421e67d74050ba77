// A test fixture that installs the daemon's loggers over a string, so a test can read every
// record written at or above the level it chose; for the journal, the entries go to a list
// instead, never to the machine's journal.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/fd.h"
#include "daemon/core/logging.h"

namespace halvoran::testing {

// How often `part` occurs in `text`, overlaps included.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class CapturedLog : public ::testing::Test {
  protected:
    void TearDown() override {
        spdlog::drop_all();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // With `journal`, the entries go to entries() while the journal is up and has its socket
    // (`socket`, by default one that the fixture makes), else to the log as lines.
    void capture(spdlog::level::level_enum level, bool journal = false, bool journal_up = true,
                 std::optional<std::string> socket = std::nullopt) {
        journal_up_ = journal_up;
        ASSERT_TRUE(logging::install(
            std::make_shared<spdlog::sinks::ostream_sink_st>(out_), level, journal,
            [this](const std::vector<std::string>& fields) {
                if (!journal_up_) return -ECONNREFUSED;
                entries_.push_back(fields);
                return 0;
            },
            socket ? *socket : journal_socket()));
    }

    void set_journal_up(bool up) { journal_up_ = up; }

    // A socket in a folder of the test's own, made on first use, that stands in for the journal's.
    const std::string& journal_socket() {
        if (folder_.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "captured_log.XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
            folder_ = pattern;
            socket_ = folder_ + "/socket";
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socket_.copy(address.sun_path, sizeof address.sun_path - 1);
            const Fd bound(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!bound || bind(bound.get(), reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) != 0) {
                throw std::runtime_error("bind " + socket_);
            }
        }
        return socket_;
    }

    std::string log() const { return out_.str(); }
    // The journal's entries, each a list of "NAME=value".
    const std::vector<std::vector<std::string>>& entries() const { return entries_; }

    std::size_t times_logged(std::string_view part) const { return occurrences(out_.str(), part); }

  private:
    bool journal_up_ = true;
    std::string folder_;
    std::string socket_;
    std::ostringstream out_;
    std::vector<std::vector<std::string>> entries_;
};

}  // namespace halvoran::testing
