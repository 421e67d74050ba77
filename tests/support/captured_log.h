// A test fixture that installs the daemon's loggers over a string, so a test can read every
// record written at or above the level it chose; for the journal, the entries go to a list
// instead, never to the machine's journal.
#pragma once

#include <cerrno>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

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
    void TearDown() override { spdlog::drop_all(); }

    // With `journal`, the entries go to entries() while `journal_up`, else to the log as lines.
    void capture(spdlog::level::level_enum level, bool journal = false, bool journal_up = true) {
        ASSERT_TRUE(logging::install(std::make_shared<spdlog::sinks::ostream_sink_st>(out_), level,
                                     journal,
                                     [this, journal_up](const std::vector<std::string>& fields) {
                                         if (!journal_up) return -ECONNREFUSED;
                                         entries_.push_back(fields);
                                         return 0;
                                     }));
    }

    std::string log() const { return out_.str(); }
    // The journal's entries, each a list of "NAME=value".
    const std::vector<std::vector<std::string>>& entries() const { return entries_; }

    std::size_t times_logged(std::string_view part) const { return occurrences(out_.str(), part); }

  private:
    std::ostringstream out_;
    std::vector<std::vector<std::string>> entries_;
};

}  // namespace halvoran::testing
