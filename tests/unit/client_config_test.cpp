// The client's configuration file: which stanza's settings a host and port get, what wins, and
// how a bad line or an unsafe file is reported.
#include "client/client_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/target_options.h"
#include "tests/support/daemon.h"

namespace halvoran::knock {
namespace {

// Nothing is read from here: parse gets its text directly and uses the path for messages and as
// the place that relative key files start from.
constexpr const char* path = "/home/u/.config/halvoran-knock/config";

// Parses text that should be valid, with a fixed home folder so that ~/ expands the same for
// everyone. On an error the test is marked as failed and goes on with an empty configuration.
ClientConfig parsed(const std::string& text) {
    auto config = ClientConfig::parse(text, path, "/home/u");
    EXPECT_TRUE(config) << config.error();
    return config ? std::move(*config) : ClientConfig();
}

TEST(GlobTest, StarsQuestionMarksAndCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // A star may match nothing, while a question mark needs exactly one character, so
    // db?.example.org does not match db.example.org. For *a*b against xxaxxbxb the second star has
    // to reach past the first b, since the pattern must use up the whole name.
    const Case cases[] = {
        {"*", "anything.example.org", true},
        {"*", "", true},
        {"*.example.org", "db.example.org", true},
        {"*.example.org", "example.org", false},
        {"db?.example.org", "db1.example.org", true},
        {"db?.example.org", "db.example.org", false},
        {"DB.Example.ORG", "db.example.org", true},
        {"db*", "db", true},
        {"*a*b", "xxaxxbxb", true},
        {"*a*b", "xxaxxbx", false},
        {"192.0.2.*", "192.0.2.17", true},
        {"192.0.2.*", "192.0.20.1", false},
        {"2001:db8::*", "2001:db8::1", true},
        {"exact", "exactly", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
}

// For each setting the first stanza that matches and sets it wins, as in ssh_config; a port in
// the pattern narrows it to that port.
TEST(ClientConfigTest, EachSettingComesFromTheFirstMatchingStanza) {
    // Each setting is decided separately. For db.example.org:5432 the key comes from its own
    // stanza, the period 60 from the next one, and the connections stay at 2 from the lines before
    // the first Host, ahead of 16 and 4. Within a stanza the first value wins too, so Period 90 is
    // never used.
    const ClientConfig config = parsed(
        "# Lines before the first Host apply to every host\n"
        "Connections 2\n"
        "\n"
        "Host db.example.org:5432\n"
        "    Key ~/.config/knock/db.key\n"
        "    Connections 16\n"
        "Host *.example.org !old.example.org\n"
        "    key   ~/.ssh/example.key\n"
        "    PERIOD=60\n"
        "    Connections 4\n"
        "    Period 90\n"
        "Host [2001:db8::1]:22 192.0.2.1\n"
        "    Key \"/keys/with space.key\"\n"
        "    KeyPort 22\n"
        "Host *\n"
        "    Key relative.key\n"
        "    Period 10\n");
    struct Case {
        const char* host;
        std::uint16_t port;
        HostLookup expected;
    };
    const Case cases[] = {
        {"db.example.org", 5432, {{"/home/u/.config/knock/db.key", 60, 2, {}}, true}},
        {"db.example.org", 22, {{"/home/u/.ssh/example.key", 60, 2, {}}, true}},
        {"DB.EXAMPLE.ORG", 5432, {{"/home/u/.config/knock/db.key", 60, 2, {}}, true}},
        {"old.example.org", 22, {{"/home/u/.config/halvoran-knock/relative.key", 10, 2, {}}, true}},
        {"2001:db8::1", 22, {{"/keys/with space.key", 10, 2, 22}, true}},
        {"2001:db8::1", 23, {{"/home/u/.config/halvoran-knock/relative.key", 10, 2, {}}, true}},
        {"192.0.2.1", 2222, {{"/keys/with space.key", 10, 2, 22}, true}},
    };
    for (const auto& c : cases) {
        const HostLookup found = config.lookup(c.host, c.port);
        EXPECT_EQ(found.settings, c.expected.settings) << c.host << " port " << c.port;
        EXPECT_EQ(found.named, c.expected.named) << c.host << " port " << c.port;
    }
}

// Lines before the first Host set defaults, but name no host: the SOCKS front serves only what
// a Host line names.
TEST(ClientConfigTest, OnlyHostLinesNameHosts) {
    const ClientConfig config = parsed("Period 60\nHost a.example.org b.example.org:443\nKey k\n");
    EXPECT_TRUE(config.lookup("a.example.org", 1).named);
    EXPECT_TRUE(config.lookup("b.example.org", 443).named);
    EXPECT_FALSE(config.lookup("b.example.org", 80).named);
    // No Host line matches, yet the period set before the first Host still applies. The settings
    // alone therefore cannot tell whether a host was named.
    const HostLookup other = config.lookup("c.example.org", 22);
    EXPECT_FALSE(other.named);
    EXPECT_EQ(other.settings, (HostSettings{{}, 60, {}, {}}));
    EXPECT_FALSE(ClientConfig().lookup("a.example.org", 1).named);
}

// The command line wins over the file; what neither gives has its default.
TEST(ClientConfigTest, TheCommandLineWins) {
    Options front;
    front.config = parsed("Host h\n  Key file.key\n  Period 60\n  Connections 8\n  KeyPort 22\n");
    struct Case {
        HostSettings given;
        const char* host;
        HostSettings expected;
    };
    // The third case gives just a period, so the rest still comes from the file. In the last one
    // no stanza matches: the period is 30, the connections 1, and the key port is the target port
    // itself, 2200. A key file from the command line is kept as given, not placed in the
    // configuration's folder.
    const Case cases[] = {
        {{}, "h", {"/home/u/.config/halvoran-knock/file.key", 60, 8, 22}},
        {{"cli.key", 5, 1, 2222}, "h", {"cli.key", 5, 1, 2222}},
        {{{}, 5, {}, {}}, "h", {"/home/u/.config/halvoran-knock/file.key", 5, 8, 22}},
        {{"cli.key", {}, {}, {}}, "other", {"cli.key", 30, 1, 2200}},
    };
    for (const auto& c : cases) {
        front.given = c.given;
        const auto options = options_for(front, c.host, 2200);
        ASSERT_TRUE(options) << options.error();
        EXPECT_EQ(options->psk_file, c.expected.key_file);
        EXPECT_EQ(options->period, c.expected.period);
        EXPECT_EQ(options->connections, c.expected.connections);
        EXPECT_EQ(options->key_port, c.expected.key_port);
        EXPECT_EQ(options->host, c.host);
        EXPECT_EQ(options->port, 2200);
    }
    // The loop leaves its last case's cli.key in place, which would count as a key here.
    front.given = {};
    const auto keyless = options_for(front, "other", 22);
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error(),
              std::string("--psk-file is required (or a Key for other port 22 in ") + path + ")");
}

TEST(ClientConfigTest, ErrorsNameTheFileAndLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"Host\n", "1: Host needs a pattern"},
        {"# comment\n\nPeriod 0\n", "3: Period: 0 is not a number from 1 to 86400"},
        {"Host h\n  Period 86401\n", "2: Period: 86401 is not a number from 1 to 86400"},
        {"Host h\r\n  Connections 65\r\n", "2: Connections: 65 is not a number from 1 to 64"},
        {"Host h\n  KeyPort 65536\n", "2: KeyPort: 65536 is not a number from 1 to 65535"},
        {"Host h\n  Key\n", "2: Key needs a value"},
        {"Host h\n  Key a b\n", "2: Key takes one value"},
        {"Host h\n  Key \"a b\n", "2: a quote is not closed"},
        {"Host h\n  Key ~bob/k\n", "2: Key: ~bob/k: only ~ and ~/ stand for a home folder"},
        {"Host h\n  User me\n",
         "2: unknown keyword User (Host, Key, Period, Connections and "
         "KeyPort are known)"},
        {"Host h:ssh\n", "1: Host: the port of h:ssh: ssh is not a number from 1 to 65535"},
        {"Host h:0\n", "1: Host: the port of h:0: 0 is not a number"},
        {"Host [::1\n", "1: Host: [::1 has no closing bracket"},
        {"Host [::1]22\n", "1: Host: [::1]22: only :PORT may follow the brackets"},
        {"Host :22\n", "1: Host: :22 names no host"},
    };
    for (const auto& c : cases) {
        const auto config = ClientConfig::parse(c.text, path, "/home/u");
        ASSERT_FALSE(config) << c.text;
        // Only the start has to match, so a case may leave out the end of a long message, as h:0
        // does.
        EXPECT_EQ(config.error().rfind(std::string(path) + ":" + c.error, 0), 0u) << config.error();
    }
}

// As ssh refuses a configuration that another user could change.
TEST(ClientConfigTest, RefusesAFileOthersMayChange) {
    testing::TempDir dir;
    const std::string file = dir.write("config", "Host h\n  Key k\n");
    const uid_t me = getuid();
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* refusal;  // "" when read
    };
    // Others may read the file, as with 0644, but a write bit for the group or for others is
    // enough to refuse it. The foreign owner has to come last: the file is never given back, so a
    // case after it would no longer have the owner it names.
    const Case cases[] = {
        {0600, me, ""},
        {0644, me, ""},
        {0664, me,
         "group or others may write it (mode 0664), so they can change what it says "
         "(chmod go-w it)"},
        {0602, me, "group or others may write it (mode 0602)"},
        {0600, 65534, "it belongs to uid 65534, neither to you"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // The group id -1 leaves the group as it is. Giving a file away usually takes root, so
        // without it the test is skipped here, after the cases on the mode have been checked.
        if (c.owner != me && chown(file.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            GTEST_SKIP() << "cannot give the file to another user";
        }
        const auto read = read_client_config(file, true, me, "/home/u");
        if (*c.refusal == '\0') {
            ASSERT_TRUE(read) << read.error();
            EXPECT_TRUE(read->has_value());
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().rfind("refusing " + file + ": " + c.refusal, 0), 0u)
                << read.error();
        }
    }
}

// The user's file may be missing; the one -F names may not.
TEST(ClientConfigTest, AMissingFileIsNoneUnlessNamed) {
    testing::TempDir dir;
    const std::string missing = dir.path() + "/none";
    // The result has three outcomes: an error, success without a configuration, and success with
    // one. A missing file that nobody named is the second, so callers have to look inside the
    // optional too.
    const auto optional = read_client_config(missing, false, getuid(), "/home/u");
    ASSERT_TRUE(optional);
    EXPECT_FALSE(optional->has_value());
    // The same path, now as one the user asked for: going on without it would silently ignore the
    // request.
    const auto named = read_client_config(missing, true, getuid(), "/home/u");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "cannot open " + missing + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace halvoran::knock
