/*
 * Picks the port and the rule handle out of each dispatch rule in the text listing of a chain. The
 * pattern and its match data are made once per call and reused for each row. Frame rows and the
 * chain declaration are passed over silently, rows that read as dispatch rules are returned in
 * listing order, and the rest are logged and left out of the result.
 */
#include "daemon/nftables/input_listing.h"

// Must stand before the include: pcre2.h needs the unit width to map its generic names to the
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "daemon/logging.h"
#include "daemon/nftables/rows.h"

namespace halvoran {
namespace {

// With UCP, \s and \d are the Unicode classes: a row may read as a rule and still carry digits
// that are not ASCII, which the number reading below then refuses.
constexpr std::string_view dispatch_rule =
    R"(^\s*tcp dport (\d{1,5}) jump port_\d{1,5}\s*#\s*handle (\d+)$)";

struct FreeCode {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct FreeMatchData {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::unique_ptr<pcre2_code, FreeCode> compile_dispatch_rule() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, FreeCode> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(dispatch_rule.data()), dispatch_rule.size(),
                      PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
    // The pattern is a constant, so this fails only with a PCRE2 built without Unicode.
    if (!code) {
        std::fputs("The dispatch rule pattern does not compile with this PCRE2\n", stderr);
        std::abort();
    }
    return code;
}

// Accepts only text that is a number to its last character and fits T: for std::uint16_t "22"
// gives 22, while "70000", which the pattern's five digits let through, gives nothing.
template <typename T>
std::optional<T> ascii_number(std::string_view digits) {
    T value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<HandledPort> read_rule(const pcre2_code& code, pcre2_match_data& match,
                                     std::string_view row) {
    const int groups = pcre2_match(&code, reinterpret_cast<PCRE2_SPTR>(row.data()), row.size(), 0,
                                   0, &match, nullptr);
    // Three means the whole match and both groups; no match, or a row that is not valid UTF-8,
    // gives a negative number.
    if (groups != 3) return std::nullopt;
    // Offsets come in pairs, the whole match first. In "tcp dport 22 jump port_22 # handle 7" the
    // port is at 10 to 12 and the handle at 35 to 36, which gives {22, 7}.
    const PCRE2_SIZE* at = pcre2_get_ovector_pointer(&match);
    const auto port = ascii_number<std::uint16_t>(row.substr(at[2], at[3] - at[2]));
    const auto handle = ascii_number<std::uint64_t>(row.substr(at[4], at[5] - at[4]));
    if (!port || !handle) return std::nullopt;
    return HandledPort{*port, *handle};
}

}  // namespace

std::vector<HandledPort> read_handled_ports(std::string_view listing) {
    const auto code = compile_dispatch_rule();
    const std::unique_ptr<pcre2_match_data, FreeMatchData> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!match) throw std::bad_alloc();

    std::vector<HandledPort> ports;
    for (const std::string_view row : split_rows(listing)) {
        // These two checks come before the match, so that rows which are no rules do not cause a
        // warning.
        if (row.find_first_of("{}") != std::string_view::npos) continue;   // frame rows
        if (trim_leading_white_space(row).starts_with("type ")) continue;  // chain declaration
        if (const auto rule = read_rule(*code, *match, row)) {
            ports.push_back(*rule);
        } else {
            // An unreadable rule does not stop the reading, so the result may hold fewer entries
            // than the chain has rules.
            logging::nftables().warn("Rule in input chain contained unexpected value: {}", row);
        }
    }
    return ports;
}

}  // namespace halvoran
