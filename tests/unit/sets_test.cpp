// The sequence sets' size, and publishing numbers into the valid set, against a recording
// stand-in for libnftables.
#include "daemon/nftables/sets.h"

#include <gmock/gmock.h>

#include "tests/unit/recording_channel.h"

namespace halvoran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Room for twice what the ports and the carried numbers can hold, as a power of two, and never
// less than 1024.
TEST(SequenceSetSizeTest, TwiceTheNeedAsAPowerOfTwoAndAtLeast1024) {
    // The need is the ports' elements plus the carried numbers. With {300, 200} and 12 it is 512,
    // doubled 1024, already a power of two; with 13 it is 513, doubled 1026, which rounds up to
    // 2048.
    const struct {
        std::vector<std::uint64_t> ports;  // the most numbers each port holds at once
        std::size_t carried;
        std::uint64_t size;
    } cases[] = {
        {{}, 0, 1024},           {{3}, 0, 1024},
        {{512}, 0, 1024},        {{513}, 0, 2048},
        {{500}, 13, 2048},       {{300, 200}, 12, 1024},
        {{300, 200}, 13, 2048},  {{3, 3, 3}, 100000, 262144},
        {{1 << 20}, 0, 1 << 21},
    };
    for (const auto& c : cases) {
        WantedTable wanted;
        std::uint16_t port = 1;
        for (const std::uint64_t elements : c.ports) {
            wanted.open.push_back({port++, Policy::Drop, 50, elements, {}});
        }
        // A closed port must add nothing to the need: with 512 elements the result is exactly
        // 1024, and one more would give 2048.
        wanted.closed.push_back({9, Policy::Drop});
        EXPECT_EQ(sequence_set_size(wanted, c.carried), c.size)
            << c.ports.size() << " ports, " << c.carried << " carried";
    }
}

TEST(SequenceSetSizeTest, Definition) {
    EXPECT_EQ(sequence_set_definition(2048),
              "{ typeof tcp dport . tcp sequence; size 2048; flags dynamic,timeout; }");
}

// Each entry is port, sequence number and timeout in seconds. Port 80 comes first, which sets the
// input's order, kept in `batch`, apart from the ascending ports of the retries.
const std::vector<Number> numbers = {{80, 3, 5}, {22, 1, 40}, {22, 2, 40}};
// The recording channel looks replies up by the whole command text, so these strings must match
// what is sent to the byte; a command that differs would get an empty, successful reply.
constexpr const char* batch =
    "add element inet halvoran valid_seq { 80 . 3 timeout 5s, 22 . 1 timeout 40s, 22 . 2 timeout "
    "40s }\n";
constexpr const char* port_22 =
    "add element inet halvoran valid_seq { 22 . 1 timeout 40s, 22 . 2 timeout 40s }\n";
constexpr const char* port_80 = "add element inet halvoran valid_seq { 80 . 3 timeout 5s }\n";
// The error quotes the refused command and with it the sequence number, which the returned failure
// must not show.
constexpr const char* full =
    "Error: Could not process rule: A set is full.\n"
    "add element inet halvoran valid_seq { 80 . 3 timeout 5s }\n"
    "                                    ^^^^^^^^^^^^^^^^^^^^^\n";

TEST(PublishNumbersTest, EveryNumberInOneTransaction) {
    testing::RecordingChannel nft;
    EXPECT_THAT(publish_numbers(nft, numbers), IsEmpty());
    EXPECT_THAT(nft.commands, ElementsAre(batch));
}

TEST(PublishNumbersTest, NothingToPublishRunsNothing) {
    testing::RecordingChannel nft;
    EXPECT_THAT(publish_numbers(nft, {}), IsEmpty());
    EXPECT_THAT(nft.commands, IsEmpty());
}

// A refused transaction changes nothing; then each port's numbers are tried on their own, so that
// only the refused port goes without. Its error does not show the numbers.
TEST(PublishNumbersTest, ARefusedTransactionIsTriedPortByPort) {
    testing::RecordingChannel nft;
    nft.reply(batch, testing::nft_error(full));
    // Port 22 has no reply set and so succeeds with empty output; only port 80 fails again.
    nft.reply(port_80, testing::nft_error(full));
    const auto failures = publish_numbers(nft, numbers);
    EXPECT_THAT(nft.commands, ElementsAre(batch, port_22, port_80));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].port, 80);
    // Only the text between the braces is replaced; the row of carets keeps its old width and
    // place.
    EXPECT_EQ(failures[0].error.text(),
              "nftables error: Error: Could not process rule: A set is full.\n"
              "add element inet halvoran valid_seq { <numbers hidden> }\n"
              "                                    ^^^^^^^^^^^^^^^^^^^^^\n");
}

TEST(PublishNumbersTest, EveryRefusedPortIsReturned) {
    testing::RecordingChannel nft;
    for (const char* cmd : {batch, port_22, port_80}) nft.reply(cmd, testing::nft_error(cmd));
    const auto failures = publish_numbers(nft, numbers);
    // The batch's own refusal is not among the failures: it only starts the retries, of which both
    // fail here.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].port, 22);
    EXPECT_EQ(failures[1].port, 80);
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.error.text(),
                  "nftables error: add element inet halvoran valid_seq { <numbers hidden> }\n");
    }
}

TEST(HiddenNumbersTest, ElementListsOfEveryKindOfErrorAreHidden) {
    // Only element lists are masked, so the flush row stays as it is. The last row has no line
    // feed and must be masked too.
    const std::string cmd =
        "flush set inet halvoran allow_ipv4_22\n"
        "add element inet halvoran valid_seq { 22 . 123 timeout 9s }\n"
        "delete element inet halvoran valid_seq { 22 . 456 }";
    const Error nftables = without_numbers(Error(Error::Nftables{cmd}));
    EXPECT_EQ(nftables.text(),
              "nftables error: flush set inet halvoran allow_ipv4_22\n"
              "add element inet halvoran valid_seq { <numbers hidden> }\n"
              "delete element inet halvoran valid_seq { <numbers hidden> }");
    // This error holds the command twice, and its text must show the numbers of neither copy.
    const Error nul = without_numbers(Error(Error::NulError{{0, cmd}, cmd}));
    EXPECT_EQ(nul.text().find("123"), std::string::npos) << nul.text();
    EXPECT_EQ(nul.text().find("456"), std::string::npos) << nul.text();
    // An error that carries no command keeps its text unchanged.
    const Error other = without_numbers(Error(Error::AlreadyRunning{7}));
    EXPECT_EQ(other.text(), Error(Error::AlreadyRunning{7}).text());
}

}  // namespace
}  // namespace halvoran
