/*
 * Starts child programs with fork and exec and gathers what they print through pipes. The waiting
 * calls share one pump, which polls both streams and appends what arrives to the collected text,
 * so a child keeps running while its parent waits. A stream that ends gets its descriptor set to
 * -1, and the exit status is kept once the child is reaped. Running to completion is a background
 * process plus one long wait.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace halvoran::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these ends out of the executed program, while the copies dup2 makes
        // on 0, 1 and 2 stay open.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
};

// The child's standard input, output and error become `in`, `out` and `err`.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        // 127 is the shell's status for a command not found; _exit skips the exit handlers and
        // stdio buffers inherited from the parent.
        _exit(127);
    }
    return pid;
}

pid_t spawn(const std::vector<std::string>& argv, Pipe& in, Pipe& out, Pipe& err) {
    const pid_t pid = spawn(argv, in.read, out.write, err.write);
    // While the parent held a write end itself, reading that pipe would never report its end.
    close(in.read);
    close(out.write);
    close(err.write);
    return pid;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

Output run(const std::vector<std::string>& argv, std::string_view input) {
    Process process(argv, input);
    const int status = process.wait(std::chrono::hours(24)).value_or(-1);
    return {status, process.out(), process.err()};
}

Process::Process(const std::vector<std::string>& argv, std::string_view input) {
    Pipe in, out, err;
    pid_ = spawn(argv, in, out, err);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in.write, input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    close(in.write);
    out_fd_ = out.read;
    err_fd_ = err.read;
}

Process::Process(const std::vector<std::string>& argv, int in, int out) {
    Pipe err;
    pid_ = spawn(argv, in, out, err.write);
    close(err.write);
    err_fd_ = err.read;
}

Process::~Process() {
    // Without a status the child has not been reaped, so the pid still belongs to it.
    if (!status_) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void Process::signal(int number) { kill(pid_, number); }

Process::Pumped Process::pump(std::chrono::milliseconds timeout) {
    // poll skips entries with a negative descriptor, so a stream that ended or was never collected
    // does no harm here.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int* owners[2] = {&out_fd_, &err_fd_};
    if (out_fd_ < 0 && err_fd_ < 0) return Pumped::closed;
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return Pumped::nothing;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
            close(fds[i].fd);
            *owners[i] = -1;
        }
    }
    return Pumped::data;
}

std::optional<std::size_t> Process::wait_for(std::string_view text,
                                             std::chrono::milliseconds timeout, std::size_t from) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // A match counts only once its line is complete: with "ready\nport 5\n" and "port", the
        // match is at 6, the newline at 12, and 13 is returned.
        if (const auto at = out_.find(text, from); at != std::string::npos) {
            const auto end = out_.find('\n', at);
            if (end != std::string::npos) return end + 1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || pump(left) == Pumped::closed) return std::nullopt;
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        // WNOHANG leaves room to pump between checks; a child blocked on a full pipe would
        // otherwise never exit.
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = decode(raw);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The 50 ms cap gets the exit noticed even when the streams stay silent but open.
        if (pump(std::min(left, std::chrono::milliseconds(50))) == Pumped::closed) {
            usleep(10'000);  // both streams closed: the process is ending
        }
    }
    // Collects what was still in the pipes at the exit, and stops after 200 ms of silence because
    // a descendant may hold them open.
    while (pump(std::chrono::milliseconds(200)) == Pumped::data) {
    }
    return status_;
}

}  // namespace halvoran::testing
