// A test fixture that installs the daemon's loggers over a string, so a test can read every
// record written at or above the level it chose.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "daemon/logging.h"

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

    void capture(spdlog::level::level_enum level, bool journal = false) {
        ASSERT_TRUE(logging::install(std::make_shared<spdlog::sinks::ostream_sink_st>(out_), level,
                                     journal));
    }

    std::string log() const { return out_.str(); }

    std::size_t times_logged(std::string_view part) const { return occurrences(out_.str(), part); }

  private:
    std::ostringstream out_;
};

}  // namespace halvoran::testing
