// Runs programs for tests: to completion, or in the background with their output read as it
// comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::testing {

struct Output {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with `input` on its standard input.
Output run(const std::vector<std::string>& argv, std::string_view input = {});

// A child process whose standard output and error are collected while it runs; killed and
// reaped on destruction if still running.
class Process {
  public:
    // The child reads `input` on its standard input, which is then closed.
    explicit Process(const std::vector<std::string>& argv, std::string_view input = {});
    // The child gets `in` and `out` (descriptors the caller keeps) as its standard input and
    // output; only its standard error is collected.
    Process(const std::vector<std::string>& argv, int in, int out);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number);

    // Reads until standard output holds `text` after `from` (an offset into out()); returns the
    // offset just past the line that holds it, or none when the time runs out or the process
    // ends first.
    std::optional<std::size_t> wait_for(std::string_view text, std::chrono::milliseconds timeout,
                                        std::size_t from = 0);
    // Waits for the process to end and returns its status (as Output::status), or none on
    // timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    enum class Pumped { data, nothing, closed };
    // Reads whatever arrives within `timeout`.
    Pumped pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
    std::string out_;
    std::string err_;
};

}  // namespace halvoran::testing
