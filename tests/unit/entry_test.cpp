// The process entry's last line of defence: an exception that escapes is a fatal error with a
// message, never a silent end.
#include "daemon/main/entry.h"

#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

TEST(EntryTest, AnEscapingExceptionIsAFatalErrorThatSaysWhat) {
    EXPECT_EQ(fatal_on_exception([] { return 0; }), 0);
    const struct {
        std::function<int()> body;
        const char* said;
    } cases[] = {
        {[]() -> int { throw std::runtime_error("boom"); },
         "Fatal error: boom\nFatal error, exiting\n"},
        {[]() -> int { throw std::bad_alloc(); },
         "Fatal error: std::bad_alloc\nFatal error, exiting\n"},
        {[]() -> int { throw 7; },
         "Fatal error: an exception of unknown type\nFatal error, exiting\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fatal_on_exception(c.body), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    }
}

}  // namespace
}  // namespace halvoran
