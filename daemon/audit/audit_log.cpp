#include "daemon/audit/audit_log.h"

#include <algorithm>
#include <utility>

#include "common/mac.h"
#include "daemon/audit/audit_message.h"
#include "daemon/audit/audit_rule.h"
#include "daemon/core/logging.h"
#include "daemon/nftables/layout.h"
#include "daemon/nftables/snapshot.h"

namespace halvoran {
namespace {

// A SYN that opens a connection; the rules also log other packets that carry a used number.
bool opens_a_connection(const LoggedSyn& syn) {
    constexpr std::uint8_t fin = 0x01, syn_flag = 0x02, rst = 0x04, ack = 0x10;
    return (syn.flags & (fin | syn_flag | rst | ack)) == syn_flag;
}

// A step of the indexes computes at most this many numbers: 2 ms of hashing, and while a large
// table is fresh, a first write to one of its pages for most of them, some 20 ms of CPU time at
// the most (bench/number_index_bench.cpp). Steps come every 50 ms while an index lacks numbers,
// 20,000 numbers a second, and once a second else, which is as often as a slot can come into
// reach.
constexpr std::size_t index_step = 1024;
constexpr auto growing_interval = std::chrono::milliseconds(50);
constexpr auto grown_interval = std::chrono::seconds(1);

// Unrecorded refusals in a minute above which the minute's summary is a warning: more than the
// ten a second that are recorded.
constexpr std::uint64_t unrecorded_warning = 600;

// What `journalctl HALVORAN_RESULT=refused` and the like select records by.
std::vector<logging::Field> journal_fields(const AuditRecord& record) {
    std::vector<logging::Field> fields = {
        {"HALVORAN_PORT", std::to_string(record.port)},
        {"HALVORAN_SOURCE", record.source},
        {"HALVORAN_RESULT", record.admitted ? "admitted" : "refused"}};
    if (record.key) {
        fields.push_back({"HALVORAN_KEY", record.key->name});
        fields.push_back({"HALVORAN_KEY_FINGERPRINT", record.key->fingerprint});
    }
    if (record.refusal) {
        fields.push_back({"HALVORAN_REASON", std::string(refusal_word(*record.refusal))});
    }
    return fields;
}

}  // namespace

Result<> AuditLog::prepare(const Config& config) {
    prepared_.reset();
    if (config.ports.empty() || (socket_ && group_ == config.nflog_group())) return {};
    auto opened = NflogSocket::open(config.nflog_group());
    if (!opened) return std::move(opened).error();
    prepared_ = std::move(*opened);
    return {};
}

void AuditLog::adopt(const Config& config) {
    if (prepared_) {
        socket_ = std::move(prepared_);
        prepared_.reset();
        group_ = config.nflog_group();
    }
    if (config.ports.empty()) socket_.reset();
    ports_.clear();
    budgets_.clear();
    for (const auto& [port, entry] : config.ports) {
        if (const auto limit = config.guess_limit(port)) budgets_[port] = *limit;
    }
    next_growth_ = {};
    counted_ = false;
    Knocks audited_keys;
    for (const auto& [port, entry] : config.ports) {
        const Audit audit = config.audit(port);
        if (audit == Audit::None) continue;
        const PortTiming timing = config.timing(port);
        const std::uint32_t connections = config.connections(port);
        // Every key, within its dates or not: a knock with a key out of them says so.
        const std::vector<Key> keys = config.keys(port);
        std::vector<SeqMac> macs;
        macs.reserve(keys.size());
        for (const Key& key : keys) macs.emplace_back(key.secret, port, timing.period);
        std::vector<KeyLabel> labels = key_labels(keys);
        PortKnocks& knocks = audited_keys[port];
        knocks.audit = audit;
        for (const KeyLabel& label : labels) {
            knocks.keys.push_back({{label.name, label.fingerprint}, {}});
        }
        ports_.emplace(port, Port{NumberIndex(std::move(macs), timing.period, connections),
                                  std::move(labels), timing, connections, audit, 0, std::nullopt});
    }
    counter_.adopt(audited_keys);
}

void AuditLog::abandon() { prepared_.reset(); }

AuditLog::Time AuditLog::next_step() const {
    return std::min(next_growth_, attempts_.next_due().value_or(Time::max()));
}

void AuditLog::step(Time now) {
    read();
    warn(blocked_.held_back(std::chrono::steady_clock::now()), 0, "");
    write(attempts_.take_due(now));
    if (now < next_growth_) return;
    const auto seconds = static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(now));
    next_growth_ = now + (grow_indexes(seconds) ? growing_interval : grown_interval);
}

void AuditLog::write(const std::vector<AuditRecord>& records) {
    for (const AuditRecord& record : records) {
        counter_.count(record);
        logging::log_with_fields(logging::daemon(), spdlog::level::info, record.text,
                                 journal_fields(record));
    }
}

bool AuditLog::grow_indexes(std::uint64_t now) {
    if (ports_.empty()) return false;
    // Each port gets its share, so that every port's nearest slots come before any port's far
    // ones; the next step goes on with the port after the last one served.
    const std::size_t share = std::max<std::size_t>(1, index_step / ports_.size());
    std::size_t left = index_step;
    bool more = false;
    auto port = ports_.upper_bound(grown_last_);
    for (std::size_t visited = 0; visited < ports_.size() && left > 0; ++visited, ++port) {
        if (port == ports_.end()) port = ports_.begin();
        const std::size_t allotted = std::min(left, share);
        const std::size_t computed = port->second.index.grow(now, allotted);
        more = more || computed == allotted;
        left -= computed;
        grown_last_ = port->first;
    }
    return more || left == 0;
}

void AuditLog::read() {
    NflogSocket::Reading reading;
    if (socket_) reading = socket_->read([&](const LoggedPacket& packet) { take(packet); });
    if (reading.malformed != 0) malformed_reason_ = reading.malformed_reason;
    const auto now = std::chrono::steady_clock::now();
    if (const auto skipped = skipped_.add(now, std::exchange(malformed_, 0) + reading.malformed)) {
        logging::daemon().warn("Skipped {} audit record{} that did not read (the last: {})",
                               skipped, skipped == 1 ? "" : "s", malformed_reason_);
    }
    if (reading.lost > 0) lost_records_ = true;
    if (const auto lost = lost_.add(now, reading.lost)) {
        logging::daemon().warn("Lost {} audit record{}: they came faster than the daemon read them",
                               lost, lost == 1 ? "" : "s");
    }
}

void AuditLog::take(const LoggedPacket& packet) {
    const auto logged = logged_rule(packet.prefix);
    if (!logged) {
        ++malformed_;
        malformed_reason_ = "a prefix that no rule of the daemon writes";
        return;
    }
    const auto syn = parse_logged_syn(packet.family, packet.payload);
    if (!syn) {
        ++malformed_;
        malformed_reason_ = syn.error().reason;
        return;
    }
    if (!opens_a_connection(*syn)) return;
    // The kernel's time of the SYN, not the time of reading: a record read just after a slot
    // began must be weighed against the slot it came in, and a retransmission against the SYN
    // it repeats.
    const Time time = packet.time.value_or(std::chrono::system_clock::now());
    if (logged->rule == AuditRule::Blocked) {
        note_block(*syn, logged->port);
        return;
    }
    if (logged->rule == AuditRule::Admitted) {
        admissions_.push_back(
            {logged->port, syn->sequence,
             static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(time))});
    }
    const auto port = ports_.find(logged->port);
    if (port == ports_.end()) return;  // not audited
    Port& audited = port->second;
    if (logged->rule != AuditRule::Admitted) ++audited.refusals_recorded;
    const SynAttempts::Syn attempt{logged->port, syn->source, syn->source_port, syn->sequence};
    if (attempts_.repeat(attempt, logged->rule, time)) return;
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(time));
    NumberLookup lookup = audited.index.find(syn->sequence, now);
    if (!lookup.match && origins_) lookup.match = origins_(logged->port, syn->sequence, now);
    std::uint64_t wrong_before = 0;
    if (logged->rule == AuditRule::Admitted && wrong_numbers_ && budgets_.contains(logged->port)) {
        if (const auto source = budget_source(syn->source)) {
            wrong_before = wrong_numbers_(logged->port, *source);
        }
    }
    const AuditedSyn audited_syn{logged->rule, logged->port, syn->source, syn->source_port,
                                 lookup,       now,          wrong_before};
    write(attempts_.start(
        attempt, logged->rule,
        audit_record(audited_syn, {audited.keys, audited.timing, audited.connections}), time));
}

// The budget's chain logs under the name of the budget's lowest port; the SYN says which port it
// was sent to.
void AuditLog::note_block(const LoggedSyn& syn, std::uint16_t budget) {
    const auto limit = budgets_.find(budget);
    const auto source = budget_source(syn.source);
    if (limit == budgets_.end() || !source) return;  // a budget that a reload has removed
    const std::uint16_t port = syn.destination_port;
    warn(blocked_.blocked(*source, port, limit->second, std::chrono::steady_clock::now()), port,
         *source);
}

void AuditLog::warn(const std::vector<std::string>& lines, std::uint16_t port,
                    const std::string& source) {
    for (const std::string& line : lines) {
        std::vector<logging::Field> fields = {{"HALVORAN_RESULT", "blocked"}};
        if (port != 0) {
            fields.push_back({"HALVORAN_PORT", std::to_string(port)});
            fields.push_back({"HALVORAN_SOURCE", source});
        }
        logging::log_with_fields(logging::daemon(), spdlog::level::warn, line, fields);
    }
}

void AuditLog::finish() {
    read();
    write(attempts_.take_all());
}

void AuditLog::summarise(const CounterReader& read, std::chrono::steady_clock::time_point now) {
    if (counted_ && now - last_summary_ < std::chrono::minutes(1)) return;
    last_summary_ = now;
    counted_ = true;
    bool limited = false;
    for (const auto& [port, audited] : ports_) limited = limited || audited.audit == Audit::All;
    if (!limited) return;

    const auto counters = read();
    // The table is being restored: the next minute counts this one too.
    if (!counters) return;
    for (auto& [port, audited] : ports_) {
        if (audited.audit != Audit::All) continue;
        std::uint64_t refusals = 0;
        for (const Counted what : {Counted::Replayed, Counted::Refused}) {
            const auto counter = counters->find(counter_name(port, what));
            if (counter != counters->end()) refusals += counter->second.packets;
        }
        // Counters made anew start from zero.
        if (audited.refusals_counted && refusals >= *audited.refusals_counted) {
            const std::uint64_t came = refusals - *audited.refusals_counted;
            if (came > audited.refusals_recorded) {
                // A stray scanner's SYNs are worth a line; a flood is worth a warning.
                const std::uint64_t unrecorded = came - audited.refusals_recorded;
                logging::daemon().log(
                    unrecorded > unrecorded_warning ? spdlog::level::warn : spdlog::level::info,
                    "Port {}: {} refused SYNs of the last minute went unrecorded: refused SYNs are "
                    "recorded at about 10 a second",
                    port, unrecorded);
            }
        }
        audited.refusals_counted = refusals;
        audited.refusals_recorded = 0;
    }
}

}  // namespace halvoran
