// A small table like the daemon's, as the planner wants it and as nft 1.0.6 lists it from the
// kernel, and a table of an earlier version: the planning, snapshot and status tests read them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// So that a failed comparison shows them.
inline void PrintTo(const Number& number, std::ostream* out) {
    *out << number.port << " . " << number.seq << " timeout " << number.timeout << "s";
}
// GoogleTest looks for PrintTo in the namespace of the type it prints, so these overloads stand in
// halvoran and not in halvoran::testing with the rest of the fixtures. It uses them for the
// elements of a container too, so a failed comparison of two key lists reads as names: the key of
// kind "chain" and name "port_22" prints as "chain port_22". Both are inline because more than one
// test source includes this header.
inline void PrintTo(const ObjectKey& key, std::ostream* out) { *out << describe(key); }

}  // namespace halvoran

namespace halvoran::testing {

// Port 22 open (reject), audited with `all`, allowed from 10.0.0.0/8 and no IPv6 source, exempt
// over loopback and from 192.0.2.7 and 2001:db8::/32, with two live numbers (two connections of
// one key); port 80 closed (drop), forwarded too.
inline WantedTable small_wanted() {
    // The 50 comes back in port_22_rules as "timeout 50s", the time for which an admitted number
    // is kept in invalidated_seq, while the 40 of each number is the time it stays in valid_seq.
    // As the two differ, a plan that mixed them up would not match the texts below. Each number is
    // port, sequence number and seconds, and carries the port itself because valid_seq is one set
    // for all ports, keyed by port and number together.
    OpenPort ssh{22, Policy::Reject, 50, 6, {{22, 1001, 40}, {22, 1002, 40}}};
    // The prefixes are given by position and are all plain text, so two of them swapped would
    // still compile; only the comparison with the rules would show it. Five of them appear in
    // port_22_rules. The last, "halvoran 22 blocked", has no rule in that chain. The admitted
    // prefix is logged in the accepting rule itself, without the limit and with queue-threshold 1;
    // the other four are logged through the limit audit_22.
    ssh.audit = {Audit::All,
                 "halvoran 22 admitted",
                 "halvoran 22 used",
                 "halvoran 22 refused",
                 "halvoran 22 outside",
                 "halvoran 22 mapped",
                 "halvoran 22 blocked"};
    ssh.allow = Sources{{"10.0.0.0/8"}, {}};
    // This gives the rule that accepts what comes in over "lo". It stands before the source and
    // number rules, so a loopback connection needs neither an allowed address nor a live number.
    // It stands after the two rules for IPv4-mapped IPv6 sources, so such a source is dropped even
    // over loopback unless its connection is established already.
    ssh.exempt_loopback = true;
    ssh.exempt = {{"192.0.2.7"}, {"2001:db8::/32"}};
    // Fields of the wanted table that are not assigned here keep the defaults of their type. A new
    // field whose default changes the planned table would therefore show up as a difference from
    // the texts below.
    WantedTable wanted;
    // The port is copied in, so it has to be complete by now; a later change to the local variable
    // would not reach the table. An open port brings a chain, three counters, a limit and its
    // address sets, all with the port in their names, whereas valid_seq and invalidated_seq are
    // there once for the whole table.
    wanted.open = {ssh};
    // The last value is what makes the port count for forwarded traffic too: in the listing 80 is
    // an element of both dispatch and forward_dispatch, and 22 of dispatch alone. A closed port
    // needs no sets, counters or limit, only a chain with its policy as the single rule, here a
    // drop. The outer braces are the list of closed ports, the inner ones its one entry.
    wanted.closed = {{80, Policy::Drop, true}};
    // One group serves every log statement of the table. The number is written out again in
    // port_22_rules and in small_listing and is not derived from this field, so a new value has to
    // be entered in both texts as well.
    wanted.nflog_group = 7411;
    // Each call builds a new table, so a test may alter its copy without touching another test.
    // The texts below are literals that describe exactly this table: a change to a port, source,
    // time or prefix above calls for the same change in port_22_rules and dispatch_elements, and
    // for a new listing taken from nft.
    return wanted;
}

// Port 22's chain of the small table, as the batch writes it: the sources first, then the
// numbers, each refusal logged under the limit before the rule that refuses it.
inline constexpr const char* port_22_rules =
    "add rule inet halvoran port_22 ct state established accept\n"
    "add rule inet halvoran port_22 ip6 saddr ::ffff:0.0.0.0/96 limit name \"audit_22\" log "
    "prefix \"halvoran 22 mapped\" group 7411\n"
    "add rule inet halvoran port_22 ip6 saddr ::ffff:0.0.0.0/96 counter name \"refused_22\" "
    "drop\n"
    "add rule inet halvoran port_22 iif \"lo\" accept\n"
    "add rule inet halvoran port_22 ip saddr @exempt_ipv4_22 accept\n"
    "add rule inet halvoran port_22 ip6 saddr @exempt_ipv6_22 accept\n"
    "add rule inet halvoran port_22 ip saddr != @allow_ipv4_22 limit name \"audit_22\" log "
    "prefix \"halvoran 22 outside\" group 7411\n"
    "add rule inet halvoran port_22 meta l4proto tcp ip saddr != @allow_ipv4_22 counter name "
    "\"refused_22\" reject with tcp reset\n"
    "add rule inet halvoran port_22 ip6 saddr != @allow_ipv6_22 limit name \"audit_22\" log "
    "prefix \"halvoran 22 outside\" group 7411\n"
    "add rule inet halvoran port_22 meta l4proto tcp ip6 saddr != @allow_ipv6_22 counter name "
    "\"refused_22\" reject with tcp reset\n"
    "add rule inet halvoran port_22 tcp dport . tcp sequence @invalidated_seq limit name "
    "\"audit_22\" log prefix \"halvoran 22 used\" group 7411\n"
    "add rule inet halvoran port_22 tcp dport . tcp sequence @invalidated_seq counter name "
    "\"replayed_22\" reject with tcp reset\n"
    "add rule inet halvoran port_22 tcp dport . tcp sequence @valid_seq add @invalidated_seq { "
    "tcp dport . tcp sequence timeout 50s } counter name \"admitted_22\" log prefix \"halvoran "
    "22 admitted\" group 7411 queue-threshold 1 accept\n"
    "add rule inet halvoran port_22 tcp flags syn / fin,syn,rst,ack counter name \"refused_22\" "
    "limit name \"audit_22\" log prefix \"halvoran 22 refused\" group 7411\n"
    "add rule inet halvoran port_22 meta l4proto tcp reject with tcp reset\n";

// Both ports go into one statement, in ascending order, and the comparison is by text, so the
// order and the spacing matter. Each port jumps to the chain that bears its own number, which is
// also what dispatched_ports looks for when it reads the map back. A port that is not in the map
// falls through to the accept policy of the input chain. The element of forward_dispatch, port 80
// alone, is not part of this text.
inline const std::string dispatch_elements =
    "add element inet halvoran dispatch { 22 : jump port_22, 80 : jump port_80 }\n";

// What the table above was made with: 1001 used already, 999 twice (the longer time counts),
// one number that has run out, and the counters of port 22 and of a port gone since.
inline Carried small_carried() {
    // The values can be followed into small_listing. The number 1001 is there with timeout 45, and
    // 999 once, with 30 and not 20. The number 5 of port 80, with 0 seconds left, is absent.
    // Counter admitted_22 starts at 3 packets and 180 bytes, replayed_80 is gone since a closed
    // port has no counters, and refused_22 and replayed_22, which carry nothing over, start at 0.
    // As 1001 is also among the live numbers, it sits in both sets; the rule for used numbers
    // comes first, so it is still refused.
    return {{{22, 1001, 45}, {22, 999, 20}, {22, 999, 30}, {80, 5, 0}},
            {{"admitted_22", {3, 180}}, {"replayed_80", {1, 60}}},
            {}};
}

// `nft -j list table inet halvoran` after `nft -f` of plan_table(small_wanted(), small_carried(),
// false), in a network namespace of its own: nft's one line, broken here after a comma.
inline constexpr std::string_view small_listing =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", )"
    R"("json_schema_version": 1}}, {"table": {"family": "inet", "name": "halvoran", )"
    R"("handle": 1}}, {"counter": {"family": "inet", "name": "admitted_22", "table": "halvoran", )"
    R"("handle": 3, "packets": 3, "bytes": 180}}, {"counter": {"family": "inet", )"
    R"("name": "refused_22", "table": "halvoran", "handle": 4, "packets": 0, "bytes": 0}}, )"
    R"({"counter": {"family": "inet", "name": "replayed_22", "table": "halvoran", "handle": 5, )"
    R"("packets": 0, "bytes": 0}}, {"limit": {"family": "inet", "name": "audit_22", )"
    R"("table": "halvoran", "handle": 6, "rate": 10, "per": "second", "burst": 20}}, )"
    R"({"set": {"family": "inet", "name": "valid_seq", "table": "halvoran", )"
    R"("type": ["inet_service", "integer"], "handle": 1, "size": 1024, "flags": ["timeout"], )"
    R"("elem": [{"elem": {"val": {"concat": [22, 1001]}, "timeout": 40, "expires": 39}}, )"
    R"({"elem": {"val": {"concat": [22, 1002]}, "timeout": 40, "expires": 39}}]}}, )"
    R"({"set": {"family": "inet", "name": "invalidated_seq", "table": "halvoran", )"
    R"("type": ["inet_service", "integer"], "handle": 2, "size": 1024, "flags": ["timeout"], )"
    R"("elem": [{"elem": {"val": {"concat": [22, 999]}, "timeout": 30, "expires": 29}}, )"
    R"({"elem": {"val": {"concat": [22, 1001]}, "timeout": 45, "expires": 44}}]}}, )"
    R"({"set": {"family": "inet", "name": "allow_ipv4_22", "table": "halvoran", )"
    R"("type": "ipv4_addr", "handle": 7, "flags": ["interval"], )"
    R"("elem": [{"prefix": {"addr": "10.0.0.0", "len": 8}}]}}, {"set": {"family": "inet", )"
    R"("name": "allow_ipv6_22", "table": "halvoran", "type": "ipv6_addr", "handle": 8, )"
    R"("flags": ["interval"]}}, {"set": {"family": "inet", "name": "exempt_ipv4_22", )"
    R"("table": "halvoran", "type": "ipv4_addr", "handle": 9, "flags": ["interval"], )"
    R"("elem": ["192.0.2.7"]}}, {"set": {"family": "inet", "name": "exempt_ipv6_22", )"
    R"("table": "halvoran", "type": "ipv6_addr", "handle": 10, "flags": ["interval"], )"
    R"("elem": [{"prefix": {"addr": "2001:db8::", "len": 32}}]}}, {"map": {"family": "inet", )"
    R"("name": "dispatch", "table": "halvoran", "type": "inet_service", "handle": 12, )"
    R"("map": "verdict", "elem": [[22, {"jump": {"target": "port_22"}}], [80, )"
    R"({"jump": {"target": "port_80"}}]]}}, {"map": {"family": "inet", )"
    R"("name": "forward_dispatch", "table": "halvoran", "type": "inet_service", "handle": 14, )"
    R"("map": "verdict", "elem": [[80, {"jump": {"target": "port_80"}}]]}}, )"
    R"({"chain": {"family": "inet", "table": "halvoran", "name": "input", "handle": 11, )"
    R"("type": "filter", "hook": "input", "prio": 20, "policy": "accept"}}, )"
    R"({"chain": {"family": "inet", "table": "halvoran", "name": "forward", "handle": 13, )"
    R"("type": "filter", "hook": "forward", "prio": 20, "policy": "accept"}}, )"
    R"({"chain": {"family": "inet", "table": "halvoran", "name": "port_22", "handle": 15}}, )"
    R"({"chain": {"family": "inet", "table": "halvoran", "name": "port_80", "handle": 31}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "input", "handle": 33, )"
    R"("expr": [{"vmap": {"key": {"payload": {"protocol": "tcp", "field": "dport"}}, )"
    R"("data": "@dispatch"}}]}}, {"rule": {"family": "inet", "table": "halvoran", )"
    R"("chain": "forward", "handle": 34, "expr": [{"match": {"op": "==", )"
    R"("left": {"meta": {"key": "l4proto"}}, "right": "tcp"}}, )"
    R"({"vmap": {"key": {"ct": {"key": "proto-dst", "dir": "original"}}, )"
    R"("data": "@forward_dispatch"}}]}}, {"rule": {"family": "inet", "table": "halvoran", )"
    R"("chain": "port_22", "handle": 16, "expr": [{"match": {"op": "in", )"
    R"("left": {"ct": {"key": "state"}}, "right": "established"}}, {"accept": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 17, )"
    R"("expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", )"
    R"("field": "saddr"}}, "right": {"prefix": {"addr": "::ffff:0.0.0.0", "len": 96}}}}, )"
    R"({"limit": "audit_22"}, {"log": {"prefix": "halvoran 22 mapped", "group": 7411}}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 18, )"
    R"("expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", )"
    R"("field": "saddr"}}, "right": {"prefix": {"addr": "::ffff:0.0.0.0", "len": 96}}}}, )"
    R"({"counter": "refused_22"}, {"drop": null}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 19, "expr": [{"match": {"op": "==", )"
    R"("left": {"meta": {"key": "iif"}}, "right": "lo"}}, {"accept": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 20, )"
    R"("expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, )"
    R"("right": "@exempt_ipv4_22"}}, {"accept": null}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 21, "expr": [{"match": {"op": "==", )"
    R"("left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@exempt_ipv6_22"}}, )"
    R"({"accept": null}]}}, {"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", )"
    R"("handle": 22, "expr": [{"match": {"op": "!=", "left": {"payload": {"protocol": "ip", )"
    R"("field": "saddr"}}, "right": "@allow_ipv4_22"}}, {"limit": "audit_22"}, )"
    R"({"log": {"prefix": "halvoran 22 outside", "group": 7411}}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 23, "expr": [{"match": {"op": "==", )"
    R"("left": {"meta": {"key": "l4proto"}}, "right": "tcp"}}, {"match": {"op": "!=", )"
    R"("left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@allow_ipv4_22"}}, )"
    R"({"counter": "refused_22"}, {"reject": {"type": "tcp reset"}}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 24, )"
    R"("expr": [{"match": {"op": "!=", "left": {"payload": {"protocol": "ip6", )"
    R"("field": "saddr"}}, "right": "@allow_ipv6_22"}}, {"limit": "audit_22"}, )"
    R"({"log": {"prefix": "halvoran 22 outside", "group": 7411}}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 25, "expr": [{"match": {"op": "==", )"
    R"("left": {"meta": {"key": "l4proto"}}, "right": "tcp"}}, {"match": {"op": "!=", )"
    R"("left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@allow_ipv6_22"}}, )"
    R"({"counter": "refused_22"}, {"reject": {"type": "tcp reset"}}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 26, )"
    R"("expr": [{"match": {"op": "==", "left": {"concat": [{"payload": {"protocol": "tcp", )"
    R"("field": "dport"}}, {"payload": {"protocol": "tcp", "field": "sequence"}}]}, )"
    R"("right": "@invalidated_seq"}}, {"limit": "audit_22"}, )"
    R"({"log": {"prefix": "halvoran 22 used", "group": 7411}}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 27, "expr": [{"match": {"op": "==", )"
    R"("left": {"concat": [{"payload": {"protocol": "tcp", "field": "dport"}}, )"
    R"({"payload": {"protocol": "tcp", "field": "sequence"}}]}, "right": "@invalidated_seq"}}, )"
    R"({"counter": "replayed_22"}, {"reject": {"type": "tcp reset"}}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 28, )"
    R"("expr": [{"match": {"op": "==", "left": {"concat": [{"payload": {"protocol": "tcp", )"
    R"("field": "dport"}}, {"payload": {"protocol": "tcp", "field": "sequence"}}]}, )"
    R"("right": "@valid_seq"}}, {"set": {"op": "add", )"
    R"("elem": {"elem": {"val": {"concat": [{"payload": {"protocol": "tcp", "field": "dport"}}, )"
    R"({"payload": {"protocol": "tcp", "field": "sequence"}}]}, "timeout": 50}}, )"
    R"("set": "@invalidated_seq"}}, {"counter": "admitted_22"}, )"
    R"({"log": {"prefix": "halvoran 22 admitted", "group": 7411, "queue-threshold": 1}}, {"accept": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 29, )"
    R"("expr": [{"match": {"op": "==", "left": {"&": [{"payload": {"protocol": "tcp", )"
    R"("field": "flags"}}, ["fin", "syn", "rst", "ack"]]}, "right": "syn"}}, )"
    R"({"counter": "refused_22"}, {"limit": "audit_22"}, )"
    R"({"log": {"prefix": "halvoran 22 refused", "group": 7411}}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 30, "expr": [{"match": {"op": "==", )"
    R"("left": {"meta": {"key": "l4proto"}}, "right": "tcp"}}, )"
    R"({"reject": {"type": "tcp reset"}}]}}, {"rule": {"family": "inet", "table": "halvoran", )"
    R"("chain": "port_80", "handle": 32, "expr": [{"drop": null}]}}]})"
    "\n";

// A table of an earlier version, listed the same way: per-port sequence sets keyed by the number
// alone, used number 11 with the set's timeout (50 s) and 99 with its own (3 s), and port 9 left
// closed.
inline constexpr std::string_view earlier_listing =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", )"
    R"("json_schema_version": 1}}, {"table": {"family": "inet", "name": "halvoran", )"
    R"("handle": 1}}, {"map": {"family": "inet", "name": "dispatch", "table": "halvoran", )"
    R"("type": "inet_service", "handle": 2, "map": "verdict", "elem": [[9, )"
    R"({"jump": {"target": "port_9"}}], [22, {"jump": {"target": "port_22"}}]]}}, )"
    R"({"set": {"family": "inet", "name": "valid_seq_22", "table": "halvoran", "type": "integer", )"
    R"("handle": 5, "size": 20, "flags": ["timeout"], "timeout": 50, "gc-interval": 100, )"
    R"("elem": [{"elem": {"val": 11, "timeout": 40, "expires": 39}}, {"elem": {"val": 12, )"
    R"("timeout": 5, "expires": 4}}]}}, {"set": {"family": "inet", "name": "invalidated_seq_22", )"
    R"("table": "halvoran", "type": "integer", "handle": 6, "size": 20, "flags": ["timeout"], )"
    R"("timeout": 50, "gc-interval": 100, "elem": [{"elem": {"val": 11, "expires": 49}}, )"
    R"({"elem": {"val": 99, "timeout": 3, "expires": 2}}]}}, {"chain": {"family": "inet", )"
    R"("table": "halvoran", "name": "input", "handle": 1, "type": "filter", "hook": "input", )"
    R"("prio": 20, "policy": "accept"}}, {"chain": {"family": "inet", "table": "halvoran", )"
    R"("name": "port_22", "handle": 3}}, {"chain": {"family": "inet", "table": "halvoran", )"
    R"("name": "port_9", "handle": 4}}, {"rule": {"family": "inet", "table": "halvoran", )"
    R"("chain": "input", "handle": 12, "expr": [{"vmap": {"key": {"payload": {"protocol": "tcp", )"
    R"("field": "dport"}}, "data": "@dispatch"}}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 7, "expr": [{"match": {"op": "in", )"
    R"("left": {"ct": {"key": "state"}}, "right": "established"}}, {"accept": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 8, )"
    R"("expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", )"
    R"("field": "sequence"}}, "right": "@invalidated_seq_22"}}, {"drop": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_22", "handle": 9, )"
    R"("expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", )"
    R"("field": "sequence"}}, "right": "@valid_seq_22"}}, {"set": {"op": "add", )"
    R"("elem": {"payload": {"protocol": "tcp", "field": "sequence"}}, )"
    R"("set": "@invalidated_seq_22"}}, {"accept": null}]}}, {"rule": {"family": "inet", )"
    R"("table": "halvoran", "chain": "port_22", "handle": 10, "expr": [{"drop": null}]}}, )"
    R"({"rule": {"family": "inet", "table": "halvoran", "chain": "port_9", "handle": 11, )"
    R"("expr": [{"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "tcp"}}, )"
    R"({"reject": {"type": "tcp reset"}}]}}]})"
    "\n";

}  // namespace halvoran::testing
