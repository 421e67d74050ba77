#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/config/config.h"

namespace halvoran {
namespace {

namespace fs = std::filesystem;

class ReadConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "read_config_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    static std::string error_text(const std::string& path) {
        const auto config = read_config(path);
        EXPECT_FALSE(config);
        return config ? std::string() : config.error().text();
    }

    static std::size_t open_descriptors() {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    }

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
    for (const auto& path : {directory, empty, not_utf8, unmapped}) {
        EXPECT_TRUE(std::holds_alternative<Error::ConfigParse>(read_config(path).error().kind()));
    }
}

TEST_F(ReadConfigTest, ARuleThatFailsGivesTheWholeReport) {
    const std::string path = write("invalid.yaml", "ports: {22: {psk: \"\", period: 0}}\n");
    const auto config = read_config(path);
    ASSERT_FALSE(config);
    const auto* validation = std::get_if<Error::ConfigValidation>(&config.error().kind());
    ASSERT_NE(validation, nullptr);
    EXPECT_EQ(validation->path, path);
    const std::string period =
        R"(ports[0].period: Validation error: range [{"min": Number(1.0), "max": Number(86400.0), "value": Number(0)}])";
    const std::string psk = "ports[0].psk.psk string: Validation error: Empty PSK value [{}]";
    EXPECT_TRUE(validation->source.report == period + "\n" + psk ||
                validation->source.report == psk + "\n" + period)
        << validation->source.report;
}

TEST_F(ReadConfigTest, RereadingAnUnchangedFileGivesAnEqualConfig) {
    const std::string path = write("config.yaml", "ports: {22: {psk: k}}\n");
    const auto first = read_config(path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(read_config(path)->config, first->config);
    write("config.yaml", "ports: {22: {psk: [k]}}\n");
    EXPECT_NE(read_config(path)->config, first->config);
}

TEST_F(ReadConfigTest, TheFileIsClosedOnEveryPath) {
    const std::string fifo = (dir_ / "fifo.yaml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> paths = {
        write("ok.yaml", "ports: {}\n"), write("bad.yaml", "ports:\n"),
        write("invalid.yaml", "ports: {22: {}}\n"), dir_.string(), fifo};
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

    const std::string link = (dir_ / "link.yaml").string();
    fs::create_symlink(write("config.yaml", "ports: {}\n"), link);
    EXPECT_TRUE(read_config(link));
}

TEST_F(ReadConfigTest, FilesOverOneMebibyteAreRefused) {
    const std::string ports = "ports: {}\n#";
    const std::string largest = ports + std::string(max_config_bytes - ports.size(), 'x');
    EXPECT_TRUE(read_config(write("largest.yaml", largest)));
    const std::string path = write("too-large.yaml", largest + "x");
    EXPECT_EQ(error_text(path), "Unable to parse config at '" + path + "': larger than 1 MiB");
}

TEST_F(ReadConfigTest, WarnsAboutTheFileAndWhatItHolds) {
    const std::string path = write("config.yaml", "ports: {}\nleave_polcy: true\n");
    const std::string unknown = "leave_polcy at line 2 column 1 names no setting and is ignored";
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

    fs::permissions(path, fs::perms(0600));
    expected = owner;
    expected.push_back(unknown);
    loaded = read_config(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->warnings, expected);
}

TEST(ExampleConfigTest, ShowsEveryFieldAndIsValid) {
    const auto loaded = read_config(HALVORAN_SOURCE_DIR "/examples/config.yaml");
    ASSERT_TRUE(loaded) << loaded.error().text();
    const Config* config = &loaded->config;
    ASSERT_TRUE(config->global);
    const PortConfig& global = *config->global;
    EXPECT_TRUE(global.psk && global.period && global.tolerance && global.reject.has_value() &&
                global.forward.has_value() && global.audit.has_value() && global.connections);
    EXPECT_TRUE(config->leave_policy.has_value());
    EXPECT_TRUE(config->nflog_group_setting.has_value());
    bool single = false;
    bool list = false;
    bool reject = false;
    bool allow = false;  // of both families
    bool exempt = false;
    for (const auto& [port, entry] : config->ports) {
        if (entry.psk) {
            single = single || std::holds_alternative<std::string>(entry.psk->keys);
            list = list || std::holds_alternative<std::vector<std::string>>(entry.psk->keys);
        }
        reject = reject || entry.reject.value_or(false);
        allow = allow || (entry.allow && !entry.allow->ipv4.empty() && !entry.allow->ipv6.empty());
        exempt = exempt || (entry.exempt && entry.exempt->loopback);
    }
    EXPECT_TRUE(single && list && reject && allow && exempt);
}

}  // namespace
}  // namespace halvoran
