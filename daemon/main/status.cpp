#include "daemon/main/status.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/local_time.h"
#include "daemon/core/printable.h"
#include "daemon/main/listening.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/table.h"

namespace halvoran {
namespace {

// What the daemon made of a port, where its file tells; none without the file, or for a port
// that it does not protect.
const MadePort* made_port(const DaemonReport& daemon, std::uint16_t port) {
    if (!daemon) return nullptr;
    const auto made = daemon->ports.find(port);
    return made == daemon->ports.end() ? nullptr : &made->second;
}

// The kernel's chain is the daemon's when its digest is the one that the daemon read back after
// its own last transaction: then the daemon's form and policy are the chain's. Only the daemon
// knows what its rules look like.
struct Form {
    std::string policy;  // "drop", "reject", or "?"
    std::string knock;   // "required", "closed", "changed", or "?" without the daemon's file
};

Form form(const DaemonReport& daemon, const MadePort* made, const nlohmann::json& chain) {
    if (!daemon) return {"?", "?"};
    if (!made || made->chain != chain_digest(chain)) return {"?", "changed"};
    return {std::string(policy_text(made->policy)), std::string(form_text(made->form))};
}

// A counter of the table; none when it has none of that name.
std::optional<std::uint64_t> count(const TableSnapshot& table, const std::string& name) {
    const auto counter = table.counters.find(name);
    if (counter == table.counters.end()) return std::nullopt;
    return counter->second.packets;
}

std::string count_text(std::optional<std::uint64_t> count) {
    return count ? std::to_string(*count) : "-";
}

// "1 block", "2 blocks".
std::string counted(std::uint64_t count, std::string_view thing) {
    return fmt::format("{} {}{}", count, thing, count == 1 ? "" : "s");
}

// What a port's counters and its guessing budget's counted since the table was made: the port's
// wrong numbers, and the budget's blocks, which all ports of the budget share.
struct GuessCounts {
    std::uint64_t guesses;    // wrong numbers to the port
    std::uint64_t blocked;    // packets refused as their source is blocked
    std::uint64_t blocks;     // sources blocked
    std::uint64_t untracked;  // SYNs refused as the budget had no room to count their source
};

std::optional<GuessCounts> guess_counts(const TableSnapshot& table, std::uint16_t port,
                                        const MadePort* made) {
    if (!made || !made->budget) return std::nullopt;
    const auto port_count = [&](Counted what) {
        return count(table, counter_name(port, what)).value_or(0);
    };
    const auto budget_count = [&](BudgetCount what) {
        return count(table, counter_name(made->budget->sets, what)).value_or(0);
    };
    return GuessCounts{port_count(Counted::Replayed) + port_count(Counted::Refused),
                       budget_count(BudgetCount::Blocked), budget_count(BudgetCount::Blocks),
                       budget_count(BudgetCount::Untracked)};
}

// What the table shows of one port, and what the daemon made of it.
struct PortRow {
    std::uint16_t port;
    const MadePort* made;
    Form form;
    bool forwarded;
    std::optional<bool> listening;
    std::size_t live;
    std::size_t used;
    std::optional<std::uint64_t> admitted, replayed, refused;  // SYNs
    std::optional<GuessCounts> guess_counts;
};

// The ports that the table dispatches to their chains, in port order.
std::vector<PortRow> port_rows(const TableSnapshot& table,
                               const std::optional<std::set<std::uint16_t>>& listening,
                               const DaemonReport& daemon) {
    std::map<std::uint16_t, std::set<std::uint32_t>> used;
    for (const Number& number : table.invalidated) used[number.port].insert(number.seq);
    std::map<std::uint16_t, std::set<std::uint32_t>> live;
    for (const Number& number : table.valid) {
        if (!used[number.port].contains(number.seq)) live[number.port].insert(number.seq);
    }
    std::vector<PortRow> rows;
    const bool dispatching = table.objects.contains({"chain", std::string(input_dispatcher.chain)});
    if (!dispatching) return rows;
    const std::set<std::uint16_t> forwarded = dispatched_ports(table, forward_dispatcher.map);
    for (const std::uint16_t port : dispatched_ports(table, input_dispatcher.map)) {
        const auto chain = table.objects.find({"chain", port_chain_name(port)});
        if (chain == table.objects.end()) continue;
        const MadePort* made = made_port(daemon, port);
        rows.push_back({port, made, form(daemon, made, chain->second), forwarded.contains(port),
                        listening ? std::optional<bool>(listening->contains(port)) : std::nullopt,
                        live[port].size(), used[port].size(),
                        count(table, counter_name(port, Counted::Admitted)),
                        count(table, counter_name(port, Counted::Replayed)),
                        count(table, counter_name(port, Counted::Refused)),
                        guess_counts(table, port, made)});
    }
    return rows;
}

// A source as a budget counts it: an IPv4 address, or an IPv6 /64.
std::string source_text(const HeldSource& source) {
    return source.address + (source.ipv6 ? "/64" : "");
}

// The ports that share the budget whose sets bear the name of `budget`, as the daemon's file
// tells; none without it.
std::optional<std::vector<std::uint16_t>> budget_ports(const DaemonReport& daemon,
                                                       std::uint16_t budget) {
    if (!daemon) return std::nullopt;
    std::vector<std::uint16_t> ports;
    for (const auto& [port, made] : daemon->ports) {
        if (made.budget && made.budget->sets == budget) ports.push_back(port);
    }
    return ports;
}

// A source that its budget blocks, most time left first: the latest blocks lead.
std::vector<HeldSource> blocked_sources(const TableSnapshot& table) {
    std::vector<HeldSource> blocked = table.blocked;
    std::sort(blocked.begin(), blocked.end(), [](const HeldSource& a, const HeldSource& b) {
        return std::tie(b.seconds_left, a.budget, a.ipv6, a.address) <
               std::tie(a.seconds_left, b.budget, b.ipv6, b.address);
    });
    return blocked;
}

// A source that sent more than half the wrong numbers its budget allows in a minute, and is not
// blocked yet (a blocked one stays counted).
struct NearLimit {
    HeldSource source;
    std::uint64_t guesses;  // its budget's
};

// The sources near their limit, most wrong numbers first; none without the daemon's file, which
// knows the budgets.
std::optional<std::vector<NearLimit>> near_limit(const TableSnapshot& table,
                                                 const DaemonReport& daemon) {
    if (!daemon) return std::nullopt;
    std::set<std::tuple<std::uint16_t, bool, std::string>> blocked;
    for (const HeldSource& source : table.blocked) {
        blocked.insert({source.budget, source.ipv6, source.address});
    }
    std::vector<NearLimit> near;
    for (const HeldSource& source : table.guessing) {
        const MadePort* owner = made_port(daemon, source.budget);
        if (!owner || !owner->budget || source.count * 2 <= owner->budget->limit.guesses ||
            blocked.contains({source.budget, source.ipv6, source.address})) {
            continue;
        }
        near.push_back({source, owner->budget->limit.guesses});
    }
    std::sort(near.begin(), near.end(), [](const NearLimit& a, const NearLimit& b) {
        return std::tie(b.source.count, a.source.budget, a.source.ipv6, a.source.address) <
               std::tie(a.source.count, b.source.budget, b.source.ipv6, b.source.address);
    });
    return near;
}

// Whether the table has a guessing budget, whose sets the listing names.
bool has_budget(const TableSnapshot& table) {
    return std::any_of(table.objects.begin(), table.objects.end(), [](const auto& object) {
        return object.first.kind == "set" && budget_set_of(object.first.name);
    });
}

constexpr std::size_t columns = 100;
constexpr std::string_view indent = "       ";
// Of each list of sources, the text shows the first ones only.
constexpr std::size_t listed = 20;

// A line broken at spaces to fit into the columns, its continuations indented by `continued`.
std::string wrapped(std::string line, std::string_view continued) {
    std::string lines;
    while (line.size() > columns) {
        const std::size_t space = line.rfind(' ', columns);
        if (space == std::string::npos || space <= continued.size()) break;
        const std::size_t next = line.find_first_not_of(' ', space);
        if (next == std::string::npos) {
            line.resize(space);
            break;
        }
        lines += line.substr(0, space) + "\n";
        line = std::string(continued) + line.substr(next);
    }
    return lines + line + "\n";
}

// A line under a port's row.
std::string line_under(const std::string& text) {
    return wrapped(std::string(indent) + text, "         ");
}

// Port, policy, knock, forward, listening, live, used, and the counters of an audited port.
constexpr const char* row = "{:<6} {:<7} {:<8} {:<7} {:<9} {:>5} {:>5} {:>8} {:>8} {:>8}\n";

// ": 3 admitted, 1 refused, last admitted TIME"; refused only where they are recorded.
std::string counts_text(const KnockCounts& counts, Audit audit) {
    std::string text = fmt::format("{} admitted", counts.admitted);
    if (audit == Audit::All) text += fmt::format(", {} refused", counts.refused);
    if (counts.last_admitted) text += ", last admitted " + local_time(*counts.last_admitted);
    return text;
}

// The lines under a port's row: its keys' counts, or why it has none; none under a port that is
// closed to everybody, or that the daemon does not protect.
std::string key_lines(const PortRow& port, const DaemonStatus& daemon) {
    if (!port.made || port.made->form == PortForm::Closed) return "";
    const auto knocks = daemon.knocks.find(port.port);
    if (knocks == daemon.knocks.end()) {
        return line_under(
            "no counts per key: the port is not audited, so the daemon sees none of its knocks");
    }
    const Audit audit = knocks->second.audit;
    std::string lines;
    for (const KeyKnocks& key : knocks->second.keys) {
        lines += line_under(fmt::format("key {} ({}): {}", printable(key.key.name),
                                        key.key.fingerprint, counts_text(key.counts, audit)));
    }
    // Admitted attempts without a key's number are rare (the daemon had not computed it yet).
    const KnockCounts& no_key = knocks->second.no_key;
    if (no_key.admitted > 0) {
        lines += line_under("no key's number: " + counts_text(no_key, audit));
    } else if (no_key.refused > 0) {
        lines += line_under(fmt::format("no key's number: {} refused", no_key.refused));
    }
    return lines;
}

// "exempt loopback, 10.0.0.0/8: ..."; nothing where every SYN needs a knock.
std::string exempt_line(const MadePort& made) {
    if (made.exempt.empty()) return "";
    const bool loopback = made.exempt.front() == "loopback";
    return line_under(fmt::format(
        "exempt {}: these reach the port without a knock{}", fmt::join(made.exempt, ", "),
        made.forward && loopback ? " (loopback not in forwarded traffic)" : ""));
}

// "guess limit 30 a minute (blocked 900 s, trusted 86400 s)" as the daemon made the port, and
// what the kernel counted of it; nothing under a closed port.
std::string budget_lines(const PortRow& port) {
    if (port.made && port.made->form == PortForm::Closed) return "";
    std::string lines;
    if (port.made) {
        const auto& budget = port.made->budget;
        lines = line_under(
            budget ? fmt::format("guess limit {} a minute (blocked {} s, trusted {} s)",
                                 budget->limit.guesses, budget->limit.block, budget->limit.trust)
                   : "no guess limit");
    }
    if (port.guess_counts) {
        const GuessCounts& counts = *port.guess_counts;
        lines += line_under(fmt::format("guesses: {}, {}, {} refused as blocked, {} untracked",
                                        counted(counts.guesses, "wrong number"),
                                        counted(counts.blocks, "block"),
                                        counted(counts.blocked, "SYN"), counts.untracked));
    }
    return lines;
}

// "ports 22, 2222", at most three of them; "budget of port 22" where the daemon's file is
// missing.
std::string ports_text(const DaemonReport& daemon, std::uint16_t budget) {
    const auto ports = budget_ports(daemon, budget);
    if (!ports || ports->empty()) return fmt::format("budget of port {}", budget);
    const std::size_t shown = std::min<std::size_t>(ports->size(), 3);
    std::string text =
        fmt::format("port{} {}", ports->size() == 1 ? "" : "s",
                    fmt::join(ports->begin(), ports->begin() + static_cast<long>(shown), ", "));
    if (ports->size() > shown) text += fmt::format(" and {} more", ports->size() - shown);
    return text;
}

// A list of sources under its heading, the first `listed` of them.
template <typename Item, typename Line>
std::string source_list(const std::vector<Item>& items, std::string_view none,
                        std::string_view heading, Line line) {
    if (items.empty()) return fmt::format("{}\n", none);
    std::string text = fmt::format("{} {}:\n", counted(items.size(), "source"), heading);
    for (std::size_t i = 0; i < items.size() && i < listed; ++i) text += line_under(line(items[i]));
    if (items.size() > listed) {
        text += line_under(
            fmt::format("and {} more: --status --json lists them all", items.size() - listed));
    }
    return text;
}

// The sources that the budgets block, and those over half their budget.
std::string budget_lists(const TableSnapshot& table, const DaemonReport& daemon) {
    if (!has_budget(table) && table.blocked.empty() && table.guessing.empty()) return "";
    std::string text = source_list(
        blocked_sources(table), "No source is blocked by a guess limit.",
        "blocked by a guess limit", [&](const HeldSource& source) {
            return fmt::format("{:<24} {:>6} s left  {}", printable(source_text(source)),
                               source.seconds_left, ports_text(daemon, source.budget));
        });
    if (const auto near = near_limit(table, daemon)) {
        text += source_list(*near, "No source is over half a guess limit.",
                            "over half a guess limit in their minute", [&](const NearLimit& near) {
                                return fmt::format("{:<24} {:>6} of {} wrong numbers  {}",
                                                   printable(source_text(near.source)),
                                                   near.source.count, near.guesses,
                                                   ports_text(daemon, near.source.budget));
                            });
    }
    return text;
}

constexpr std::string_view syns_since_the_table =
    "The columns admitted, replayed and refused count SYNs since the table was made.";

nlohmann::json optional_json(const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

nlohmann::json guess_counts_json(const std::optional<GuessCounts>& counts) {
    if (!counts) return nullptr;
    return {{"wrong_numbers", counts->guesses},
            {"blocks", counts->blocks},
            {"blocked_syns", counts->blocked},
            {"untracked_syns", counts->untracked}};
}

// What the daemon made of a port: its exempt sources and its guessing budget ("off" for none);
// null for what is not known, or not a closed port's.
nlohmann::json made_json(const PortRow& port) {
    if (!port.made) return {{"exempt", nullptr}, {"guess_limit", nullptr}};
    nlohmann::json limit;
    if (port.made->form == PortForm::Required) {
        limit = port.made->budget ? budget_json(*port.made->budget) : nlohmann::json("off");
    }
    return {{"exempt", port.made->exempt}, {"guess_limit", std::move(limit)}};
}

nlohmann::json budget_lists_json(const TableSnapshot& table, const DaemonReport& daemon) {
    nlohmann::json blocked = nlohmann::json::array();
    for (const HeldSource& source : blocked_sources(table)) {
        blocked.push_back({{"source", source_text(source)},
                           {"seconds_left", source.seconds_left},
                           {"budget_port", source.budget},
                           {"ports", optional_json(budget_ports(daemon, source.budget))}});
    }
    nlohmann::json lists = {{"blocked", {{"total", blocked.size()}, {"sources", blocked}}},
                            {"over_half", nullptr}};
    if (const auto near = near_limit(table, daemon)) {
        nlohmann::json sources = nlohmann::json::array();
        for (const NearLimit& source : *near) {
            sources.push_back(
                {{"source", source_text(source.source)},
                 {"wrong_numbers", source.source.count},
                 {"guesses", source.guesses},
                 {"budget_port", source.source.budget},
                 {"ports", optional_json(budget_ports(daemon, source.source.budget))}});
        }
        lists["over_half"] = {{"total", sources.size()}, {"sources", std::move(sources)}};
    }
    return lists;
}

}  // namespace

std::string status_report(const TableSnapshot& table,
                          const std::optional<std::set<std::uint16_t>>& listening,
                          const DaemonReport& daemon) {
    std::string report = fmt::format(row, "port", "policy", "knock", "forward", "listening", "live",
                                     "used", "admitted", "replayed", "refused");
    for (const PortRow& port : port_rows(table, listening, daemon)) {
        const char* listens = !port.listening ? "?" : *port.listening ? "yes" : "no";
        report += fmt::format(row, port.port, port.form.policy, port.form.knock,
                              port.forwarded ? "yes" : "no", listens, port.live, port.used,
                              count_text(port.admitted), count_text(port.replayed),
                              count_text(port.refused));
        if (port.form.knock == "changed") {
            report += line_under(
                "changed since the daemon made it: the daemon restores it within a second");
        }
        if (port.made) report += exempt_line(*port.made);
        report += budget_lines(port);
        if (daemon) report += key_lines(port, *daemon);
    }
    report += budget_lists(table, daemon);
    if (!daemon) {
        return report + wrapped(fmt::format("No counts per key: {}. {}", daemon.error(),
                                            syns_since_the_table),
                                "");
    }
    report += wrapped(
        fmt::format(
            "Per key: connection attempts since the daemon started at {}, on audited ports. {}",
            local_time(daemon->started), syns_since_the_table),
        "");
    report += daemon->owned
                  ? "The table has an owner: no other process can change it.\n"
                  : "The table has no owner: other processes can change it, and the daemon "
                    "restores it.\n";
    return report;
}

std::string status_json(const TableSnapshot& table,
                        const std::optional<std::set<std::uint16_t>>& listening,
                        const DaemonReport& daemon) {
    const auto unknown_as_null = [](const std::string& text) {
        return text == "?" ? nlohmann::json() : nlohmann::json(text);
    };
    nlohmann::json ports = nlohmann::json::array();
    for (const PortRow& port : port_rows(table, listening, daemon)) {
        nlohmann::json entry = {{"port", port.port},
                                {"policy", unknown_as_null(port.form.policy)},
                                {"knock", unknown_as_null(port.form.knock)},
                                {"forward", port.forwarded},
                                {"listening", optional_json(port.listening)},
                                {"live", port.live},
                                {"used", port.used},
                                {"syns",
                                 {{"admitted", optional_json(port.admitted)},
                                  {"replayed", optional_json(port.replayed)},
                                  {"refused", optional_json(port.refused)}}},
                                {"guess_counts", guess_counts_json(port.guess_counts)},
                                {"audit", nullptr},
                                {"keys", nullptr},
                                {"no_key", nullptr}};
        entry.update(made_json(port));
        if (daemon) {
            const auto knocks = daemon->knocks.find(port.port);
            if (knocks == daemon->knocks.end()) {
                entry["audit"] = audit_text(Audit::None);
            } else {
                entry.update(port_knocks_json(knocks->second));
            }
        }
        ports.push_back(std::move(entry));
    }
    nlohmann::json json = {{"ports", std::move(ports)}};
    json.update(budget_lists_json(table, daemon));
    if (daemon) {
        json["daemon"] = {{"started", daemon->started}, {"table_owner", daemon->owned}};
        json["counts_missing"] = nullptr;
    } else {
        json["daemon"] = nullptr;
        json["counts_missing"] = daemon.error();
    }
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int run_status(bool json) {
    NftContext nft;
    const auto table = read_table(nft);
    if (!table) {
        fmt::print(stderr, "{}\n", table.error().text());
        return 1;
    }
    if (!table->exists) {
        fmt::print(stderr,
                   "No table inet halvoran in this network namespace, so no port is protected: is "
                   "the daemon running? See systemctl status halvoran-nftables\n");
        return 1;
    }
    const auto listening = listening_tcp_ports();
    const DaemonReport daemon = read_status_file();
    fmt::print("{}", json ? status_json(*table, listening, daemon)
                          : status_report(*table, listening, daemon));
    return 0;
}

}  // namespace halvoran
