#include "client/options.h"

#include <iostream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

struct Captured {
    std::variant<Options, EarlyExit> result;
    std::string out;
    std::string err;
};

Captured parse(std::vector<const char*> args) {
    args.insert(args.begin(), "halvoran-knock");
    std::ostringstream out, err;
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    auto result = parse_command_line(static_cast<int>(args.size()), args.data());
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return {std::move(result), out.str(), err.str()};
}

TEST(KnockOptionsTest, OptionsAndDefaults) {
    struct Case {
        std::vector<const char*> args;
        Options expected;
    };
    const Case cases[] = {
        {{"-k", "key", "host", "22"}, {"host", 22, "key", 30, 10, Mode::relay, Family::any}},
        {{"--psk-file=key", "--period", "60", "--timeout", "3", "h", "65535"},
         {"h", 65535, "key", 60, 3, Mode::relay, Family::any}},
        {{"-k", "key", "-p", "86400", "-t", "1", "-4", "h", "1"},
         {"h", 1, "key", 86400, 1, Mode::relay, Family::ipv4}},
        {{"-6", "--check", "-k", "key", "::1", "2222"},
         {"::1", 2222, "key", 30, 10, Mode::check, Family::ipv6}},
        {{"--fdpass", "-k", "key", "h", "22"}, {"h", 22, "key", 30, 10, Mode::fdpass, Family::any}},
        // Standard input can hold the key when the relay does not need it.
        {{"--print", "-k", "-", "h", "22"}, {"h", 22, "-", 30, 10, Mode::print, Family::any}},
        {{"--check", "-k", "-", "h", "22"}, {"h", 22, "-", 30, 10, Mode::check, Family::any}},
        {{"--fdpass", "-k", "-", "h", "22"}, {"h", 22, "-", 30, 10, Mode::fdpass, Family::any}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        const auto* options = std::get_if<Options>(&parsed.result);
        ASSERT_NE(options, nullptr) << parsed.err;
        EXPECT_EQ(options->host, c.expected.host);
        EXPECT_EQ(options->port, c.expected.port);
        EXPECT_EQ(options->psk_file, c.expected.psk_file);
        EXPECT_EQ(options->period, c.expected.period);
        EXPECT_EQ(options->timeout, c.expected.timeout);
        EXPECT_EQ(options->mode, c.expected.mode);
        EXPECT_EQ(options->family, c.expected.family);
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
}

TEST(KnockOptionsTest, MalformedLinesAreUsageErrorsOnStderr) {
    const std::vector<std::vector<const char*>> cases = {
        {"host", "22"},                                  // no key file
        {"-k", "key", "host"},                           // no port
        {"-k", "key"},                                   // no host
        {"-k", "key", "host", "0"},                      // port out of range
        {"-k", "key", "host", "65536"},                  // port out of range
        {"-k", "key", "host", "ssh"},                    // service names are not ports
        {"-k", "key", "-p", "0", "host", "22"},          // period below 1 s
        {"-k", "key", "-p", "86401", "host", "22"},      // period above a day, as the daemon
        {"-k", "key", "-t", "0", "host", "22"},          // no time to connect
        {"-k", "key", "-4", "-6", "host", "22"},         // families exclude each other
        {"-k", "key", "--check", "--print", "h", "22"},  // modes exclude each other
        {"-k", "key", "--check", "--fdpass", "h", "22"},
        {"-k", "key", "--print", "--fdpass", "h", "22"},
        {"-k", "-", "host", "22"},  // relaying needs standard input for the data
        {"-k", "key", "--frobnicate", "host", "22"},
        {"-k", "key", "host", "22", "extra"},
    };
    for (const auto& args : cases) {
        const auto parsed = parse(args);
        const auto* exit = std::get_if<EarlyExit>(&parsed.result);
        ASSERT_NE(exit, nullptr) << ::testing::PrintToString(args);
        EXPECT_EQ(exit->status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(parsed.out, "") << ::testing::PrintToString(args);
        EXPECT_NE(parsed.err, "") << ::testing::PrintToString(args);
    }
}

TEST(KnockOptionsTest, VersionPrintsNameAndVersion) {
    for (const char* flag : {"-V", "--version"}) {
        const auto parsed = parse({flag});
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
        EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 0);
        EXPECT_EQ(parsed.out, "halvoran-knock 0.4.0\n");
    }
}

TEST(KnockOptionsTest, HelpShowsEveryOptionAndHowTheKeyIsRead) {
    const auto parsed = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed.result));
    EXPECT_EQ(std::get<EarlyExit>(parsed.result).status, 0);
    for (const char* text : {"halvoran-knock 0.4.0",
                             "HOST",
                             "PORT",
                             "-k,--psk-file",
                             "FILE",
                             "one trailing line end (\\n or \\r\\n) is not part of the key",
                             "-p,--period",
                             "SECONDS",
                             "=30",
                             "-t,--timeout",
                             "=10",
                             "--check",
                             "--print",
                             "--fdpass",
                             "-4",
                             "-6",
                             "-h,--help",
                             "-V,--version",
                             "CAP_NET_ADMIN",
                             "setcap cap_net_admin+ep",
                             "ProxyCommand='halvoran-knock -k KEYFILE %h %p'",
                             "ProxyUseFdpass=yes"}) {
        EXPECT_NE(parsed.out.find(text), std::string::npos) << text << "\n" << parsed.out;
    }
}

}  // namespace
}  // namespace halvoran::knock
