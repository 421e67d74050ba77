/*
 * Gives each kind of Error two renderings: text() for messages and debug() for a one-line dump of
 * its kind and fields. Both pass the stored variant to std::visit with one lambda per kind, so a
 * kind added to Error::Kind does not compile until both functions handle it. Nested sources go
 * through text_of in the first form and through debug_of in the second, where quoted escapes the
 * strings.
 */
#include "daemon/core/error.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/os_error.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

// Joins several lambdas into one callable for std::visit. The using declaration brings every
// operator() into one overload set; without it, a call would be ambiguous between the base
// classes.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the base classes from the lambdas passed in, whose types cannot be written out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Shows the number as well as the system's words. quoted copies the text of strerror at once,
// before a later call can overwrite its buffer.
std::string debug_of(const OsError& error) {
    return fmt::format("Os {{ code: {}, message: {} }}", error.code,
                       quoted(std::strerror(error.code)));
}

std::string debug_of(const NulByteError& error) {
    std::vector<unsigned> bytes(error.bytes.begin(), error.bytes.end());
    // Where char is signed, a byte such as 0xc3 widens to 0xffffffc3; the mask brings it back to
    // 195, so the list holds values from 0 to 255.
    for (auto& byte : bytes) byte &= 0xff;
    return fmt::format("NulError({}, [{}])", error.position, fmt::join(bytes, ", "));
}

// Each text is quoted before joining, so a comma inside one cannot be taken for the separator: two
// texts give ["a", "b"], none gives [].
std::string debug_of(const LoggingConfigErrors& error) {
    std::vector<std::string> items;
    for (const auto& text : error.errors) items.push_back(quoted(text));
    return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace

std::string text_of(const OsError& error) { return describe_os_error(error.code); }

// Escapes byte by byte. The quote and the backslash must be escaped too, or the end of the string
// would be ambiguous: a"b becomes "a\"b".
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if ((c >= 0 && c < 0x20) || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// std::visit needs the same return type from every lambda, which is why the fixed message is
// wrapped in std::string beside the results of fmt::format.
std::string Error::text() const {
    return std::visit(
        Overloaded{
            [](const Nftables& e) { return fmt::format("nftables error: {}", e.msg); },
            [](const NulError& e) {
                return fmt::format("CString construction error for '{}'", e.cmd);
            },
            [](const ConfigIO& e) {
                return fmt::format("Unable to access config at '{}': {}", printable(e.path),
                                   text_of(e.source));
            },
            [](const ConfigParse& e) {
                return fmt::format("Unable to parse config at '{}': {}", printable(e.path),
                                   e.source.message);
            },
            [](const ConfigValidation& e) {
                // The report goes in as it is, so this message can span several lines; debug()
                // quotes the same report and stays on one.
                return fmt::format("Unable to validate config at '{}': {}", printable(e.path),
                                   e.source.report);
            },
            [](const ConfigureLogging& e) {
                return fmt::format("Unable to configure logging: {}",
                                   fmt::join(e.source.errors, ", "));
            },
            [](const InitLogging&) {
                return std::string(
                    "Unable to init logging: attempted to set a logger after the logging "
                    "system was already initialized");
            },
            [](const RegisterSignal& e) {
                return fmt::format("Unable to register signal {}: {}", e.signal, text_of(e.source));
            },
            [](const Caps& e) {
                return fmt::format("Unable to drop capabilities: {}", e.source.text);
            },
            [](const System& e) {
                return fmt::format("Unable to {}: {}", printable(e.doing), text_of(e.source));
            },
            [](const AlreadyRunning& e) {
                // The leading space belongs to the optional part, so the sentence has no double
                // space when the pid is unknown.
                const std::string pid = e.pid ? fmt::format(" (pid {})", *e.pid) : std::string();
                return fmt::format(
                    "Another halvoran-nftables{} already protects this network namespace", pid);
            },
        },
        kind_);
}

// Doubled braces in the format strings print as single ones.
std::string Error::debug() const {
    return std::visit(
        Overloaded{
            [](const Nftables& e) { return fmt::format("Nftables {{ msg: {} }}", quoted(e.msg)); },
            [](const NulError& e) {
                return fmt::format("NulError {{ source: {}, cmd: {} }}", debug_of(e.source),
                                   quoted(e.cmd));
            },
            [](const ConfigIO& e) {
                return fmt::format("ConfigIO {{ path: {}, source: {} }}", quoted(e.path),
                                   debug_of(e.source));
            },
            [](const ConfigParse& e) {
                return fmt::format("ConfigParse {{ path: {}, source: YamlError({}) }}",
                                   quoted(e.path), quoted(e.source.message));
            },
            [](const ConfigValidation& e) {
                return fmt::format("ConfigValidation {{ path: {}, source: ValidationErrors({}) }}",
                                   quoted(e.path), quoted(e.source.report));
            },
            [](const ConfigureLogging& e) {
                return fmt::format("ConfigureLogging {{ source: {} }}", debug_of(e.source));
            },
            [](const InitLogging&) {
                // Not a format string, so its braces are written once.
                return std::string("InitLogging { source: SetLoggerError(()) }");
            },
            [](const RegisterSignal& e) {
                return fmt::format("RegisterSignal {{ signal: {}, source: {} }}", e.signal,
                                   debug_of(e.source));
            },
            [](const Caps& e) {
                return fmt::format("Caps {{ source: CapsError({}) }}", quoted(e.source.text));
            },
            [](const System& e) {
                return fmt::format("System {{ doing: {}, source: {} }}", quoted(e.doing),
                                   debug_of(e.source));
            },
            [](const AlreadyRunning& e) {
                // An unknown pid is shown as None and a known one, such as 812, as Some(812), so
                // the two cannot be confused.
                return fmt::format("AlreadyRunning {{ pid: {} }}",
                                   e.pid ? fmt::format("Some({})", *e.pid) : std::string("None"));
            },
        },
        kind_);
}

}  // namespace halvoran
