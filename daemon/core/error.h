// The daemon's one error type: each kind carries the data its message needs.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/caps.h"
#include "common/expected.h"

namespace halvoran {

// An operating-system error number.
struct OsError {
    int code;
};

// A command text that holds a NUL byte and so cannot be handed to libnftables.
struct NulByteError {
    std::size_t position;  // of the first NUL byte
    std::string bytes;     // the whole text
};

// The configuration reader's message, with key path, line and column.
struct YamlError {
    std::string message;
};

// The rendered validation report of a configuration.
struct ValidationErrors {
    std::string report;
};

// The logging back end's complaints about its configuration.
struct LoggingConfigErrors {
    std::vector<std::string> errors;
};

// A second installation of the process's logger.
struct SetLoggerError {};

class Error {
  public:
    struct Nftables {
        std::string msg;
    };
    struct NulError {
        NulByteError source;
        std::string cmd;
    };
    struct ConfigIO {
        std::string path;
        OsError source;
    };
    struct ConfigParse {
        std::string path;
        YamlError source;
    };
    struct ConfigValidation {
        std::string path;
        ValidationErrors source;
    };
    struct ConfigureLogging {
        LoggingConfigErrors source;
    };
    struct InitLogging {
        SetLoggerError source;
    };
    struct RegisterSignal {
        int signal;
        OsError source;
    };
    struct Caps {
        CapsError source;
    };
    // A system call that the daemon's own guards need failed.
    struct System {
        std::string doing;  // "watch the ruleset (bind)"
        OsError source;
    };
    // Another daemon holds this network namespace.
    struct AlreadyRunning {
        std::optional<int> pid;  // none when it could not be asked
    };

    using Kind =
        std::variant<Nftables, NulError, ConfigIO, ConfigParse, ConfigValidation, ConfigureLogging,
                     InitLogging, RegisterSignal, Caps, System, AlreadyRunning>;

    template <std::convertible_to<Kind> K>
    Error(K kind) : kind_(std::move(kind)) {}

    const Kind& kind() const { return kind_; }

    // The message form, used wherever a message shows the error's text.
    std::string text() const;
    // Kind name and fields on one line, strings quoted and escaped.
    std::string debug() const;

  private:
    Kind kind_;
};

template <typename T = void>
using Result = Expected<T, Error>;

std::string text_of(const OsError& error);

// A string in double quotes with backslash escapes, so that it always stays on one line.
std::string quoted(std::string_view text);

}  // namespace halvoran
