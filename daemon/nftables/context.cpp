#include "daemon/nftables/context.h"

#include <nftables/libnftables.h>

#include <string>

#include "daemon/logging.h"
#include "daemon/nftables/utf8.h"

namespace halvoran {
namespace {

// A buffer that libnftables handed back, as text, unless it is not UTF-8.
Result<std::string> checked_text(const char* buffer, std::string_view cmd) {
    const std::string_view text(buffer);
    if (auto invalid = first_utf8_error(text)) {
        return Error(Error::Utf8Error{*invalid, std::string(cmd)});
    }
    return std::string(text);
}

}  // namespace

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
        auto message = checked_text(err, cmd);
        if (!message) return std::move(message).error();
        log.debug("Command errored with output: {}", *message);
        return Error(Error::Nftables{std::move(*message)});
    }
    if (out == nullptr) {
        log.debug("Command gave no output");
        return std::string();
    }
    auto output = checked_text(out, cmd);
    if (output) log.debug("Command gave output: {}", *output);
    return output;
}

Result<> run(NftChannel& nft, std::string_view cmd) {
    auto output = nft.command(cmd);
    if (!output) return std::move(output).error();
    return {};
}

}  // namespace halvoran
