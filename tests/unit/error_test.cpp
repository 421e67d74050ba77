/*
 * Pins the two written forms of Error. text() is the sentence for people, and debug() is a
 * structured form that names the kind, its fields and the source beneath it. The tests build
 * errors from their kinds directly, so no system call has to fail. They compare whole strings, so
 * a change of wording, spacing or quoting shows up here.
 */
#include "daemon/core/error.h"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// `text` is a std::string and not a C string because one expected text contains a NUL byte.
struct TextCase {
    Error error;
    std::string text;
};

TEST(ErrorTest, EveryKindHasItsText) {
    // The nftables message is passed on with its line feeds, the last one included. The NUL case
    // gives explicit lengths, since a plain literal would end at "add". System errors combine the
    // C library's message with the errno value, so ENOENT ends in "(os error 2)". Without a pid,
    // AlreadyRunning drops the whole parenthesis rather than show an empty one.
    const std::vector<TextCase> cases = {
        {Error::Nftables{"Error: No such file or directory\nlist table inet halvoran\n"},
         "nftables error: Error: No such file or directory\nlist table inet halvoran\n"},
        {Error::NulError{{3, std::string("add\0x", 5)}, std::string("add\0x", 5)},
         "CString construction error for '" + std::string("add\0x", 5) + "'"},
        {Error::ConfigIO{"/etc/x.yaml", {ENOENT}},
         "Unable to access config at '/etc/x.yaml': No such file or directory (os error 2)"},
        {Error::ConfigParse{"c.yaml",
                            {"ports: invalid type: unit value, expected a map at "
                             "line 1 column 7"}},
         "Unable to parse config at 'c.yaml': ports: invalid type: unit value, expected a map "
         "at line 1 column 7"},
        {Error::ConfigValidation{"c.yaml", {"global.period: Validation error: range [{}]"}},
         "Unable to validate config at 'c.yaml': global.period: Validation error: range [{}]"},
        {Error::ConfigureLogging{{{"no appender named stdout"}}},
         "Unable to configure logging: no appender named stdout"},
        {Error::InitLogging{},
         "Unable to init logging: attempted to set a logger after the "
         "logging system was already initialized"},
        {Error::RegisterSignal{SIGHUP, {EINVAL}},
         "Unable to register signal 1: Invalid argument (os error 22)"},
        {Error::Caps{{"capset failure: Operation not permitted (os error 1)"}},
         "Unable to drop capabilities: capset failure: Operation not permitted (os error 1)"},
        {Error::System{"watch the ruleset (bind)", {EPERM}},
         "Unable to watch the ruleset (bind): Operation not permitted (os error 1)"},
        {Error::AlreadyRunning{4321},
         "Another halvoran-nftables (pid 4321) already protects this network namespace"},
        {Error::AlreadyRunning{},
         "Another halvoran-nftables already protects this network namespace"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ErrorTest, DebugFormKeepsMultiLineMessagesOnOneLine) {
    // The message holds two line feeds, a tab and quotes. Each must come out as a backslash
    // escape, so that one error stays one line; text() keeps them raw.
    const Error error = Error::Nftables{"Error: Could not process rule\n\tdelete \"x\"\n"};
    EXPECT_EQ(error.debug(),
              R"(Nftables { msg: "Error: Could not process rule\n\tdelete \"x\"\n" })");
}

TEST(ErrorTest, DebugFormsNameKindFieldsAndSources) {
    EXPECT_EQ(
        Error(Error::RegisterSignal{SIGHUP, {EINVAL}}).debug(),
        R"(RegisterSignal { signal: 1, source: Os { code: 22, message: "Invalid argument" } })");
    EXPECT_EQ(
        Error(Error::ConfigIO{"/a b", {ENOENT}}).debug(),
        R"(ConfigIO { path: "/a b", source: Os { code: 2, message: "No such file or directory" } })");
    // The same two bytes appear in two forms: as numbers in the source, [97, 0], and as escaped
    // text in cmd. The leading 1 is the position of the NUL byte.
    EXPECT_EQ(Error(Error::NulError{{1, std::string("a\0", 2)}, std::string("a\0", 2)}).debug(),
              R"(NulError { source: NulError(1, [97, 0]), cmd: "a\0" })");
    EXPECT_EQ(Error(Error::InitLogging{}).debug(), "InitLogging { source: SetLoggerError(()) }");
    // The raw string needs its own delimiter x: the text contains a parenthesis followed by a
    // quote, which would end a plain R"( )" literal in the middle.
    EXPECT_EQ(
        Error(Error::System{"guard (bind)", {EPERM}}).debug(),
        R"x(System { doing: "guard (bind)", source: Os { code: 1, message: "Operation not permitted" } })x");
    // A known pid is wrapped as Some(12) here, while text() shows the bare number.
    EXPECT_EQ(Error(Error::AlreadyRunning{12}).debug(), "AlreadyRunning { pid: Some(12) }");
}

}  // namespace
}  // namespace halvoran
