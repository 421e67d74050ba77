// A stand-in for libnftables that records every command text in order and answers each with a
// reply the test chose (empty output when it chose none).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "daemon/nftables/context.h"

namespace halvoran::testing {

class RecordingChannel final : public NftChannel {
  public:
    void set_output_flags(unsigned value) override { flags = value; }

    Result<std::string> command(std::string_view cmd) override {
        commands.emplace_back(cmd);
        if (const auto reply = replies_.find(std::string(cmd)); reply != replies_.end()) {
            return reply->second;
        }
        return std::string();
    }

    // Answers every later run of exactly `cmd` with `result`.
    void reply(const std::string& cmd, Result<std::string> result) {
        replies_.insert_or_assign(cmd, std::move(result));
    }

    std::vector<std::string> commands;
    unsigned flags = 0;

  private:
    std::map<std::string, Result<std::string>> replies_;
};

inline Result<std::string> nft_error(std::string msg) { return Error(Error::Nftables{msg}); }

}  // namespace halvoran::testing
