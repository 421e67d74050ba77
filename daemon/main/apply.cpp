#include "daemon/main/apply.h"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "daemon/audit/audit_rule.h"
#include "daemon/config/bounds.h"
#include "daemon/core/logging.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/table.h"
#include "daemon/nftables/table_plan.h"
#include "daemon/nftables/table_repair.h"

namespace halvoran {
namespace {

// The prefixes under which a port's rules log each kind of SYN, as the audit records' reader
// reads them back. Admissions are logged on every port, audited or not.
AuditLogging audit_logging(std::uint16_t port, Audit level) {
    return {level,
            log_prefix(port, AuditRule::Admitted),
            log_prefix(port, AuditRule::Used),
            log_prefix(port, AuditRule::Refused),
            log_prefix(port, AuditRule::Outside),
            log_prefix(port, AuditRule::Mapped),
            log_prefix(port, AuditRule::Blocked)};
}

Sources sources(const AllowList& list) {
    return {interval_elements(list.ipv4, false), interval_elements(list.ipv6, true)};
}

// Every port of `protection` open with its live numbers at `now`, every closed port closed.
WantedTable wanted_table(Protection& protection, std::uint64_t now) {
    const Config& config = protection.config;
    WantedTable wanted;
    wanted.nflog_group = config.nflog_group();
    wanted.owned = protection.owned;
    for (const auto& [port, authenticators] : protection.publisher.authenticators()) {
        const PortTiming timing = config.timing(port);
        OpenPort open{
            port,
            config.policy(port),
            used_timeout(timing),
            port_set_elements(timing, authenticators.keys.size(), authenticators.connections),
            protection.publisher.live(port, now),
            config.forward(port),
            audit_logging(port, config.audit(port))};
        if (const auto allow = config.allow(port)) open.allow = sources(*allow);
        if (const auto exempt = config.exempt(port)) {
            open.exempt_loopback = exempt->loopback;
            open.exempt = sources(exempt->prefixes);
        }
        open.budget = config.guess_limit(port);
        for (const Number& number : open.live) {
            logging::daemon().debug("Allowing sequence {} for port {}", number.seq, port);
        }
        wanted.open.push_back(std::move(open));
    }
    for (const auto& [port, closed] : protection.closed) wanted.closed.push_back(closed);
    return wanted;
}

// libnftables builds the whole ruleset and transaction in memory; with thousands of ports that
// is a hundred megabytes, which the heap would keep for the rest of the daemon's life.
void release_memory() { malloc_trim(0); }

// The table made anew as `wanted` asks, with the `used` numbers, over the one there, whose
// counters it keeps and the ports an earlier run left closed in it.
Result<TableSnapshot> remake(NftChannel& nft, const TableSnapshot& held, const WantedTable& wanted,
                             std::vector<Number> used,
                             std::vector<ClosedPort>* left_closed = nullptr) {
    Carried carried{std::move(used), held.counters, ports_left_closed(held, wanted), held.blocked,
                    held.trusted};
    if (left_closed) *left_closed = carried.left_closed;
    auto made = make_table(nft, wanted, carried, held.exists);
    release_memory();
    return made;
}

using NumberKey = std::pair<std::uint16_t, std::uint32_t>;

// What happened to the sequence sets' elements, and how to put it right.
NumberFixes number_fixes(const ForeignChanges& changes, const WantedTable& wanted,
                         std::vector<std::string>& findings) {
    std::map<NumberKey, std::uint64_t> live;
    std::map<std::uint16_t, std::uint64_t> used_for;
    for (const OpenPort& port : wanted.open) {
        for (const Number& number : port.live) live[{number.port, number.seq}] = number.timeout;
        used_for[port.port] = port.used_timeout;
    }
    NumberFixes fixes;
    for (const Number& number : changes.valid_added) {
        if (!live.contains({number.port, number.seq})) fixes.foreign_valid.push_back(number);
    }
    for (const Number& number : changes.valid_deleted) {
        if (const auto found = live.find({number.port, number.seq}); found != live.end()) {
            fixes.lost_valid.push_back({number.port, number.seq, found->second});
        }
    }
    for (const Number& number : changes.used_deleted) {
        if (const auto found = used_for.find(number.port); found != used_for.end()) {
            fixes.lost_used.push_back({number.port, number.seq, found->second});
        }
    }
    const auto count = [](std::size_t n, std::string_view what) {
        return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
    };
    if (!fixes.foreign_valid.empty()) {
        findings.push_back(fmt::format("set {} holds {} that the daemon did not publish", valid_set,
                                       count(fixes.foreign_valid.size(), "number")));
    }
    if (!fixes.lost_valid.empty()) {
        findings.push_back(fmt::format("set {} lost {}", valid_set,
                                       count(fixes.lost_valid.size(), "live number")));
    }
    if (!fixes.lost_used.empty()) {
        findings.push_back(fmt::format("set {} lost {}", invalidated_set,
                                       count(fixes.lost_used.size(), "used number")));
    }
    return fixes;
}

}  // namespace

std::optional<std::uint16_t> budget_owner(const Config& config, std::uint16_t port) {
    const auto limit = config.guess_limit(port);
    if (!limit) return std::nullopt;
    // The ports come in ascending order, as the table's plan names the sets.
    for (const auto& [other, entry] : config.ports) {
        if (config.guess_limit(other) == limit) return other;
    }
    return std::nullopt;
}

Result<> apply_config(NftChannel& nft, Protection& state, const Config& next, bool first,
                      std::uint64_t now, const std::vector<Number>& remembered) {
    auto held = read_table(nft);
    if (!held) return std::move(held).error();
    // A reload knows the timing they were used with, and extends them where the new
    // configuration asks for longer. At a start it is unknown: each stays refused for as long as
    // the new configuration keeps a number used now, which outlasts any slot it could belong to.
    const auto as_known = [&](std::vector<Number> numbers) {
        if (!first) return numbers;
        for (Number& number : numbers) {
            if (!next.ports.contains(number.port)) continue;
            number.timeout = std::max(number.timeout, used_timeout(next.timing(number.port)));
        }
        return numbers;
    };
    state.publisher.remember_used(as_known(held->invalidated), now);
    state.publisher.remember_used(as_known(remembered), now);
    Protection candidate{next,
                         state.publisher.reconfigured(next, authenticators_for(next), now),
                         state.closed,
                         {},
                         state.owned};
    std::vector<std::uint16_t> removed;
    if (!first) {
        const bool leave = state.config.leave_policy.value_or(false);
        for (const auto& [port, entry] : state.config.ports) {
            if (next.ports.contains(port)) continue;
            if (leave) {
                candidate.closed[port] = {port, state.config.policy(port),
                                          state.config.forward(port)};
            } else {
                removed.push_back(port);
            }
        }
    }
    for (const auto& [port, entry] : next.ports) candidate.closed.erase(port);
    for (const std::uint16_t port : removed) candidate.closed.erase(port);

    WantedTable wanted = wanted_table(candidate, now);
    wanted.removed = std::move(removed);
    std::vector<ClosedPort> left_closed;
    auto made = remake(nft, *held, wanted, candidate.publisher.used(now), &left_closed);
    if (!made) return std::move(made).error();
    for (const ClosedPort& port : left_closed) candidate.closed[port.port] = port;
    candidate.reference = std::move(*made);
    state = std::move(candidate);
    return {};
}

namespace {

// Repairs in place what `changes` touched, with the fixes of the sequence sets' elements: whether
// that restored the table; false when only a table made anew restores it, or nft refused the
// repair (something else changed meanwhile).
Result<bool> repair_in_place(NftChannel& nft, Protection& state, const ForeignChanges& changes,
                             const WantedTable& wanted, const NumberFixes& fixes,
                             Restored& restored) {
    std::string batch;
    std::vector<ObjectKey> repaired;
    if (!changes.objects.empty()) {
        const std::vector<ObjectKey> touched(changes.objects.begin(), changes.objects.end());
        auto current = read_objects(nft, touched);
        if (!current) return std::move(current).error();
        const auto differing = differing_objects(state.reference, *current, touched);
        if (!differing.empty()) {
            auto repair = plan_repair(wanted, differing, state.reference, *current);
            if (!repair) return false;
            restored.findings.insert(restored.findings.begin(), repair->findings.begin(),
                                     repair->findings.end());
            batch = std::move(repair->batch);
            repaired = std::move(repair->objects);
        }
    }
    batch += plan_number_fixes(fixes);
    if (batch.empty()) return true;
    if (!run(nft, batch)) return false;
    // The daemon's own reading of what it repaired is the new reference for it.
    auto reread = read_objects(nft, repaired);
    if (!reread) return std::move(reread).error();
    for (const ObjectKey& key : repaired) state.reference.objects.erase(key);
    state.reference.objects.merge(reread->objects);
    return true;
}

// Makes the table anew over what another process left of it, with every number known used.
Result<void> restore_anew(NftChannel& nft, Protection& state, const WantedTable& wanted,
                          const NumberFixes& fixes, std::uint64_t now, Restored& restored) {
    auto held = read_table(nft);
    if (!held) return std::move(held).error();
    state.publisher.remember_used(held->invalidated, now);
    state.publisher.remember_used(fixes.lost_used, now);
    if (!held->exists) {
        restored.findings = {fmt::format("table {} is missing", table)};
    } else {
        for (const ObjectKey& key : differing_objects(state.reference, *held)) {
            restored.findings.push_back(fmt::format("{} differs", describe(key)));
        }
        if (restored.findings.empty()) restored.findings.emplace_back("notifications were lost");
    }
    Carried carried{state.publisher.used(now), held->counters, {}, held->blocked, held->trusted};
    auto made = make_table(nft, wanted, carried, held->exists);
    release_memory();
    if (!made) return std::move(made).error();
    state.reference = std::move(*made);
    return {};
}

}  // namespace

Result<Restored> restore_protection(NftChannel& nft, Protection& state,
                                    const ForeignChanges& changes, std::uint64_t now) {
    Restored restored;
    // The daemon knows every number used, as the kernel logs each admission to it, unless
    // admissions went unseen: then what only the deleted table or set knew is lost, and no slot
    // published already may be published again.
    if ((changes.lost || changes.table_deleted || changes.used_set_deleted) &&
        !state.publisher.knows_every_use(now)) {
        restored.withheld_until = state.publisher.hold_back();
    }
    const WantedTable wanted = wanted_table(state, now);
    const NumberFixes fixes = number_fixes(changes, wanted, restored.findings);
    if (!changes.lost && !changes.table_deleted) {
        auto repaired = repair_in_place(nft, state, changes, wanted, fixes, restored);
        if (!repaired) return std::move(repaired).error();
        if (*repaired) return restored;
    }
    if (auto made = restore_anew(nft, state, wanted, fixes, now, restored); !made) {
        return std::move(made).error();
    }
    return restored;
}

Result<> cleanup(NftChannel& nft, const Config& config, const ClosedPorts& closed, bool owned) {
    if (!config.leave_policy.value_or(false)) return teardown_table(nft);
    WantedTable wanted;
    wanted.owned = owned;
    for (const auto& [port, entry] : config.ports) {
        wanted.closed.push_back({port, config.policy(port), config.forward(port)});
    }
    for (const auto& [port, closed_port] : closed) {
        if (!config.ports.contains(port)) wanted.closed.push_back(closed_port);
    }
    if (wanted.closed.empty()) return {};
    // The used numbers stay in the table, for the next start to take over.
    auto held = read_table(nft);
    if (!held) return std::move(held).error();
    auto made = remake(nft, *held, wanted, held->invalidated);
    if (!made) return std::move(made).error();
    return {};
}

}  // namespace halvoran
