/*
 * Reads configuration files from disk with read_config and compares the resulting configuration,
 * error kind, full error text and warnings with literal expectations. The fixture gives each test
 * a temporary directory, where helpers write the files; expected messages are built from their
 * paths. Failures fall into three kinds: a config that cannot be accessed, one that cannot be read
 * or mapped, and one that breaks a rule, which includes a key file that fails. Some expectations
 * depend on the effective uid, as files made by a user other than root bring an owner warning. The
 * last two tests read the example in the source tree instead.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/config/config.h"
#include "daemon/config/mapping.h"

namespace halvoran {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new fixture object for each test, so no file, mode or link carries over from
// one test to the next.
class ReadConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and
        // dir_ is taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "read_config_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the link to /dev/zero
    // does no harm here.
    void TearDown() override { fs::remove_all(dir_); }

    // Writing a name again truncates the file but keeps its mode, so an earlier chmod still holds.
    // The temporary stream is closed at the end of its statement, so the text is on file before
    // the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Returns an empty string when the read succeeds against expectation, so that error() is not
    // called on a result that has none; the caller's comparison then fails too.
    static std::string error_text(const std::string& path) {
        const auto config = read_config(path);
        EXPECT_FALSE(config);
        return config ? std::string() : config.error().text();
    }

    // The iterator holds a descriptor of its own while it counts, so the number is one too high
    // each time. Only the difference between two calls means something.
    static std::size_t open_descriptors() {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    }

    // Stays empty if mkdtemp fails, as the assertion leaves SetUp before the assignment.
    fs::path dir_;
};

TEST_F(ReadConfigTest, AMissingFileCannotBeAccessed) {
    const std::string path = (dir_ / "missing.yaml").string();
    const auto config = read_config(path);
    ASSERT_FALSE(config);
    ASSERT_TRUE(std::holds_alternative<Error::ConfigIO>(config.error().kind()));
    EXPECT_EQ(config.error().text(),
              "Unable to access config at '" + path + "': No such file or directory (os error 2)");
}

TEST_F(ReadConfigTest, ReadingAndMappingFailuresAreParseErrors) {
    // A directory exists and can be opened for reading, but reading it gives errno 21, so this
    // counts as a parse error and not as a failed access like the missing file.
    const std::string directory = dir_.string();
    EXPECT_EQ(error_text(directory),
              "Unable to parse config at '" + directory + "': Is a directory (os error 21)");
    const std::string empty = write("empty.yaml", "");
    EXPECT_EQ(error_text(empty),
              "Unable to parse config at '" + empty + "': EOF while parsing a value");
    const std::string not_utf8 = write("latin1.yaml", "ports: {}\nx: caf\xe9\n");
    EXPECT_EQ(error_text(not_utf8), "Unable to parse config at '" + not_utf8 +
                                        "': incomplete UTF-8 octet sequence at line 2 column 7");
    const std::string unmapped = write("unmapped.yaml", "ports:\n  22: {period: x}\n");
    EXPECT_EQ(
        error_text(unmapped),
        "Unable to parse config at '" + unmapped +
            "': ports.22.period: invalid type: string \"x\", expected u64 at line 2 column 16");
    // error_text compares only the text, so each path is read once more for the kind of its error.
    for (const auto& path : {directory, empty, not_utf8, unmapped}) {
        EXPECT_TRUE(std::holds_alternative<Error::ConfigParse>(read_config(path).error().kind()));
    }
}

TEST_F(ReadConfigTest, ARuleThatFailsGivesTheWholeReport) {
    // Two rules fail at once, and the report has to hold both.
    const std::string path = write("invalid.yaml", "ports: {22: {psk: \"\", period: 0}}\n");
    const auto config = read_config(path);
    ASSERT_FALSE(config);
    const auto* validation = std::get_if<Error::ConfigValidation>(&config.error().kind());
    ASSERT_NE(validation, nullptr);
    EXPECT_EQ(validation->path, path);
    // Each failure takes two lines: one names the entry by its position, ports[0], the other by
    // its port number, ports.22. The period comes before the key although the file has them the
    // other way round.
    EXPECT_EQ(
        validation->source.report,
        R"(ports[0].period: Validation error: range [{"min": Number(1.0), "max": Number(86400.0), "value": Number(0)}])"
        "\nports.22.period is 0 s: a period lies from 1 to 86400 s\n"
        "ports[0].psk.psk string: Validation error: Empty PSK value [{}]\n"
        "ports.22.psk is empty: a key needs at least one byte (halvoran-knock --genkey makes "
        "one)");
}

// A refused file is still worth the warnings about the file and the settings that it names
// but that do not exist: a misspelt setting is often why it was refused.
TEST_F(ReadConfigTest, ARefusedFileKeepsTheWarningsAboutTheFileAndItsUnknownSettings) {
    struct Case {
        std::string yaml;
        std::vector<std::string> warnings;  // after the file's mode
    };
    // Both cases with this warning start with the same two lines: in "  22: {pks" the brace is
    // column 7 and the name starts at column 8. The misspelt setting under port 24 comes after the
    // error and is not expected.
    const std::string pks = "ports.22.pks at line 2 column 8 names no setting and is ignored";
    const Case cases[] = {
        // Refused by validation: the unknown setting, not the short key.
        {"ports:\n  22: {pks: short}\n", {pks}},
        // Refused by the mapping: what it passed over before the error.
        {"ports:\n  22: {pks: short}\n  23:\n  24: {tolernce: 5}\n", {pks}},
        {"ports: [\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const std::string path = write("config.yaml", c.yaml);
        // Sets the exact mode whatever the umask made of the new file.
        fs::permissions(path, fs::perms(0640));
        std::vector<std::string> warnings = {"Config at '" + path +
                                             "' has mode 0640: group or others can read or "
                                             "write its keys (chmod 600)"};
        // The files belong to whoever runs the test, so the owner warning is expected unless that
        // is root. It stands after the mode and before the settings.
        if (geteuid() != 0) {
            warnings.push_back(fmt::format(
                "Config at '{}' is owned by uid {}, not root: that user can change its keys", path,
                geteuid()));
        }
        warnings.insert(warnings.end(), c.warnings.begin(), c.warnings.end());
        // The leftover entry shows that read_config replaces the list's content instead of
        // appending to it.
        std::vector<std::string> refused = {"left from before"};
        EXPECT_FALSE(read_config(path, &refused));
        EXPECT_EQ(refused, warnings);
    }
    // Nothing to tell when the file cannot be read at all.
    std::vector<std::string> refused = {"left from before"};
    EXPECT_FALSE(read_config((dir_ / "missing.yaml").string(), &refused));
    EXPECT_EQ(refused, std::vector<std::string>{});
}

TEST_F(ReadConfigTest, RereadingAnUnchangedFileGivesAnEqualConfig) {
    const std::string path = write("config.yaml", "ports: {22: {psk: k}}\n");
    const auto first = read_config(path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(read_config(path)->config, first->config);
    // The same single key written as a list: equality goes by the form in the file, so this counts
    // as a change.
    write("config.yaml", "ports: {22: {psk: [k]}}\n");
    EXPECT_NE(read_config(path)->config, first->config);
}

TEST_F(ReadConfigTest, TheFileIsClosedOnEveryPath) {
    const std::string fifo = (dir_ / "fifo.yaml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // One path for each way out: success, a mapping error, a rule that fails, a directory that
    // cannot be read and a file type that is refused.
    const std::vector<std::string> paths = {
        write("ok.yaml", "ports: {}\n"), write("bad.yaml", "ports:\n"),
        write("invalid.yaml", "ports: {22: {}}\n"), dir_.string(), fifo};
    // Counted after all the files are made, so that only the reads lie between the two counts.
    const std::size_t before = open_descriptors();
    for (const auto& path : paths) (void)read_config(path);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ReadConfigTest, OnlyARegularFileIsRead) {
    const std::string fifo = (dir_ / "fifo.yaml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifo_link = (dir_ / "fifo-link.yaml").string();
    const std::string zero_link = (dir_ / "zero-link.yaml").string();
    fs::create_symlink(fifo, fifo_link);
    fs::create_symlink("/dev/zero", zero_link);
    struct Case {
        std::string path;
        std::string reason;
    };
    // A FIFO without a writer would block the read, /dev/zero would never end it.
    const Case cases[] = {
        {fifo, "not a regular file but a FIFO"},
        {fifo_link, "not a regular file but a FIFO"},
        {zero_link, "not a regular file but a character device"},
    };
    for (const auto& c : cases) {
        const auto config = read_config(c.path);
        ASSERT_FALSE(config) << c.path;
        EXPECT_TRUE(std::holds_alternative<Error::ConfigParse>(config.error().kind()));
        EXPECT_EQ(config.error().text(), "Unable to parse config at '" + c.path + "': " + c.reason);
    }

    // A link to a regular file is accepted, so it is the target's type that decides, not the link.
    const std::string link = (dir_ / "link.yaml").string();
    fs::create_symlink(write("config.yaml", "ports: {}\n"), link);
    EXPECT_TRUE(read_config(link));
}

TEST_F(ReadConfigTest, FilesOverOneMebibyteAreRefused) {
    // The filler is a YAML comment, so the content stays valid at any length. The 11 bytes here
    // count towards the limit: at 1048576 bytes, 1048565 x follow, and one more is refused.
    const std::string ports = "ports: {}\n#";
    const std::string largest = ports + std::string(max_config_bytes - ports.size(), 'x');
    EXPECT_TRUE(read_config(write("largest.yaml", largest)));
    const std::string path = write("too-large.yaml", largest + "x");
    EXPECT_EQ(error_text(path), "Unable to parse config at '" + path + "': larger than 1 MiB");
}

TEST_F(ReadConfigTest, WarnsAboutTheFileAndWhatItHolds) {
    const std::string path = write("config.yaml", "ports: {}\nleave_polcy: true\n");
    const std::string unknown = "leave_polcy at line 2 column 1 names no setting and is ignored";
    // Kept apart because it is expected in both rounds: the mode changes between them, the owner
    // does not.
    std::vector<std::string> owner;
    if (geteuid() != 0) {
        owner.push_back(fmt::format(
            "Config at '{}' is owned by uid {}, not root: that user can change its keys", path,
            geteuid()));
    }
    fs::permissions(path, fs::perms(0644));
    std::vector<std::string> expected = {"Config at '" + path +
                                         "' has mode 0644: group or others can read or write "
                                         "its keys (chmod 600)"};
    expected.insert(expected.end(), owner.begin(), owner.end());
    expected.push_back(unknown);
    auto loaded = read_config(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->warnings, expected);

    // Only the warning about the mode goes away.
    fs::permissions(path, fs::perms(0600));
    expected = owner;
    expected.push_back(unknown);
    loaded = read_config(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->warnings, expected);
}

// A key file as `halvoran-knock --genkey >file` leaves it, with the given mode.
std::string write_key(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    // The mode is set after the text is written, as a file with mode 0400 could not be opened for
    // writing by a user other than root.
    fs::permissions(path, mode);
    return path.string();
}

TEST_F(ReadConfigTest, KeyFilesAreReadAtEveryLoad) {
    const std::string alice = write_key(dir_ / "alice.key", "alice's key\n", fs::perms(0600));
    const std::string bob = write_key(dir_ / "bob.key", "bob's key\r\n", fs::perms(0400));
    const std::string path = write(
        "config.yaml", fmt::format("ports:\n  22:\n    psk:\n      - plain\n"
                                   "      - {{name: alice, psk_file: {}}}\n"
                                   "      - {{name: bob, psk_file: {}, not_after: 2027-01-31}}\n",
                                   alice, bob));
    const auto first = read_config(path);
    ASSERT_TRUE(first) << first.error().text();
    // A key without a name is called by its place in the list, here "1". One line end, LF or CRLF,
    // is not part of the secret. The end date includes its whole day: 1801353600 is midnight UTC
    // on 2027-01-31, and 86399 s more is its last second.
    EXPECT_EQ(first->config.keys(22),
              (std::vector<Key>{{"1", "plain", {}, {}},
                                {"alice", "alice's key", {}, {}},
                                {"bob", "bob's key", {}, 1801353600 + 86399}}));

    // A changed key file changes the configuration, so that a reload applies it.
    write_key(alice, "alice's new key", fs::perms(0600));
    // config.yaml itself was not written again, so the difference can only come from the key
    // file's content.
    const auto second = read_config(path);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(second->config, first->config);
    EXPECT_EQ(second->config.keys(22)[1].secret, "alice's new key");
    EXPECT_EQ(read_config(path)->config, second->config);
}

TEST_F(ReadConfigTest, AKeyFileThatOthersCouldReadOrChangeIsRefused) {
    const std::string fifo = (dir_ / "fifo.key").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir_ / "missing.key").string();
    struct Case {
        std::string file;
        std::string reason;
    };
    std::vector<Case> cases = {
        {write_key(dir_ / "group.key", "k", fs::perms(0640)),
         "has mode 0640: group or others can read or write its key (chmod 600)"},
        {write_key(dir_ / "others.key", "k", fs::perms(0604)),
         "has mode 0604: group or others can read or write its key (chmod 600)"},
        {write_key(dir_ / "writable.key", "k", fs::perms(0620)),
         "has mode 0620: group or others can read or write its key (chmod 600)"},
        {write_key(dir_ / "empty.key", "\n", fs::perms(0600)), "holds no key"},
    };
    // Only root can give a file to another uid, so this case is left out for other users.
    if (geteuid() == 0) {
        const std::string other = write_key(dir_ / "other.key", "k", fs::perms(0600));
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        cases.push_back({other, "is owned by uid 65534, not root: that user can change its key"});
    }
    // Must run before the cases below are added, as their messages start in another way and carry
    // the path already.
    for (auto& c : cases) c.reason.insert(0, "Key file at '" + c.file + "' ");
    // Exactly at the limit of 4096 bytes and without a line end. It comes first in each
    // configuration and has to load, so that the only failure reported is psk[1].
    const std::string largest =
        write_key(dir_ / "largest.key", std::string(4096, 'k'), fs::perms(0600));
    const std::vector<Case> unreadable = {
        {fifo, "not a regular file but a FIFO"},
        {dir_.string(), "Is a directory (os error 21)"},
        {write_key(dir_ / "large.key", std::string(4097, 'k'), fs::perms(0600)),
         "larger than 4 KiB"},
    };
    for (const auto& c : unreadable) {
        cases.push_back({c.file, "Unable to read key file at '" + c.file + "': " + c.reason});
    }
    // A missing key file gives "access", where one that exists but cannot be read as a key gives
    // "read".
    cases.push_back({missing, "Unable to access key file at '" + missing +
                                  "': No such file or directory (os error 2)"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path =
            write("config.yaml",
                  fmt::format("ports: {{22: {{psk: [{{psk_file: {}}}, {{psk_file: {}}}]}}}}\n",
                              largest, c.file));
        const auto config = read_config(path);
        ASSERT_FALSE(config);
        // A key file that fails is a validation error of the configuration, even where the same
        // trouble with config.yaml itself would be a parse or access error.
        ASSERT_TRUE(std::holds_alternative<Error::ConfigValidation>(config.error().kind()));
        EXPECT_EQ(config.error().text(),
                  "Unable to validate config at '" + path + "': ports.22.psk[1]: " + c.reason);
    }
}

TEST_F(ReadConfigTest, EveryKeyFileThatFailsIsNamed) {
    // Port 22 has no key of its own, yet the failing global key is reported once, under global.
    // The index counts plain keys too, so b.key is psk[1].
    const std::string path =
        write("config.yaml",
              "global: {psk: [{psk_file: /nonexistent/a.key}]}\n"
              "ports: {22: {}, 23: {psk: [k, {psk_file: /nonexistent/b.key}]}}\n");
    EXPECT_EQ(error_text(path),
              "Unable to validate config at '" + path +
                  "': global.psk[0]: Unable to access key file at '/nonexistent/a.key': No such "
                  "file or directory (os error 2)\nports.23.psk[1]: Unable to access key file at "
                  "'/nonexistent/b.key': No such file or directory (os error 2)");
}

TEST(ExampleConfigTest, ShowsEveryFieldAndIsValid) {
    const auto loaded = read_config(HALVORAN_SOURCE_DIR "/examples/config.yaml");
    ASSERT_TRUE(loaded) << loaded.error().text();
    const Config* config = &loaded->config;
    ASSERT_TRUE(config->global);
    const PortConfig& global = *config->global;
    // Only presence counts here: a reject, forward or audit that is set to false passes as well.
    EXPECT_TRUE(global.psk && global.period && global.tolerance && global.reject.has_value() &&
                global.forward.has_value() && global.audit.has_value() && global.connections &&
                global.guess_limit);
    EXPECT_TRUE(config->leave_policy.has_value());
    EXPECT_TRUE(config->nflog_group_setting.has_value());
    // Gathered over all ports, since one port cannot show a single key and a list at once.
    bool single = false;
    bool list = false;
    bool named = false;  // with a date
    bool reject = false;
    bool allow = false;  // of both families
    bool exempt = false;
    for (const auto& [port, entry] : config->ports) {
        if (entry.psk) {
            single = single || std::holds_alternative<std::string>(entry.psk->keys);
            list = list || std::holds_alternative<std::vector<KeyEntry>>(entry.psk->keys);
        }
        for (const Key& key : config->keys(port)) named = named || key.not_after;
        // Unlike in the global section, the value has to be true on some port.
        reject = reject || entry.reject.value_or(false);
        // One port has to list addresses of both families; two ports with one family each would
        // not do.
        allow = allow || (entry.allow && !entry.allow->ipv4.empty() && !entry.allow->ipv6.empty());
        exempt = exempt || (entry.exempt && entry.exempt->loopback);
    }
    EXPECT_TRUE(single && list && named && reject && allow && exempt);
}

// The example suggests the folder that node_exporter's textfile collector reads, as
// docs/recipes.md does; uncommented, the line is a valid setting.
TEST(ExampleConfigTest, SuggestsTheMetricsFileInNodeExportersTextfileFolder) {
    std::ifstream file(HALVORAN_SOURCE_DIR "/examples/config.yaml");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string path = "/var/lib/prometheus/node-exporter/halvoran-nftables.prom";
    const std::string commented = "# metrics_file: " + path + "\n";
    const std::size_t at = text.find(commented);
    // Also stops the test if the example could not be opened, as the text is then empty and
    // nothing is found.
    ASSERT_NE(at, std::string::npos);
    // Removes just the "# ", so the setting is parsed where it stands, with the rest of the
    // example around it.
    text.erase(at, 2);
    const auto parsed = parse_config(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->metrics_file, path);
}

}  // namespace
}  // namespace halvoran
