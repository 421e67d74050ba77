// The counts of the audit records per port and key, which go on across reloads for the keys that
// stay.
#include "daemon/audit/knock_counts.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

const KeyId alice{"alice", "776fe058"}, bob{"bob", "99aa00ff"};

AuditRecord admitted(std::uint16_t port, std::optional<KeyId> key, std::uint64_t at) {
    return {port, "192.0.2.7", at, true, std::move(key), std::nullopt, "Admitted ..."};
}
AuditRecord refused(std::uint16_t port, std::optional<KeyId> key) {
    return {port,           "192.0.2.7",     1'700'000'000, false,
            std::move(key), Refusal::Replay, "Refused ..."};
}

PortKnocks port_of(Audit audit, std::vector<KeyId> keys) {
    PortKnocks port{audit, {}, {}};
    for (KeyId& key : keys) port.keys.push_back({std::move(key), {}});
    return port;
}

TEST(KnockCounterTest, CountsEachRecordIntoItsPortAndKey) {
    KnockCounter counter;
    counter.adopt(
        {{22, port_of(Audit::All, {alice, bob})}, {2222, port_of(Audit::Admitted, {alice})}});
    counter.count(admitted(22, alice, 1'700'000'100));
    counter.count(admitted(22, alice, 1'700'000'050));  // a record written late keeps the last
    counter.count(refused(22, alice));
    counter.count(refused(22, std::nullopt));
    counter.count(admitted(2222, alice, 1'700'000'000));
    // Nowhere: a port or key that is not audited (any more).
    counter.count(admitted(23, alice, 1'700'000'000));
    counter.count(admitted(22, KeyId{"alice", "00000000"}, 1'700'000'000));

    Knocks expected = {{22, port_of(Audit::All, {alice, bob})},
                       {2222, port_of(Audit::Admitted, {alice})}};
    expected[22].keys[0].counts = {2, 1, 1'700'000'100};
    expected[22].no_key = {0, 1, std::nullopt};
    expected[2222].keys[0].counts = {1, 0, 1'700'000'000};
    EXPECT_EQ(counter.knocks(), expected);
}

// A key is known by port, name and fingerprint: one that keeps all three keeps its counts.
TEST(KnockCounterTest, AReloadKeepsTheCountsOfTheKeysThatStay) {
    KnockCounter counter;
    counter.adopt({{22, port_of(Audit::All, {alice, bob})}, {2222, port_of(Audit::All, {alice})}});
    for (const KeyId& key : {alice, bob}) counter.count(admitted(22, key, 1'700'000'000));
    counter.count(refused(22, std::nullopt));
    counter.count(admitted(2222, alice, 1'700'000'000));

    const KeyId new_bob{"bob", "0badcafe"}, carol{"carol", "12345678"};
    counter.adopt(
        {{22, port_of(Audit::All, {carol, new_bob, alice})}, {2223, port_of(Audit::All, {alice})}});
    Knocks expected = {{22, port_of(Audit::All, {carol, new_bob, alice})},
                       {2223, port_of(Audit::All, {alice})}};
    expected[22].keys[2].counts = {1, 0, 1'700'000'000};
    expected[22].no_key = {0, 1, std::nullopt};
    EXPECT_EQ(counter.knocks(), expected);
}

}  // namespace
}  // namespace halvoran
