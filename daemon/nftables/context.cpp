#include "daemon/nftables/context.h"

#include <nftables/libnftables.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/core/logging.h"
#include "daemon/core/printable.h"

namespace halvoran {

void NftContext::Free::operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }

NftContext::NftContext() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!ctx_) return;
    nft_ctx_buffer_output(ctx_.get());
    nft_ctx_buffer_error(ctx_.get());
}

void NftContext::set_output_flags(unsigned flags) {
    if (ctx_) nft_ctx_output_set_flags(ctx_.get(), flags);
}

Result<std::string> NftContext::command(std::string_view cmd) {
    // libnftables reads up to the first NUL byte, so a text holding one would run only in part.
    if (const auto nul = cmd.find('\0'); nul != std::string_view::npos) {
        return Error(Error::NulError{{nul, std::string(cmd)}, std::string(cmd)});
    }
    if (!ctx_) return Error(Error::Nftables{"Unable to create an nftables context"});
    const std::string text(cmd);

    auto& log = logging::nftables();
    log.debug("Running nft command: {}", text);
    const int rc = nft_run_cmd_from_buffer(ctx_.get(), text.c_str());
    const char* out = nft_ctx_get_output_buffer(ctx_.get());
    const char* err = nft_ctx_get_error_buffer(ctx_.get());

    if (rc != 0) {
        if (err == nullptr) {
            log.debug("Command errored with no output");
            return Error(Error::Nftables{"Unspecified error"});
        }
        // nft quotes the failing command, and names other tables in its hints: it is shown.
        std::string message = printable_lines(err);
        // The kernel refuses an element for a set that is full with ENFILE, which nft shows as
        // that error's text and nothing else.
        if (message.find(std::strerror(ENFILE)) != std::string::npos) {
            message = "A set is full. " + message;
        }
        log.debug("Command errored with output: {}", message);
        return Error(Error::Nftables{std::move(message)});
    }
    if (out == nullptr) {
        log.debug("Command gave no output");
        return std::string();
    }
    // A listing stays bytes: other tables in it may hold any, and only the daemon's own table
    // is read.
    std::string output(out);
    if (log.should_log(spdlog::level::debug))
        log.debug("Command gave output: {}", printable_lines(output));
    return output;
}

Result<> run(NftChannel& nft, std::string_view cmd) {
    auto output = nft.command(cmd);
    if (!output) return std::move(output).error();
    return {};
}

}  // namespace halvoran
