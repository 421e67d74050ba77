// The one road to libnftables: a context that runs nft command texts in this process and turns
// their outcome into output text or an Error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "daemon/core/error.h"

struct nft_ctx;

namespace halvoran {

// What the ruleset code needs from libnftables. NftContext is the real one; unit tests hand the
// ruleset code a recording fake to check the exact command texts and their order.
class NftChannel {
  public:
    virtual ~NftChannel() = default;

    // Sets libnftables' output flags (NFT_CTX_OUTPUT_*) for every later listing.
    virtual void set_output_flags(unsigned flags) = 0;

    // Runs one command text (possibly several nft commands) as one batch and returns its
    // output text (bytes, as nft wrote them), or Nftables or NulError.
    virtual Result<std::string> command(std::string_view cmd) = 0;
};

// One libnftables context with its output and error text collected in memory.
class NftContext final : public NftChannel {
  public:
    NftContext();
    NftContext(const NftContext&) = delete;
    NftContext& operator=(const NftContext&) = delete;

    void set_output_flags(unsigned flags) override;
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
