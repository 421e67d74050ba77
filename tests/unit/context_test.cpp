// The command channel's check that comes before libnftables sees a text.
#include "daemon/nftables/context.h"

#include "tests/support/captured_log.h"

namespace halvoran {
namespace {

class ContextTest : public testing::CapturedLog {};

// libnftables would read only up to the NUL byte and run the front part alone.
TEST_F(ContextTest, TextWithNulByteRunsNothing) {
    capture(spdlog::level::debug);
    const std::string cmd("add table inet halvoran\0; delete table inet halvoran", 52);
    NftContext nft;
    const auto output = nft.command(cmd);
    ASSERT_FALSE(output);
    const auto* nul = std::get_if<Error::NulError>(&output.error().kind());
    ASSERT_NE(nul, nullptr);
    EXPECT_EQ(nul->cmd, cmd);
    EXPECT_EQ(nul->source.position, 23u);
    EXPECT_EQ(nul->source.bytes, cmd);
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace halvoran
