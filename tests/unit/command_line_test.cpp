/*
 * Checks parse_command_line by the result it returns and the text it writes to the standard
 * streams. The helper parse redirects std::cout and std::cerr, makes the call and hands back the
 * result and both texts as one Captured value. A test then takes out the alternative it expects: a
 * CommandLine with the options, or an EarlyExit with a status. Usage errors give status 2 and text
 * on stderr alone; version and help give status 0 and text on stdout. The redirection is
 * process-wide, so calls of parse must not overlap.
 */
#include "daemon/main/command_line.h"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// parse fills this by position. out and err have one type, so swapping them would still compile
// and turn the stream checks around.
struct Captured {
    std::variant<CommandLine, EarlyExit> result;
    std::string out;
    std::string err;
};

Captured parse(std::vector<const char*> args) {
    // Index 0 is the program name, so the tests list just what follows it. args is a copy, and the
    // caller's list stays without the name.
    args.insert(args.begin(), "halvoran-nftables");
    std::ostringstream out, err;
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    auto result = parse_command_line(static_cast<int>(args.size()), args.data());
    // The old buffers go back before the return: out and err end with this function, and std::cout
    // would be left pointing at a destroyed buffer.
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return {std::move(result), out.str(), err.str()};
}

TEST(CommandLineTest, OptionsAndDefaults) {
    // Rows fill this by position and may stop early, leaving the defaults. A row that sets status
    // must therefore write out check first, and a new field belongs at the end.
    struct Case {
        std::vector<const char*> args;
        bool debug;
        std::string config;
        bool check = false;
        bool status = false;
        std::optional<Explain> explain = std::nullopt;
        bool json = false;
    };
    // The three largest values are accepted here, and one more of each (65536, 4294967296,
    // 253402300800) is refused in the next test. `--at=0` must give a time of 0, which differs
    // from no time at all, and it may stand before the `--explain` it belongs to.
    const Case cases[] = {
        {{}, false, "/etc/halvoran-nftables/config.yaml"},
        {{"--debug"}, true, "/etc/halvoran-nftables/config.yaml"},
        {{"-c", "/tmp/a.yaml"}, false, "/tmp/a.yaml"},
        {{"--config", "/tmp/a.yaml", "--debug"}, true, "/tmp/a.yaml"},
        {{"--config=/tmp/b.yaml"}, false, "/tmp/b.yaml"},
        {{"--check"}, false, "/etc/halvoran-nftables/config.yaml", true},
        {{"-t", "-c", "/tmp/a.yaml"}, false, "/tmp/a.yaml", true},
        {{"--status"}, false, "/etc/halvoran-nftables/config.yaml", false, true},
        {{"--status", "--json"},
         false,
         "/etc/halvoran-nftables/config.yaml",
         false,
         true,
         std::nullopt,
         true},
        {{"--explain", "22", "3141592653"},
         false,
         "/etc/halvoran-nftables/config.yaml",
         false,
         false,
         Explain{22, 3141592653, std::nullopt}},
        // The largest values; decimal only, so a leading zero stays decimal.
        {{"-c", "/tmp/a.yaml", "--explain", "65535", "4294967295", "--at", "253402300799"},
         false,
         "/tmp/a.yaml",
         false,
         false,
         Explain{65535, 4294967295, 253402300799}},
        {{"--at=0", "--explain", "022", "0"},
         false,
         "/etc/halvoran-nftables/config.yaml",
         false,
         false,
         Explain{22, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        const auto* options = std::get_if<CommandLine>(&parsed.result);
        // The pointer is null when the line was refused. Stopping here keeps the checks below from
        // dereferencing it, and the captured stderr tells why.
        ASSERT_NE(options, nullptr) << parsed.err;
        EXPECT_EQ(options->debug, c.debug);
        EXPECT_EQ(options->config, c.config);
        EXPECT_EQ(options->check, c.check);
        EXPECT_EQ(options->status, c.status);
        EXPECT_EQ(options->explain, c.explain);
        EXPECT_EQ(options->json, c.json);
    }
}

TEST(CommandLineTest, MalformedLinesAreUsageErrorsOnStderr) {
    // Besides missing, surplus and unreadable values, the rows cover options that do not go
    // together: two of check, status and explain at once, `--at` without `--explain`, and `--json`
    // without `--status`. The empty string after `--at` is an argument that is present but holds
    // no number.
    for (const auto& args :
         std::vector<std::vector<const char*>>{{"-c"},
                                               {"--config"},
                                               {"--frobnicate"},
                                               {"positional"},
                                               {"--check", "--status"},
                                               {"--explain"},
                                               {"--explain", "22"},
                                               {"--explain", "22", "1", "2"},
                                               {"--explain", "65536", "1"},
                                               {"--explain", "ssh", "1"},
                                               {"--explain", "22", "4294967296"},
                                               {"--explain", "22", "-1"},
                                               {"--explain", "22", "0x10"},
                                               {"--explain", "22", "1", "--at", "253402300800"},
                                               {"--explain", "22", "1", "--at", "yesterday"},
                                               {"--explain", "22", "1", "--at", ""},
                                               {"--at", "1700000000"},
                                               {"--explain", "22", "1", "--check"},
                                               {"--status", "--explain", "22", "1"},
                                               {"--json"},
                                               {"--check", "--json"}}) {
        const auto parsed = parse(args);
        const auto* exit = std::get_if<EarlyExit>(&parsed.result);
        ASSERT_NE(exit, nullptr) << ::testing::PrintToString(args);
        EXPECT_EQ(exit->status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(parsed.out, "") << ::testing::PrintToString(args);
        EXPECT_NE(parsed.err, "") << ::testing::PrintToString(args);
    }
}

TEST(CommandLineTest, VersionPrintsNameAndVersion) {
    // The comparison is exact, with the line break. A new version number has to be entered here
    // and in the help test.
    for (const char* flag : {"-V", "--version"}) {
        const auto parsed = parse({flag});
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
        EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 0);
        EXPECT_EQ(parsed.out, "halvoran-nftables 0.4.0\n");
    }
}

TEST(CommandLineTest, HelpShowsEveryOption) {
    const auto parsed = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
    EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 0);
    // The texts are searched for one by one, so their order and the column widths are free, but a
    // text broken over two lines would not be found.
    for (const char* text : {"halvoran-nftables 0.4.0",
                             "TCP Sequence number-based knocking; nftables based server "
                             "protector",
                             "Usage:",
                             "-c,--config",
                             "CONFIG",
                             "/etc/halvoran-nftables/config.yaml",
                             "Configuration path",
                             "--debug",
                             "Enable debug logging",
                             "-t,--check",
                             "Check the configuration file",
                             "--status",
                             "--json",
                             "--explain",
                             "PORT NUMBER",
                             "--at",
                             "UNIX_TIME",
                             "-h,--help",
                             "Print help information",
                             "-V,--version",
                             "Print version information"}) {
        EXPECT_NE(parsed.out.find(text), std::string::npos) << text << "\n" << parsed.out;
    }
}

}  // namespace
}  // namespace halvoran
