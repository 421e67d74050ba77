/*
 * Feeds argument lists to parse_command_line and checks what comes back: Options to run with, or
 * an EarlyExit with a status and a text. The helper parse puts the program's name in front and
 * files an exit's text under out or err by its status, so a test looks either at fields or at
 * text. The cases stand in tables that a loop walks through. Tests of the configuration file first
 * write one into a temporary directory, then name it with -F or hand it over as the user's own
 * file.
 */
#include "client/options.h"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"

namespace halvoran::knock {
namespace {

// At most one of out and err holds text, and both are empty when result holds Options. A test can
// therefore print err as the reason when it expected Options and got an exit.
struct Captured {
    std::variant<Options, EarlyExit> result;
    std::string out;
    std::string err;
};

// What the program would print: an early exit's text goes to standard output after --help or
// --version, to standard error otherwise.
Captured parse(std::vector<const char*> args, const std::string& user_file = "") {
    // Takes the place of argv[0], so the cases list just what a user types after the program's
    // name. args is a copy, so the caller's table stays as it was.
    args.insert(args.begin(), "halvoran-knock");
    // The user's file is handed in rather than looked up, which keeps a real configuration file of
    // whoever runs the tests out of the results. Tests that pass no user_file hand in an empty
    // path.
    auto result = parse_command_line(static_cast<int>(args.size()), args.data(),
                                     {user_file, getuid(), "/home/u"});
    // This pointer looks into result, so result may be moved from only on the path where the
    // pointer is null.
    const auto* early = std::get_if<EarlyExit>(&result);
    if (early == nullptr) return {std::move(result), "", ""};
    // Status 0 marks text that the user asked for; the usage errors below leave with status 2.
    const bool out = early->status == 0;
    // result is copied here, not moved: the parts of a braced list are evaluated from left to
    // right, so a move would empty the text before early->text is read for out and err.
    return {result, out ? early->text : "", out ? "" : early->text};
}

TEST(KnockOptionsTest, OptionsAndDefaults) {
    struct Case {
        std::vector<const char*> args;
        Options expected;
    };
    // The expected values stand in the order host, port, psk_file, period, timeout, mode, family,
    // key_port, wait, connections; those left out at the end keep the defaults of Options. Without
    // -P the key_port follows PORT, so port 65535 gives 65535, while -P 22 with PORT 2222 gives
    // 22. --genkey and --fingerprint take no HOST or PORT, which leaves an empty host and two
    // zeros.
    const Case cases[] = {
        {{"-k", "key", "host", "22"}, {"host", 22, "key", 30, 10, Mode::relay, Family::any, 22}},
        {{"--psk-file=key", "--period", "60", "--timeout", "3", "h", "65535"},
         {"h", 65535, "key", 60, 3, Mode::relay, Family::any, 65535}},
        {{"-k", "key", "-p", "86400", "-t", "1", "-4", "h", "1"},
         {"h", 1, "key", 86400, 1, Mode::relay, Family::ipv4, 1}},
        {{"-6", "--check", "-k", "key", "::1", "2222"},
         {"::1", 2222, "key", 30, 10, Mode::check, Family::ipv6, 2222}},
        {{"--fdpass", "-k", "key", "h", "22"},
         {"h", 22, "key", 30, 10, Mode::fdpass, Family::any, 22}},
        // Standard input can hold the key when the relay does not need it.
        {{"--print", "-k", "-", "h", "22"}, {"h", 22, "-", 30, 10, Mode::print, Family::any, 22}},
        {{"--check", "-k", "-", "h", "22"}, {"h", 22, "-", 30, 10, Mode::check, Family::any, 22}},
        {{"--fdpass", "-k", "-", "h", "22"}, {"h", 22, "-", 30, 10, Mode::fdpass, Family::any, 22}},
        // The number of the server's port 22, which a router in between reaches as 2222.
        {{"-P", "22", "-k", "key", "h", "2222"},
         {"h", 2222, "key", 30, 10, Mode::relay, Family::any, 22}},
        {{"--key-port=65535", "-k", "key", "h", "1"},
         {"h", 1, "key", 30, 10, Mode::relay, Family::any, 65535}},
        {{"--no-wait", "-k", "key", "h", "22"},
         {"h", 22, "key", 30, 10, Mode::relay, Family::any, 22, false}},
        {{"--connections", "8", "-k", "key", "h", "22"},
         {"h", 22, "key", 30, 10, Mode::relay, Family::any, 22, true, 8}},
        {{"--connections=64", "--check", "-k", "key", "h", "22"},
         {"h", 22, "key", 30, 10, Mode::check, Family::any, 22, true, 64}},
        // An IPv6 address in brackets, as in URLs.
        {{"-k", "key", "[2001:db8::1]", "22"},
         {"2001:db8::1", 22, "key", 30, 10, Mode::relay, Family::any, 22}},
        // Options after the positionals, values attached, flags bundled, "--" ends the options.
        {{"h", "22", "-kkey", "-p5", "--check"},
         {"h", 22, "key", 5, 10, Mode::check, Family::any, 22}},
        {{"-4k", "key", "h", "22"}, {"h", 22, "key", 30, 10, Mode::relay, Family::ipv4, 22}},
        {{"-k", "key", "--", "-h", "22"}, {"-h", 22, "key", 30, 10, Mode::relay, Family::any, 22}},
        {{"--genkey"}, {"", 0, "", 30, 10, Mode::genkey, Family::any, 0}},
        {{"--fingerprint", "-k", "key"}, {"", 0, "key", 30, 10, Mode::fingerprint, Family::any, 0}},
        {{"--psk-file=-", "--fingerprint"},
         {"", 0, "-", 30, 10, Mode::fingerprint, Family::any, 0}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        const auto* options = std::get_if<Options>(&parsed.result);
        // An ASSERT and not an EXPECT, as the lines below dereference the pointer. It ends the
        // whole test, so cases after a refused one do not run.
        ASSERT_NE(options, nullptr) << parsed.err;
        EXPECT_EQ(options->host, c.expected.host);
        EXPECT_EQ(options->port, c.expected.port);
        EXPECT_EQ(options->psk_file, c.expected.psk_file);
        EXPECT_EQ(options->period, c.expected.period);
        EXPECT_EQ(options->timeout, c.expected.timeout);
        EXPECT_EQ(options->mode, c.expected.mode);
        EXPECT_EQ(options->family, c.expected.family);
        EXPECT_EQ(options->key_port, c.expected.key_port);
        EXPECT_EQ(options->wait, c.expected.wait);
        EXPECT_EQ(options->connections, c.expected.connections);
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
}

TEST(KnockOptionsTest, ListenTakesAPortAnAddressAndAPortOrAUnixSocket) {
    struct Case {
        const char* listen;
        ListenAddress expected;
    };
    const Case cases[] = {
        {"8022", {"", "127.0.0.1", 8022}},
        {"0.0.0.0:1", {"", "0.0.0.0", 1}},
        {"[::1]:65535", {"", "::1", 65535}},
        {"/run/user/1000/knock.sock", {"/run/user/1000/knock.sock", "127.0.0.1", 0}},
    };
    for (const auto& c : cases) {
        // With --listen the key may come from standard input, which a plain relay refuses because
        // it needs that input for the data.
        const auto parsed = parse({"--listen", c.listen, "-k", "-", "h", "22"});
        const auto* options = std::get_if<Options>(&parsed.result);
        ASSERT_NE(options, nullptr) << parsed.err;
        EXPECT_EQ(options->mode, Mode::listen);
        EXPECT_EQ(options->listen.path, c.expected.path) << c.listen;
        EXPECT_EQ(options->listen.address, c.expected.address) << c.listen;
        EXPECT_EQ(options->listen.port, c.expected.port) << c.listen;
        // HOST stays the server to knock at and is not mixed up with the address to listen on.
        EXPECT_EQ(options->host, "h");
    }
}

TEST(KnockOptionsTest, MalformedLinesAreUsageErrorsThatNameTheFault) {
    // The slash and 107 letters make 108 bytes, one too many: sun_path has 108 bytes on Linux, and
    // the last is kept for the terminating zero. The string is a variable of its own because the
    // table holds a bare pointer into it.
    const std::string long_path = "/" + std::string(107, 'a');
    struct Case {
        std::vector<const char*> args;
        // The start of the message after the program's name. Several cases stop early, as "PORT:
        // ssh is not" does, where another case already checks the rest of the sentence.
        const char* message;
    };
    const Case cases[] = {
        {{"host", "22"}, "--psk-file is required"},
        {{"-k", "key", "host"}, "PORT is required"},
        {{"-k", "key"}, "HOST is required"},
        {{"-k", "key", "host", "0"}, "PORT: 0 is not a number from 1 to 65535"},
        {{"-k", "key", "host", "65536"}, "PORT: 65536 is not a number from 1 to 65535"},
        {{"-k", "key", "host", "ssh"}, "PORT: ssh is not"},  // service names are not ports
        {{"-k", "key", "host", "+22"}, "PORT: +22 is not"},
        {{"-k", "key", "-p", "0", "host", "22"}, "--period: 0 is not a number from 1 to 86400"},
        // Above a day, as the daemon.
        {{"-k", "key", "-p", "86401", "host", "22"}, "--period: 86401 is not"},
        {{"-k", "key", "-t", "0", "host", "22"}, "--timeout: 0 is not"},  // no time to connect
        {{"-k", "key", "-t", "-1", "host", "22"}, "--timeout: -1 is not"},
        {{"-k", "key", "-P", "0", "host", "22"}, "--key-port: 0 is not a number from 1 to 65535"},
        {{"-k", "key", "-P", "65536", "host", "22"}, "--key-port: 65536 is not"},
        {{"-k", "key", "--connections", "0", "h", "22"},
         "--connections: 0 is not a number from 1 to 64"},
        {{"-k", "key", "--connections", "65", "h", "22"}, "--connections: 65 is not"},
        {{"--genkey", "--connections", "2"}, "--genkey takes no other argument"},
        {{"-k", "key", "--listen", "0", "h", "22"}, "--listen: 0 is not a number from 1 to 65535"},
        {{"-k", "key", "--listen", "::1:8022", "h", "22"},
         "--listen: an IPv6 address stands in brackets, as in [::1]:8022"},
        {{"-k", "key", "--listen", "localhost:8022", "h", "22"},
         "--listen: localhost is not an IPv4 or IPv6 address"},
        {{"-k", "key", "--listen", "127.0.0.1:", "h", "22"}, "--listen:  is not a number"},
        {{"-k", "key", "--listen", long_path.c_str(), "h", "22"},
         "--listen: a Unix socket's path has at most 107 bytes"},
        {{"-k", "key", "--listen", "8022", "--check", "h", "22"},
         "--listen and --check exclude each other"},
        {{"-k", "key", "--listen", "8022"}, "HOST is required"},
        {{"-k", "key", "-4", "-6", "host", "22"}, "-4 and -6 exclude each other"},
        {{"-k", "key", "--check", "--print", "h", "22"}, "--check and --print exclude each other"},
        {{"-k", "key", "--check", "--fdpass", "h", "22"}, "--check and --fdpass exclude"},
        {{"-k", "key", "--print", "--fdpass", "h", "22"}, "--print and --fdpass exclude"},
        {{"-k", "key", "--genkey", "h", "22"}, "--genkey takes no other argument"},
        {{"--genkey", "--period", "60"}, "--genkey takes no other argument"},
        {{"--fingerprint"}, "--psk-file is required"},
        {{"--fingerprint", "-k", "key", "h", "22"},
         "--fingerprint takes no other argument than --psk-file"},
        {{"--fingerprint", "-k", "key", "-p", "60"},
         "--fingerprint takes no other argument than --psk-file"},
        {{"--fingerprint", "--genkey"}, "--fingerprint and --genkey exclude each other"},
        {{"-k", "key", "--print", "--fingerprint", "h", "22"},
         "--print and --fingerprint exclude each other"},
        // Relaying needs standard input for the data.
        {{"-k", "-", "host", "22"}, "--psk-file: \"-\" needs --check, --print or --fdpass"},
        // Unknown options are named, wherever they stand.
        {{"-k", "key", "--frobnicate", "host", "22"}, "unknown option --frobnicate"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-k", "key", "host", "22", "--bogus=1"}, "unknown option --bogus"},
        {{"-x", "-k", "key", "host", "22"}, "unknown option -x"},
        {{"-4x", "-k", "key", "host", "22"}, "unknown option -x"},
        {{"-k", "key", "host", "22", "extra"}, "unexpected argument extra"},
        {{"host", "22", "-k"}, "--psk-file needs a value"},
        {{"-k", "key", "--check=yes", "host", "22"}, "--check takes no value"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        const auto* exit = std::get_if<EarlyExit>(&parsed.result);
        ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.args);
        // The status is what a calling script can test. It also makes parse file the text under
        // err, which the next two checks rely on.
        EXPECT_EQ(exit->status, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.out, "") << ::testing::PrintToString(c.args);
        // rfind with position 0 looks at the start of the text alone, so 0 means that the text
        // begins with the message and npos that it does not.
        EXPECT_EQ(parsed.err.rfind(std::string("halvoran-knock: ") + c.message, 0), 0u)
            << ::testing::PrintToString(c.args) << ": " << parsed.err;
        // The line feed in front requires the pointer to --help to stand on a line of its own
        // after the message.
        EXPECT_NE(parsed.err.find("\nRun with --help for more information.\n"), std::string::npos)
            << parsed.err;
    }
}

// The user's file fills in what the command line leaves out; -F names another, which must
// exist. A fault in a file names its line and needs no pointer to --help.
TEST(KnockOptionsTest, TheConfigurationFileFillsInTheRest) {
    // Declared first so that the directory and the strings with its paths outlive the table, whose
    // args keep bare pointers from c_str().
    testing::TempDir dir;
    // "Host h" gives no port and applies to port 22 as well, while the next file names the port
    // with "h:22". Both keys are relative names, and the cases expect them in the directory of the
    // configuration file, not in the working directory.
    const std::string user = dir.write("user", "Host h\n  Key user.key\n  Period 60\n");
    const std::string other = dir.write("other", "Host h:22\n  Key other.key\n  KeyPort 2222\n");
    const std::string broken = dir.write("broken", "Host h\n  Perid 60\n");
    struct Case {
        std::vector<const char*> args;
        std::string user_file;
        std::string psk_file;
        std::uint64_t period;
        std::uint16_t key_port;
    };
    // The command line wins over the file: -p 5 beats Period 60, and -P 22 beats KeyPort 2222. A
    // file named with -F replaces the user's file instead of adding to it, so the third case has
    // the default period 30 and not 60. The last case shows that a user's file that does not exist
    // is no fault as long as -k gives the key.
    const Case cases[] = {
        {{"h", "22"}, user, dir.path() + "/user.key", 60, 22},
        {{"-p", "5", "h", "22"}, user, dir.path() + "/user.key", 5, 22},
        {{"-F", other.c_str(), "h", "22"}, user, dir.path() + "/other.key", 30, 2222},
        {{"--config", other.c_str(), "-P", "22", "h", "22"}, "", dir.path() + "/other.key", 30, 22},
        {{"-k", "key", "h", "22"}, dir.path() + "/missing", "key", 30, 22},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args, c.user_file);
        const auto* options = std::get_if<Options>(&parsed.result);
        ASSERT_NE(options, nullptr) << parsed.err;
        EXPECT_EQ(options->psk_file, c.psk_file);
        EXPECT_EQ(options->period, c.period);
        EXPECT_EQ(options->key_port, c.key_port);
    }

    // The same absence is an error once the user has asked for the file with -F. The text is
    // compared whole, which also shows that no pointer to --help follows.
    const auto missing = parse({"-F", "/nonexistent/config", "h", "22"});
    EXPECT_EQ(missing.err,
              "halvoran-knock: cannot open /nonexistent/config: No such file or directory (os "
              "error 2)\n");
    // Here the file comes in as the user's own, without -F: it may be missing, but a fault inside
    // it still ends the program. Perid stands on the second line, hence the 2 after the path.
    const auto faulty = parse({"h", "22"}, broken);
    EXPECT_EQ(faulty.err, "halvoran-knock: " + broken +
                              ":2: unknown keyword Perid (Host, Key, Period, Connections and "
                              "KeyPort are known)\n");
    // The file is sound but has no entry for this host, so the key is what is missing. That is a
    // usage error, with the pointer to --help, and it names the host, the port and the file that
    // was searched, so the user can add a Key there.
    const auto keyless = parse({"elsewhere", "22"}, user);
    EXPECT_EQ(keyless.err,
              "halvoran-knock: --psk-file is required (or a Key for elsewhere port 22 "
              "in " +
                  user + ")\nRun with --help for more information.\n");
}

TEST(KnockOptionsTest, SocksServesTheFilesHosts) {
    testing::TempDir dir;
    const std::string file = dir.write("config", "Host h\n  Key k\n");
    // No HOST, PORT or key is given, which other modes would refuse: with --socks they come from
    // the file's entries. The address takes the same form as for --listen.
    const auto parsed = parse({"--socks", "[::1]:1080", "-F", file.c_str()});
    const auto* options = std::get_if<Options>(&parsed.result);
    ASSERT_NE(options, nullptr) << parsed.err;
    EXPECT_EQ(options->mode, Mode::socks);
    EXPECT_EQ(options->listen.address, "::1");
    EXPECT_EQ(options->listen.port, 1080);
    // The configuration stays in the options with its path, as hosts still have to be looked up in
    // it after parsing.
    EXPECT_EQ(options->config.path(), file);

    struct Case {
        std::vector<const char*> args;
        std::string user_file;
        std::string message;
    };
    // Without a file there is no host to serve, so a missing user's file, harmless elsewhere, is
    // an error here. The other cases pass a file that exists, so that the fault they are about is
    // the one reported.
    const Case cases[] = {
        {{"--socks", "1080", "h", "22"}, file, "--socks takes no HOST or PORT"},
        {{"--socks", "1080"},
         dir.path() + "/none",
         "--socks serves the hosts that a configuration file names, and there is no " + dir.path() +
             "/none (give one with -F FILE)"},
        {{"--socks", "1080", "--listen", "1081"}, file, "--socks and --listen exclude each other"},
        {{"--socks", "localhost:1080"}, file, "--socks: localhost is not an IPv4 or IPv6 address"},
    };
    for (const auto& c : cases) {
        const auto refused = parse(c.args, c.user_file);
        // As above, only the beginning is compared; a pointer to --help may follow.
        EXPECT_EQ(refused.err.rfind("halvoran-knock: " + c.message, 0), 0u) << refused.err;
    }
}

TEST(KnockOptionsTest, VersionPrintsNameAndVersion) {
    // The flag stands alone, so the version must be printed before a missing key or HOST is
    // complained about.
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
    // Pieces are searched for instead of the whole text, so the layout of the help can change
    // without breaking the test. The doubled backslashes stand for the characters \n as the help
    // shows them, not for a line feed. "=30" and "=10" are the defaults of --period and --timeout
    // that OptionsAndDefaults expects.
    for (const char* text : {"halvoran-knock 0.4.0",
                             "HOST",
                             "PORT",
                             "-k,--psk-file",
                             "FILE",
                             "(\\n or \\r\\n) is not part of the key",
                             "-p,--period",
                             "SECONDS",
                             "=30",
                             "-t,--timeout",
                             "=10",
                             "-P,--key-port",
                             "--no-wait",
                             "--connections N",
                             "--listen [ADDRESS:]PORT",
                             "--socks [ADDRESS:]PORT",
                             "-F,--config FILE",
                             "~/.config/halvoran-knock/config",
                             "ProxyCommand halvoran-knock %h %p",
                             "--genkey",
                             "--fingerprint -k FILE",
                             "[2001:db8::1]",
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
