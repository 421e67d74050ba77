// The daemon's run phase in-process on a clock that the test moves, against the real kernel:
// slot boundaries, steps of the wall clock, and the slots withheld after a run that kept no
// record of its used numbers, each in as little real time as the kernel needs.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/local_time.h"
#include "common/mac.h"
#include "daemon/core/logging.h"
#include "daemon/main/run.h"
#include "daemon/main/state_file.h"
#include "tests/support/daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/isn_connect.h"
#include "tests/support/listing.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::ConnectOutcome;
using testing::set_elements;

constexpr std::uint16_t port = 2222;
constexpr const char* alpha_key = "alpha-key-of-the-tests";
constexpr const char* beta_key = "beta-key-of-the-tests";

std::string config_text(std::uint64_t period, std::uint64_t tolerance,
                        const std::vector<std::uint16_t>& ports = {port}) {
    std::string text = "ports:\n";
    for (const std::uint16_t protected_port : ports) {
        text += fmt::format(
            "  {}:\n    psk: [\"{}\", \"{}\"]\n    period: {}\n    tolerance: {}\n"
            "    reject: true\n",
            protected_port, alpha_key, beta_key, period, tolerance);
    }
    return text;
}

std::string allowing(std::uint32_t seq, std::uint16_t of_port = port) {
    return fmt::format("Allowing sequence {} for port {}", seq, of_port);
}

// The timeout with which the valid set holds `seq` of the port; none when it does not.
std::optional<std::uint64_t> valid_timeout(std::uint32_t seq, std::uint16_t of_port = port) {
    for (const auto& element : set_elements("valid_seq", of_port)) {
        if (element.seq == seq) return element.timeout;
    }
    return std::nullopt;
}

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
};

// The daemon's records as the run thread logs them, for the test thread to read.
class RecordSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogRecord> records() {
        const std::lock_guard lock(mutex_);
        return records_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogRecord> records_;
};

class MainLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        ASSERT_TRUE(logging::install(sink, spdlog::level::debug));
        // The daemon's own folder, as systemd's StateDirectory would give it.
        state = dir.path() + "/state";
        setenv("STATE_DIRECTORY", state.c_str(), 1);
        config = dir.write("config.yaml", "");
        std::filesystem::permissions(config, std::filesystem::perms(0600));
    }

    void TearDown() override {
        if (daemon.joinable()) stop();
        spdlog::drop_all();
    }

    // A slot start of `period` near the real time: the kernel stamps the logged SYNs with that,
    // and the audit records weigh them against it.
    static std::uint64_t slot_near_now(std::uint64_t period) {
        const std::uint64_t now = epoch_now_s().value();
        return now - now % period;
    }

    // Runs the daemon on `text` with its clock standing at `start_ms`, and waits until it set up.
    void start(const std::string& text, std::uint64_t start_ms) {
        dir.write("config.yaml", text);
        clock.emplace(start_ms);
        daemon = std::thread([this] { ended = run(config, flags, *clock); });
        ASSERT_TRUE(wait_for("Setup done, starting main loop"));
    }

    // Asks the loop to end, lets its clock run to the next second, where it acts on the flag.
    void stop() {
        flags.exit = true;
        clock->run_until((clock->now_ms() / 1000 + 2) * 1000);
        daemon.join();
        ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().message : "");
    }

    // As a SIGHUP would, and waits for the reload's last record.
    void reload(const std::string& text, const std::string& last_record) {
        dir.write("config.yaml", text);
        const std::size_t before = sink->records().size();
        flags.reload = true;
        clock->run_until((clock->now_ms() / 1000 + 1) * 1000 + 100);
        ASSERT_TRUE(wait_for(last_record, before)) << last_record;
    }

    // The index of the first record at or after `after` whose message starts with `message`,
    // once there is one.
    std::optional<std::size_t> wait_for(const std::string& message, std::size_t after = 0) {
        std::optional<std::size_t> found;
        testing::eventually(
            [&] {
                const auto records = sink->records();
                for (std::size_t i = after; i < records.size(); ++i) {
                    if (records[i].message.starts_with(message)) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            10s);
        return found;
    }

    // The messages of the records from `from` on that start with `prefix`.
    std::vector<std::string> messages(const std::string& prefix, std::size_t from = 0) {
        std::vector<std::string> found;
        const auto records = sink->records();
        for (std::size_t i = from; i < records.size(); ++i) {
            if (records[i].message.starts_with(prefix)) found.push_back(records[i].message);
        }
        return found;
    }

    std::shared_ptr<RecordSink> sink = std::make_shared<RecordSink>();
    testing::TempDir dir;
    std::string state;
    std::string config;
    SignalFlags flags;
    std::optional<testing::FakeClock> clock;
    std::optional<Expected<void, Fatal>> ended;
    std::thread daemon;
};

// Set-up publishes the current slot, in key order; each next slot comes when the clock crosses
// its start, not a moment before, with its numbers living a tolerance past the slot's end.
TEST_F(MainLoopTest, EachSlotIsPublishedAtItsStartAndLivesATolerancePastItsEnd) {
    constexpr std::uint64_t period = 30, tolerance = 5;
    const SeqMac alpha(alpha_key, port, period), beta(beta_key, port, period);
    const std::uint64_t first = slot_near_now(period);
    const std::uint64_t started = first + 10;
    ASSERT_NO_FATAL_FAILURE(start(config_text(period, tolerance), started * 1000 + 500));
    const auto setup = wait_for("Setup done");
    ASSERT_TRUE(setup);
    EXPECT_EQ(messages("Allowing sequence"),
              (std::vector<std::string>{allowing(alpha.calc(first)), allowing(beta.calc(first))}));
    EXPECT_LT(wait_for("Allowing sequence"), setup);

    std::uint64_t published_at = started;
    for (const std::uint64_t slot : {first + period, first + 2 * period}) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(clock->advance_to(slot * 1000 - 2000));
        EXPECT_FALSE(valid_timeout(alpha.calc(slot))) << "published before its slot";
        const std::size_t before = sink->records().size();
        ASSERT_TRUE(clock->advance_to(slot * 1000 + 100));
        EXPECT_EQ(
            messages("Allowing sequence", before),
            (std::vector<std::string>{allowing(alpha.calc(slot)), allowing(beta.calc(slot))}));
        for (const SeqMac* mac : {&alpha, &beta}) {
            EXPECT_EQ(valid_timeout(mac->calc(slot)), period + tolerance) << testing::list_table();
            // The slot before was handed to the kernel with the seconds it had left then: its
            // numbers go a tolerance after this slot began.
            const auto before_timeout = valid_timeout(mac->calc(slot - period));
            ASSERT_TRUE(before_timeout) << testing::list_table();
            EXPECT_EQ(published_at + *before_timeout, slot + tolerance);
        }
        published_at = slot;
    }
}

// Stepped back, the clock passes through slots again that were published already: a number used
// there, whose record may have run out meanwhile, is never published again, and only the slot
// after the newest published opens the port.
TEST_F(MainLoopTest, AWallClockSteppedBackPublishesNoSlotAgain) {
    constexpr std::uint64_t period = 2;
    const SeqMac alpha(alpha_key, port, period);
    const std::uint64_t slot = slot_near_now(period);
    const testing::Socket listener = testing::listen_on_loopback(port);
    ASSERT_NO_FATAL_FAILURE(start(config_text(period, 0), slot * 1000 + 200));
    ASSERT_EQ(testing::connect_with_isn(port, alpha.calc(slot)).outcome,
              ConnectOutcome::established);
    // The daemon took the admission: the key's next number of the slot replaced it.
    ASSERT_TRUE(
        testing::eventually([&] { return valid_timeout(alpha.calc(slot, 1)).has_value(); }, 5s));

    ASSERT_TRUE(clock->advance_to(slot * 1000 + 3200));  // the next slot is published too
    const std::size_t before = sink->records().size();
    clock->step(-4000);
    ASSERT_TRUE(clock->advance_to(slot * 1000 + 100));
    const auto stepped = wait_for("The wall clock stepped", before);
    ASSERT_TRUE(stepped);
    const auto records = sink->records();
    EXPECT_EQ(records.at(*stepped).level, spdlog::level::warn);
    EXPECT_EQ(records.at(*stepped).message,
              fmt::format("The wall clock stepped back by 4.0 s. Slots that were published "
                          "already are not published again, so knocks may be refused until the "
                          "clock reaches {}",
                          local_time(slot + 2 * period)));

    const auto withheld = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(valid_timeout(alpha.calc(slot)));
        EXPECT_EQ(testing::connect_with_isn(port, alpha.calc(slot), 300ms).outcome,
                  ConnectOutcome::refused);
    };
    ASSERT_TRUE(clock->advance_to(slot * 1000 + 300));
    withheld("in the used number's slot again");
    // A table made anew publishes no slot before the resume time either, although the daemon
    // has forgotten the used number by now. (The kernel still holds the number that replaced
    // it: the kernel's timeouts run on the real clock.)
    ASSERT_NO_FATAL_FAILURE(reload(config_text(period, 0, {port, 2223}), "Reloaded configuration"));
    withheld("after a reload");
    EXPECT_FALSE(valid_timeout(alpha.calc(slot, 1)));
    ASSERT_TRUE(clock->advance_to(slot * 1000 + 1600));
    withheld("late in the slot");
    ASSERT_TRUE(clock->advance_to(slot * 1000 + 3900));
    // Nor is the slot after it, which was published before the step.
    for (const std::uint32_t seq :
         {alpha.calc(slot), alpha.calc(slot, 1), alpha.calc(slot + period)}) {
        EXPECT_EQ(messages(allowing(seq), before), std::vector<std::string>{});
    }

    ASSERT_TRUE(clock->advance_to((slot + 2 * period) * 1000 + 100));
    EXPECT_EQ(valid_timeout(alpha.calc(slot + 2 * period)), period);
    EXPECT_EQ(testing::connect_with_isn(port, alpha.calc(slot + 2 * period)).outcome,
              ConnectOutcome::established);
}

// Stepped forward, the clock lands in a later slot, which is published at once; the slots it
// skipped never are.
TEST_F(MainLoopTest, AWallClockSteppedForwardPublishesTheSlotItLandsIn) {
    constexpr std::uint64_t period = 30, tolerance = 5;
    const SeqMac alpha(alpha_key, port, period);
    const std::uint64_t first = slot_near_now(period);
    ASSERT_NO_FATAL_FAILURE(start(config_text(period, tolerance), (first + 10) * 1000 + 500));
    const std::size_t before = sink->records().size();
    clock->step(65'000);
    // The loop finishes its second on the monotonic clock, then looks at the wall clock.
    const std::uint64_t landed = first + 76;
    ASSERT_TRUE(clock->advance_to(landed * 1000 + 100));
    const auto stepped = wait_for("The wall clock stepped", before);
    ASSERT_TRUE(stepped);
    EXPECT_EQ(sink->records().at(*stepped).message, "The wall clock stepped forward by 65.0 s");
    EXPECT_EQ(sink->records().at(*stepped).level, spdlog::level::warn);

    const std::uint64_t slot = first + 2 * period;
    EXPECT_EQ(valid_timeout(alpha.calc(slot)), slot + period + tolerance - landed);
    EXPECT_FALSE(valid_timeout(alpha.calc(first + period))) << "skipped";
}

// A run that ended without keeping its used numbers, and whose table is gone, may have let any
// number of its current slot in: the next start publishes none of that slot, and the next slot
// at its start.
TEST_F(MainLoopTest, AStartAfterARunThatKeptNoUsedNumbersWithholdsTheCurrentSlot) {
    constexpr std::uint64_t period = 30, tolerance = 5;
    const SeqMac alpha(alpha_key, port, period), beta(beta_key, port, period);
    const std::uint64_t first = slot_near_now(period);
    const std::uint64_t started = first + 10;
    // What a run that was killed leaves behind.
    auto file = StateFile::open(state.c_str());
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->mark_running(started - 5));
    ASSERT_NO_FATAL_FAILURE(start(config_text(period, tolerance), started * 1000 + 500));
    const auto warned = wait_for("The last run did not keep the numbers");
    ASSERT_TRUE(warned);
    EXPECT_EQ(sink->records().at(*warned).level, spdlog::level::warn);
    EXPECT_EQ(sink->records().at(*warned).message,
              fmt::format("The last run did not keep the numbers it saw used ({} says that it did "
                          "not end cleanly), and its table is gone: the numbers of the current "
                          "slots are not published, so knocks may be refused until {}",
                          file->path(), local_time(first + period)));
    EXPECT_EQ(set_elements("valid_seq", port).size(), 0u) << testing::list_table();

    const std::uint64_t next = first + period;
    ASSERT_TRUE(clock->advance_to(next * 1000 - 2000));
    EXPECT_EQ(set_elements("valid_seq", port).size(), 0u) << testing::list_table();
    ASSERT_TRUE(clock->advance_to(next * 1000 + 100));
    for (const SeqMac* mac : {&alpha, &beta}) {
        EXPECT_EQ(valid_timeout(mac->calc(next)), period + tolerance) << testing::list_table();
        EXPECT_FALSE(valid_timeout(mac->calc(first)));
    }
}

// A reload early in a slot publishes the previous slot too for a new port: a client whose clock
// lags behind still gets in for the rest of that slot's tolerance.
TEST_F(MainLoopTest, AReloadEarlyInASlotPublishesThePreviousSlotToo) {
    constexpr std::uint64_t period = 6, tolerance = 4;
    const std::string one_port =
        fmt::format("global:\n  psk: \"{}\"\n  period: {}\n  tolerance: {}\nports:\n  {}: {{}}\n",
                    alpha_key, period, tolerance, port);
    const std::uint64_t slot = slot_near_now(period);
    ASSERT_NO_FATAL_FAILURE(start(one_port, slot * 1000 + 500));
    ASSERT_NO_FATAL_FAILURE(reload(one_port + "  2223: {}\n", "Reloaded configuration"));
    const SeqMac added(alpha_key, 2223, period);
    for (const std::uint64_t s : {slot, slot - period}) {
        EXPECT_TRUE(valid_timeout(added.calc(s), 2223)) << s << "\n" << testing::list_table();
    }
}

}  // namespace
}  // namespace halvoran
