// The cost of an audit record on the daemon's side: parsing a real datagram of five records from
// the kernel, and reading batches of records from an NFLOG socket (the system call included).
// The second moves into a network namespace of its own and must run as root; without root it
// is skipped.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "daemon/audit/nflog_packet.h"
#include "daemon/audit/nflog_socket.h"

namespace halvoran {
namespace {

constexpr std::uint16_t group = 7411;
constexpr std::uint16_t port = 2222;

std::vector<std::uint8_t> captured_batch() {
    std::ifstream file(HALVORAN_SOURCE_DIR "/tests/fuzz/nflog_corpus/batch.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void parse_datagram(benchmark::State& state) {
    const auto datagram = captured_batch();
    std::int64_t records = 0;
    for (auto _ : state) {
        parse_nflog_datagram(
            datagram,
            [&](const LoggedPacket& packet) {
                auto syn = parse_logged_syn(packet.family, packet.payload);
                benchmark::DoNotOptimize(syn);
                ++records;
            },
            [](Malformed) {});
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(parse_datagram);

// Sends `count` SYNs to the logged port; nobody listens, so each is answered with a reset.
void send_syns(int count) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        const Fd client(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
    }
}

// Refuses a namespace that holds more than the loopback device it starts with: the ruleset
// below must never be the machine's own.
constexpr const char* only_loopback = "[ \"$(ip -o link show | wc -l)\" = 1 ]";

// The socket of a group to which a network namespace of the benchmark's own logs every SYN to
// the port; made on first use, none (and the benchmark skipped) without root.
NflogSocket* logged_socket(benchmark::State& state) {
    static std::optional<Result<NflogSocket>> made;
    if (!made) {
        if (unshare(CLONE_NEWNET) != 0) {
            made.emplace(Error(Error::System{"make a network namespace", {errno}}));
        } else if (std::system(only_loopback) != 0 || std::system("ip link set lo up") != 0 ||
                   std::system("nft -f - <<'EOF'\n"
                               "table inet audit_bench {\n"
                               "  chain input {\n"
                               "    type filter hook input priority 0;\n"
                               "    tcp dport 2222 tcp flags & (syn | ack) == syn"
                               " log prefix \"audit bench\" group 7411\n"
                               "  }\n"
                               "}\n"
                               "EOF\n") != 0) {
            made.emplace(Error(Error::System{"set up the network namespace", {0}}));
        } else {
            made.emplace(NflogSocket::open(group));
        }
    }
    if (!*made) {
        state.SkipWithError(made->error().text().c_str());
        return nullptr;
    }
    return &made->value();
}

// What the main loop pays each second while nothing was logged.
void idle_read(benchmark::State& state) {
    auto* nflog = logged_socket(state);
    if (!nflog) return;
    for (auto _ : state) benchmark::DoNotOptimize(nflog->read([](const LoggedPacket&) {}));
}
BENCHMARK(idle_read);

// One read of `batch` queued records, which the kernel sends as one or a few datagrams.
void read_records(benchmark::State& state) {
    auto* nflog = logged_socket(state);
    if (!nflog) return;
    const auto batch = static_cast<int>(state.range(0));
    std::int64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        send_syns(batch);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the kernel's 10 ms
        state.ResumeTiming();
        const auto reading = nflog->read([](const LoggedPacket& packet) {
            auto syn = parse_logged_syn(packet.family, packet.payload);
            benchmark::DoNotOptimize(syn);
        });
        records += static_cast<std::int64_t>(reading.packets);
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(read_records)->Arg(1)->Arg(64)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace halvoran
BENCHMARK_MAIN();
