// A TCP server for tests that serves one connection at a time on a thread of its own, and the
// blocking reads and writes that tests talk through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvoran::testing {

// Reads until the peer ends its side; throws on an error.
std::string read_to_end(int fd);
// Writes everything to a socket; throws on an error.
void write_all(int fd, const std::string& data);
// Receives a descriptor sent with SCM_RIGHTS beside one byte, as ssh does with
// ProxyUseFdpass; -1 when none arrives.
int receive_fd(int channel);

class Listener {
  public:
    // Gets each accepted connection, which is closed after it returns.
    using Handler = std::function<void(int connection)>;

    // Listens on `address` (numeric IPv4 or IPv6) and `port`; throws when it cannot.
    Listener(const std::string& address, std::uint16_t port, Handler handler);
    // Stops accepting, shuts the current connection down, so that a handler that still waits
    // for data returns, and waits for it.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int accepted() const { return accepted_; }
    // accepted() once it reaches `count`, or when `timeout` has passed: a client may end before
    // the thread takes its connection from the queue.
    int accepted_within(int count, std::chrono::milliseconds timeout) const;

  private:
    void serve(Handler handler);

    int fd_ = -1;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;  // guards the two below
    int current_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace halvoran::testing
