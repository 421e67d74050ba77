// The names of the objects in the daemon's table "inet halvoran", and how its base chains send
// each protected port's traffic to the port's chain.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran {

inline constexpr std::string_view table_name = "halvoran";
inline constexpr std::string_view table = "inet halvoran";
// A table of the daemon's that lives for one transaction at start, to recognise its own changes.
inline constexpr std::string_view probe_table = "halvoran_probe";

// One pair of sequence sets for every port, keyed by port and number: the kernel finds a set by
// walking every set of the table by name, so sets per port would make each lookup slower as
// ports are added.
inline constexpr std::string_view valid_set = "valid_seq";
inline constexpr std::string_view invalidated_set = "invalidated_seq";

// A rule of the non-empty parts, one space apart: what a port's settings leave out is empty.
std::string words(std::initializer_list<std::string> parts);
// A statement that logs to `group` under `prefix`; nft from 1.1 on refuses an empty prefix, so
// none is named then.
std::string log_statement(const std::string& prefix, std::uint16_t group);

// "port_22"
std::string port_chain_name(std::uint16_t port);
// The port of a chain named like that; none for another name.
std::optional<std::uint16_t> port_of_chain(std::string_view name);

// An audited port's counters of what its rules did (refused counts the sources outside its allow
// list and IPv4-mapped ones too), and with `all` the limit of the refused SYNs that its rules log.
enum class Counted { Admitted, Replayed, Refused };
std::string counter_name(std::uint16_t port, Counted what);
std::string audit_limit_name(std::uint16_t port);
// The limit's declaration: about ten records a second, with a burst.
inline constexpr std::string_view audit_limit = "rate 10/second burst 20 packets";

// The interval set of the sources on a list of allowed or exempt sources, named after the lowest
// port that uses the list: ports with the same list share one set ("allow_ipv4_22").
enum class SourceList { Allow, Exempt };
std::string source_set_name(SourceList list, bool ipv6, std::uint16_t lowest_port);

// A guessing budget's sets of one family, shared by the ports with the same budget and named after
// the lowest of them ("blocked_ipv4_22"): the sources whose wrong numbers are counted, their
// counts, those blocked, and those admitted lately, which are trusted.
enum class BudgetSet { Tracked, Guessing, Blocked, Trusted };
std::string budget_set_name(BudgetSet set, bool ipv6, std::uint16_t lowest_port);
// What a name that budget_set_name() writes says: the set, its family and the port that names
// it; none for another name.
struct BudgetSetName {
    BudgetSet set;
    bool ipv6;
    std::uint16_t lowest_port;
};
std::optional<BudgetSetName> budget_set_of(std::string_view name);
// The sources a budget counts at once in each family. When they are all taken, a source that it
// cannot count is refused before its number is looked at, so that nobody guesses uncounted: a
// flood from more sources than this a minute keeps new sources out, but not trusted ones.
inline constexpr std::uint64_t budget_sources = 65536;
// The counts and blocks take a little more room than the sources they belong to, as the
// kernel's collector frees a source's entries a moment apart.
inline constexpr std::uint64_t budget_room = budget_sources + budget_sources / 4;
// The window in which a source's wrong numbers are counted, from its first one: a minute.
inline constexpr std::uint64_t budget_window = 60;

// A budget's counters, named after its lowest port like its sets: packets refused from blocked
// sources, sources blocked, and SYNs refused from sources that it had no room to count. (A port
// with a budget counts its wrong numbers as an audited one does: Counted.)
enum class BudgetCount { Blocked, Blocks, Untracked };
std::string counter_name(std::uint16_t lowest_port, BudgetCount what);

// A base chain dispatches with one rule through a verdict map whose element for each port jumps
// to the port's chain: one lookup per packet, however many ports there are. The input chain looks
// up the destination port; the forward chain the port that the client dialed, as connection
// tracking recorded it, so that the client's key port stays the same when DNAT changes the port.
struct Dispatcher {
    std::string_view chain;       // "input"
    std::string_view map;         // "dispatch"
    std::string_view rule;        // the chain's one rule
    std::string_view definition;  // as "add chain" takes it
};
extern const Dispatcher input_dispatcher;
extern const Dispatcher forward_dispatcher;

// The maps' declaration as "add map" takes it.
inline constexpr std::string_view dispatch_map_type = "type inet_service : verdict";

}  // namespace halvoran
