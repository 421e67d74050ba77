/*
 * Reads an nft set listing row by row into the properties it states, and masks element lists in
 * listing text. The reader takes each row by its leading word and gathers the numbers of rows it
 * does not know. If there are some, it logs them once with the listing, which goes through the
 * masking first so that no set element reaches the log.
 */
#include "daemon/nftables/set_listing.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/logging.h"
#include "daemon/nftables/rows.h"

namespace halvoran {
namespace {

// An optional "+" and one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    // from_chars takes no leading plus sign, so it is removed here.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text fails as overflow does: "1024 x" stops early at the space and gives none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Numeric time output writes seconds followed by "s".
std::optional<std::uint64_t> seconds(std::string_view text) {
    while (text.ends_with('s')) text.remove_suffix(1);
    // "60s" gives 60, while "1m" leaves a letter that is no digit and gives none, hence the need
    // for numeric time output.
    return unsigned_number(text);
}

}  // namespace

SetProperties read_set_listing(std::string_view listing) {
    SetProperties read;
    std::vector<std::size_t> unexpected;
    std::size_t number = 0;
    for (const std::string_view row : split_rows(listing)) {
        // Counts skipped rows too, from 1, so the logged numbers match rows of the logged listing:
        // hide_elements() keeps every line break.
        ++number;
        if (row.ends_with('{')) continue;  // table and set headers
        const std::string_view trimmed = trim_leading_white_space(row);
        if (trimmed == "}") continue;
        if (trimmed.starts_with("typeof ")) {
            read.type_of = std::string(trimmed.substr(7));
        } else if (trimmed.starts_with("size ")) {
            // An unreadable value leaves the property absent, just as a missing row does.
            read.size = unsigned_number(trimmed.substr(5));
        } else if (trimmed.starts_with("timeout ")) {
            read.timeout = seconds(trimmed.substr(8));
        } else if (trimmed.starts_with("gc-interval ")) {
            read.gc_interval = seconds(trimmed.substr(12));
        } else if (!trimmed.starts_with("elements = ")) {
            unexpected.push_back(number);
        }
    }
    if (!unexpected.empty()) {
        logging::nftables().warn("Unexpected row(s) ({}) in set listing: {}",
                                 fmt::join(unexpected, " ,"), hide_elements(listing));
    }
    return read;
}

std::string hide_elements(std::string_view listing) {
    std::string shown;
    bool hiding = false;
    for (std::size_t start = 0; start < listing.size();) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        std::string_view row = listing.substr(start, end - start);
        // Cut under the same condition as in split_rows(), so both functions see the same rows.
        if (end < listing.size() && row.ends_with('\r')) row.remove_suffix(1);
        const std::string_view trimmed = trim_leading_white_space(row);

        // Stays on across rows, as a long element list continues on rows without the "elements = "
        // start.
        hiding = hiding || trimmed.starts_with("elements = ");
        if (hiding) {
            shown.append(row.substr(0, row.size() - trimmed.size()));
            shown.append("<elements hidden>");
            hiding = !row.ends_with('}');  // the list ends with the row that closes it
        } else {
            shown.append(row);
        }
        // The row no longer includes a removed "\r", so this copies "\r\n" or "\n" unchanged, and
        // nothing after a last row without a line break.
        const std::size_t line_end = start + row.size();
        shown.append(listing.substr(line_end, end + 1 - line_end));
        start = end + 1;
    }
    return shown;
}

}  // namespace halvoran
