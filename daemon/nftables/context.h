// The one road to libnftables: a context that runs nft command texts in this process and turns
// their outcome into output text or an Error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "daemon/error.h"

struct nft_ctx;

namespace halvoran {

// What the ruleset code needs from libnftables. NftContext is the real one; unit tests hand the
// ruleset code a recording fake to check the exact command texts and their order.
class NftChannel {
  public:
    virtual ~NftChannel() = default;

    // Switches on one of libnftables' output flags (NFT_CTX_OUTPUT_*) on top of those already
    // on; a flag stays on for every later command.
    virtual void switch_on(unsigned flag) = 0;

    // Runs one command text (possibly several nft commands) as one batch and returns its
    // output text, or Nftables, NulError or Utf8Error.
    virtual Result<std::string> command(std::string_view cmd) = 0;
};

// One libnftables context with its output and error text collected in memory. Each top-level
// ruleset operation creates its own and frees it before it returns.
class NftContext final : public NftChannel {
  public:
    NftContext();
    NftContext(const NftContext&) = delete;
    NftContext& operator=(const NftContext&) = delete;

    void switch_on(unsigned flag) override;
    Result<std::string> command(std::string_view cmd) override;

  private:
    struct Free {
        void operator()(nft_ctx* ctx) const;
    };
    // Null when libnftables could not create a context; such a context is never used.
    std::unique_ptr<nft_ctx, Free> ctx_;
};

// Runs a command whose output text is of no interest.
Result<> run(NftChannel& nft, std::string_view cmd);

}  // namespace halvoran
