/*
 * Hands the daemon's status from its own process to --status through a JSON file whose name
 * carries the network namespace. On the daemon's side daemon_status() gathers what was made and
 * counted, and StatusFile writes it with each change and removes it at the end. On the other side
 * read_status_file() works out the same path, checks the file and its daemon, and has
 * read_status_text() rebuild the same structures. Writer and reader share their member names and
 * the texts of forms, policies and audits, so a change to one needs the same change in the other.
 * Reading is all or nothing: one entry that does not fit refuses the whole text.
 */
#include "daemon/main/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/read_file.h"
#include "daemon/core/logging.h"
#include "daemon/main/instance_guard.h"
#include "daemon/main/private_folder.h"
#include "daemon/main/replace_file.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/port_chain.h"

namespace halvoran {
namespace {

// Passed both to the lookup of the namespace and to the replacing of the file.
constexpr std::string_view purpose = "tell --status what the daemon made and counted";
// Some hundred bytes per port and per key; a file far larger is not the daemon's.
constexpr std::size_t max_bytes = std::size_t{64} << 20;

// The values that named() tries when it reads an entry. A form or policy that is missing here can
// still be written, but an entry that holds it is then refused on reading.
constexpr PortForm forms[] = {PortForm::Required, PortForm::Closed};
constexpr Policy policies[] = {Policy::Drop, Policy::Reject};

// The exempt sources as the configuration writes them: loopback first, then each family's.
std::vector<std::string> exempt_texts(const std::optional<ExemptList>& exempt) {
    // No list and an empty list both end as an empty array in the file, so a reader cannot tell
    // them apart.
    std::vector<std::string> texts;
    if (!exempt) return texts;
    if (exempt->loopback) texts.emplace_back("loopback");
    for (const auto& prefix : exempt->prefixes.ipv4) texts.push_back(prefix_text(prefix, false));
    for (const auto& prefix : exempt->prefixes.ipv6) texts.push_back(prefix_text(prefix, true));
    return texts;
}

// The digest of the port's chain in the daemon's reading; none matches it when the reading
// lacks the chain.
std::string chain_of(const TableSnapshot& reference, std::uint16_t port) {
    const auto chain = reference.objects.find({"chain", port_chain_name(port)});
    return chain == reference.objects.end() ? std::string() : chain_digest(chain->second);
}

// Writer and reader both take the path from here, so they meet at the same file only within one
// network namespace. Without a namespace there is no path, and the error goes to the caller.
Result<std::string> status_path() {
    const auto netns = network_namespace(purpose);
    if (!netns) return netns.error();
    return fmt::format("{}/net-{}.status", InstanceGuard::folder, *netns);
}

// Both optional counts are written as null rather than left out, because read_counts() refuses an
// entry that lacks the member.
nlohmann::json counts_json(const KnockCounts& counts, Audit audit) {
    nlohmann::json json = {{"admitted", counts.admitted}};
    // Not counted: the port's refused SYNs are not recorded.
    json["refused"] = audit == Audit::All ? nlohmann::json(counts.refused) : nlohmann::json();
    json["last_admitted"] =
        counts.last_admitted ? nlohmann::json(*counts.last_admitted) : nlohmann::json();
    return json;
}

// The member `key` of `object`; a discarded value when there is none (or no object).
nlohmann::json member(const nlohmann::json& object, const char* key) {
    // On a value that is not an object, find() gives end() instead of throwing, so a wrong type
    // higher up ends as a discarded value here. Discarded is not null: callers can tell a missing
    // member from one that was written as null.
    const auto found = object.find(key);
    return found == object.end() ? nlohmann::json(nlohmann::json::value_t::discarded) : *found;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
    const nlohmann::json value = member(object, key);
    // The parser marks only whole numbers from 0 up to the 64-bit limit as unsigned. So -1, 3.0
    // and "3" all count as no value, and nothing is converted silently.
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    const nlohmann::json value = member(object, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// A count, or null where there is none.
bool count_or_null(const nlohmann::json& object, const char* key) {
    const nlohmann::json value = member(object, key);
    return value.is_number_unsigned() || value.is_null();
}

// The two checks with count_or_null() come first because unsigned_member() gives the same empty
// result for null and for a wrong type. After them an empty result can only mean null: a null
// "refused" becomes 0, and a null "last_admitted" stays empty.
std::optional<KnockCounts> read_counts(const nlohmann::json& json) {
    const auto admitted = unsigned_member(json, "admitted");
    if (!admitted || !count_or_null(json, "refused") || !count_or_null(json, "last_admitted")) {
        return std::nullopt;
    }
    return KnockCounts{*admitted, unsigned_member(json, "refused").value_or(0),
                       unsigned_member(json, "last_admitted")};
}

// Compares with the texts that audit_text() writes, so the names are kept in one place. A missing
// text equals none of them and gives no audit.
std::optional<Audit> read_audit(const std::optional<std::string>& text) {
    for (const Audit audit : {Audit::None, Audit::Admitted, Audit::All}) {
        if (text == audit_text(audit)) return audit;
    }
    return std::nullopt;
}

nlohmann::json made_port_json(std::uint16_t port, const MadePort& made) {
    return {{"port", port},
            {"form", form_text(made.form)},
            {"policy", policy_text(made.policy)},
            {"forward", made.forward},
            {"exempt", made.exempt},
            {"guess_limit", made.budget ? budget_json(*made.budget) : nlohmann::json()},
            {"chain", made.chain}};
}

// Turns a text back into its value by running the writer's own function `text` over the
// candidates. An empty `name` matches none, so a missing member and an unknown word have the same
// result.
template <typename Value, std::size_t count>
std::optional<Value> named(const Value (&values)[count], std::string_view (*text)(Value),
                           const std::optional<std::string>& name) {
    for (const Value value : values) {
        if (name == text(value)) return value;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> port_member(const nlohmann::json& object, const char* key) {
    const auto port = unsigned_member(object, key);
    // Checked before the cast, which would wrap: 65535 passes, while 65536 would otherwise turn
    // into port 0.
    if (!port || *port > UINT16_MAX) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// A budget, or none (null) in `budget`; false when the value is neither.
bool read_budget(const nlohmann::json& json, std::optional<PortBudget>& budget) {
    // Leaves `budget` as the caller passed it, which is empty for a new MadePort. A missing member
    // arrives as discarded, not null, and fails at the numbers below.
    if (json.is_null()) return true;
    const auto guesses = unsigned_member(json, "guesses");
    const auto block = unsigned_member(json, "block");
    const auto trust = unsigned_member(json, "trust");
    const auto sets = port_member(json, "budget_port");
    if (!guesses || !block || !trust || !sets) return false;
    budget = PortBudget{{*guesses, *block, *trust}, *sets};
    return true;
}

// A protected port's entry of the file; none when it is not one.
std::optional<std::pair<std::uint16_t, MadePort>> read_made_port(const nlohmann::json& json) {
    const auto port = port_member(json, "port");
    const auto form = named(forms, form_text, string_member(json, "form"));
    const auto policy = named(policies, policy_text, string_member(json, "policy"));
    const nlohmann::json forward = member(json, "forward");
    const nlohmann::json exempt = member(json, "exempt");
    const auto chain = string_member(json, "chain");
    MadePort made;
    if (!port || !form || !policy || !forward.is_boolean() || !exempt.is_array() || !chain ||
        !read_budget(member(json, "guess_limit"), made.budget)) {
        return std::nullopt;
    }
    for (const auto& source : exempt) {
        if (!source.is_string()) return std::nullopt;
        made.exempt.push_back(source.get<std::string>());
    }
    made.form = *form;
    made.policy = *policy;
    made.forward = forward.get<bool>();
    made.chain = *chain;
    return std::pair{*port, std::move(made)};
}

// An audited port's entry of the file; none when it is not one.
std::optional<std::pair<std::uint16_t, PortKnocks>> read_port_knocks(const nlohmann::json& json) {
    const auto port = port_member(json, "port");
    const auto audit = read_audit(string_member(json, "audit"));
    const auto no_key = read_counts(member(json, "no_key"));
    const nlohmann::json keys = member(json, "keys");
    if (!port || !audit || !no_key || !keys.is_array()) return std::nullopt;
    PortKnocks knocks{*audit, {}, *no_key};
    for (const auto& key : keys) {
        const auto name = string_member(key, "name");
        const auto fingerprint = string_member(key, "fingerprint");
        // A key's counts lie flat beside its name and fingerprint, as port_knocks_json() merges
        // them, while those of "no_key" have an object of their own.
        const auto counts = read_counts(key);
        if (!name || !fingerprint || !counts) return std::nullopt;
        knocks.keys.push_back({{*name, *fingerprint}, *counts});
    }
    return std::pair{*port, std::move(knocks)};
}

}  // namespace

std::string_view form_text(PortForm form) {
    return form == PortForm::Required ? "required" : "closed";
}

// Configured ports come first and closed ones second, so a port in both ends as closed: the
// assignment in the second loop replaces the whole entry, with its exempt sources and budget.
std::map<std::uint16_t, MadePort> made_ports(const Protection& protection) {
    const Config& config = protection.config;
    std::map<std::uint16_t, MadePort> ports;
    // budget_owner() walks every port: asked once per budget, not once per port.
    std::vector<PortBudget> budgets;
    for (const auto& [port, entry] : config.ports) {
        MadePort& made = ports[port];
        made = {PortForm::Required, config.policy(port), config.forward(port),
                exempt_texts(config.exempt(port))};
        if (const auto limit = config.guess_limit(port)) {
            // Ports with equal limits share one budget. If 22 and 2222 have the same limit, 22
            // asks budget_owner() and stores the answer, and 2222 finds it by the limit and gets
            // the same `sets`. Where there is no owner, the port that asked stands in.
            auto known =
                std::find_if(budgets.begin(), budgets.end(),
                             [&](const PortBudget& budget) { return budget.limit == *limit; });
            if (known == budgets.end()) {
                budgets.push_back({*limit, budget_owner(config, port).value_or(port)});
                known = std::prev(budgets.end());
            }
            made.budget = *known;
        }
        made.chain = chain_of(protection.reference, port);
    }
    for (const auto& [port, closed] : protection.closed) {
        MadePort& made = ports[port];
        // A closed port gets no exempt sources and no guess limit; both keep their defaults.
        made = {PortForm::Closed, closed.policy, closed.forward};
        made.chain = chain_of(protection.reference, port);
    }
    return ports;
}

DaemonStatus daemon_status(const Protection& protection, std::uint64_t started, Knocks knocks) {
    return {started, protection.owned, made_ports(protection), std::move(knocks)};
}

nlohmann::json budget_json(const PortBudget& budget) {
    return {{"guesses", budget.limit.guesses},
            {"block", budget.limit.block},
            {"trust", budget.limit.trust},
            {"budget_port", budget.sets}};
}

nlohmann::json port_knocks_json(const PortKnocks& knocks) {
    nlohmann::json keys = nlohmann::json::array();
    for (const KeyKnocks& key : knocks.keys) {
        nlohmann::json entry = {{"name", key.key.name}, {"fingerprint", key.key.fingerprint}};
        // Merges the counts into the key's own object, which is the flat shape that
        // read_port_knocks() expects.
        entry.update(counts_json(key.counts, knocks.audit));
        keys.push_back(std::move(entry));
    }
    return {{"audit", audit_text(knocks.audit)},
            {"keys", std::move(keys)},
            {"no_key", counts_json(knocks.no_key, knocks.audit)}};
}

std::string status_text(const DaemonStatus& status) {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& [port, made] : status.ports) ports.push_back(made_port_json(port, made));
    nlohmann::json knocks = nlohmann::json::array();
    for (const auto& [port, counts] : status.knocks) {
        nlohmann::json entry = {{"port", port}};
        entry.update(port_knocks_json(counts));
        knocks.push_back(std::move(entry));
    }
    const nlohmann::json json = {{"started", status.started},
                                 {"table_owner", status.owned},
                                 {"ports", std::move(ports)},
                                 {"knocks", std::move(knocks)}};
    // Key names are the configuration's bytes, which need not be UTF-8.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Expected<DaemonStatus, std::string> read_status_text(std::string_view text) {
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // turns into an error text.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::string("not a JSON object");
    const auto started = unsigned_member(json, "started");
    const nlohmann::json owned = member(json, "table_owner");
    const nlohmann::json ports = member(json, "ports");
    const nlohmann::json knocks = member(json, "knocks");
    if (!started || !owned.is_boolean() || !ports.is_array() || !knocks.is_array()) {
        return std::string("not the daemon's status");
    }
    DaemonStatus status{*started, owned.get<bool>()};
    for (const auto& entry : ports) {
        auto port = read_made_port(entry);
        if (!port) return std::string("a port's entry that does not read");
        // insert() keeps the first entry when a port appears twice; the later one is dropped
        // without an error. The same holds for the counts below.
        status.ports.insert(std::move(*port));
    }
    for (const auto& entry : knocks) {
        auto port = read_port_knocks(entry);
        if (!port) return std::string("a port's counts that do not read");
        status.knocks.insert(std::move(*port));
    }
    return status;
}

Result<StatusFile> StatusFile::open() {
    auto path = status_path();
    if (!path) return std::move(path).error();
    // Removes what an earlier run left, which read_status_file() could otherwise take for this
    // daemon's until the first update(). The result is ignored, since there is often nothing to
    // remove.
    unlink(path->c_str());
    return StatusFile(std::move(*path));
}

// The source's path must end up empty, because its destructor would otherwise delete the file that
// the new object now looks after. A plain move does not promise an empty string, hence the
// exchange.
StatusFile::StatusFile(StatusFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      written_(std::move(other.written_)),
      failing_(other.failing_) {}

StatusFile::~StatusFile() {
    if (!path_.empty()) unlink(path_.c_str());
}

// Skips the write when nothing changed since the last successful one. As `written_` is set only
// after success, a failed write is tried again at the next call, even with the same status.
void StatusFile::update(const DaemonStatus& status) {
    if (written_ == status) return;
    if (auto replaced = replace_file(path_, status_text(status), 0600, purpose); !replaced) {
        // Warns once per run of failures: the exchange gives false only for the first, and a
        // success resets the flag. Fail, fail, success, fail logs two warnings.
        if (!std::exchange(failing_, true)) {
            logging::daemon().warn("{}", replaced.error().text());
        }
        return;
    }
    failing_ = false;
    written_ = status;
}

Expected<DaemonStatus, std::string> read_status_file() {
    const auto path = status_path();
    if (!path) return path.error().text();
    // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
    // waiting for a writer if a FIFO lies there.
    Fd file(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT) return fmt::format("the daemon's file {} is missing", *path);
        return fmt::format("the daemon's file {} cannot be read: {}", *path,
                           text_of(OsError{errno}));
    }
    struct stat status = {};
    // Asks the open descriptor, not the path, so the file that is checked is the one that is read
    // even if the path is replaced meanwhile. The owner must be the user that --status runs as.
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        return fmt::format("{} is not the daemon's file", *path);
    }
    // A daemon that was killed left it behind.
    if (!InstanceGuard::held()) {
        return fmt::format(
            "no daemon runs in this network namespace ({} is left from one that ended)", *path);
    }
    const auto text = read_file(file.get(), max_bytes);
    if (!text) return fmt::format("the daemon's file {} cannot be read", *path);
    auto read = read_status_text(*text);
    if (!read) return fmt::format("{} does not read: {}", *path, read.error());
    return read;
}

}  // namespace halvoran
