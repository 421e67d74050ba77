/*
 * Turns the command line, and for the modes that need it the configuration file, into one Options,
 * or into an EarlyExit with a text and an exit status. parse_command_line runs the stages in
 * order: scan splits the arguments, apply checks the values and notes the mode and address family,
 * and options_of settles what that mode needs besides. The first error ends the work and travels
 * up as a UsageError. Because scan uses getopt_long's global state, two threads must not parse at
 * the same time.
 */
#include "client/options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <sys/un.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/target_options.h"
#include "client/used_slots.h"
#include "common/expected.h"

namespace halvoran::knock {
namespace {

constexpr const char* name_and_version = "halvoran-knock " HALVORAN_VERSION;

// The defaults shown here, such as 30 for --period, are plain text that nothing ties to the values
// the program uses: a change to one needs the same change to the other.
constexpr const char* help_text =
    "halvoran-knock " HALVORAN_VERSION
    "\n"
    "Opens a TCP connection whose SYN carries the port's current knock sequence\n"
    "number, then relays standard input and output over it\n"
    "\n"
    "Usage: halvoran-knock [OPTIONS] HOST PORT\n"
    "       halvoran-knock --listen [ADDRESS:]PORT [OPTIONS] HOST PORT\n"
    "       halvoran-knock --socks [ADDRESS:]PORT [OPTIONS]\n"
    "       halvoran-knock --genkey\n"
    "       halvoran-knock --fingerprint -k FILE\n"
    "\n"
    "Positionals:\n"
    "  HOST                     Host name or address to connect to; an IPv6\n"
    "                           address may stand in brackets, [2001:db8::1]\n"
    "  PORT                     Protected TCP port\n"
    "\n"
    "Options:\n"
    "  -h,--help                Print help information\n"
    "  -V,--version             Print version information\n"
    "  -F,--config FILE         Read the settings of hosts and ports from FILE\n"
    "                           instead of ~/.config/halvoran-knock/config\n"
    "  -k,--psk-file FILE       File holding the port's pre-shared key, \"-\" for\n"
    "                           standard input; one trailing line end\n"
    "                           (\\n or \\r\\n) is not part of the key\n"
    "  -p,--period SECONDS=30   Length of a time slot, as on the server\n"
    "  -t,--timeout SECONDS=10  Time allowed for each connection attempt\n"
    "  -P,--key-port N          Compute the number for port N, the port as the\n"
    "                           server sees it behind a router that translates\n"
    "                           ports, while connecting to PORT\n"
    "  --check                  Connect with the knock, then try a plain\n"
    "                           connection; exit with 0 if the first stood and\n"
    "                           the second did not\n"
    "  --print                  Print the current number and the seconds left in\n"
    "                           its slot, and exit; connects nowhere\n"
    "  --fdpass                 Hand the connected socket over standard output\n"
    "                           (for ssh's ProxyUseFdpass) instead of relaying\n"
    "  --no-wait                Fail at once when the server has no more numbers\n"
    "                           in this slot, instead of waiting for the next one\n"
    "  --connections N=1        Numbers the server keeps waiting per slot, as its\n"
    "                           `connections` for the port: N knocks may start at\n"
    "                           once, and each further one waits until 20 ms\n"
    "                           after the answer to the Nth knock before it\n"
    "  --listen [ADDRESS:]PORT  Take local connections on ADDRESS (127.0.0.1 if\n"
    "                           left out) and PORT, or on a Unix socket for an\n"
    "                           absolute path, and relay each over a knocked\n"
    "                           connection of its own; until SIGINT or SIGTERM\n"
    "  --socks [ADDRESS:]PORT   Serve SOCKS5 (CONNECT, no authentication) on\n"
    "                           ADDRESS (127.0.0.1 if left out) and PORT, or on a\n"
    "                           Unix socket, to every host and port that a Host\n"
    "                           line of the configuration file names, each knocked\n"
    "                           with its settings; until SIGINT or SIGTERM\n"
    "  --genkey                 Print a new random key, for a key file and the\n"
    "                           server's configuration, and its fingerprint on\n"
    "                           standard error, and exit\n"
    "  --fingerprint            Print the fingerprint of the key in --psk-file,\n"
    "                           as the server's records and --check show it, and\n"
    "                           exit\n"
    "  -4                       Use IPv4 addresses only\n"
    "  -6                       Use IPv6 addresses only\n"
    "\n"
    "Connecting needs CAP_NET_ADMIN to set the initial sequence number: run as root,\n"
    "or grant it once with `setcap cap_net_admin+ep halvoran-knock`. Every\n"
    "capability is dropped as soon as the connection stands. --print, --genkey and\n"
    "--fingerprint need no privilege. --listen keeps CAP_NET_ADMIN permitted, and\n"
    "makes it effective only while it sets a number.\n"
    "\n"
    "A number opens the port once, and the server replaces each used one. The client\n"
    "remembers the numbers it has sent in each slot, per user, in\n"
    "$XDG_RUNTIME_DIR/halvoran-knock (else in ~/.cache/halvoran-knock), sends none\n"
    "twice, and none before the server can have published it.\n"
    "\n"
    "The configuration file ($XDG_CONFIG_HOME/halvoran-knock/config, else\n"
    "~/.config/halvoran-knock/config) holds stanzas as ssh_config does: `Host\n"
    "PATTERN[:PORT] ...`, then `Key FILE`, `Period SECONDS`, `Connections N` and\n"
    "`KeyPort PORT`. For each, the first stanza that matches the host and port wins;\n"
    "the command line wins over the file.\n"
    "\n"
    "With ssh:\n"
    "  ssh -o ProxyCommand='halvoran-knock -k KEYFILE %h %p' HOST\n"
    "  ssh -o ProxyUseFdpass=yes \\\n"
    "      -o ProxyCommand='halvoran-knock --fdpass -k KEYFILE %h %p' HOST\n"
    "  ProxyCommand halvoran-knock %h %p    (in ~/.ssh/config, keys from the file)\n";

// getopt_long's codes: a short option's letter, or a number above every character for an
// option that has a long name only.
enum Code : int {
    // getopt_long returns a short option's own character, so these values have to match the
    // letters in short_options. The long names return the same codes, which lets apply treat both
    // spellings alike.
    psk_file = 'k',
    period = 'p',
    timeout = 't',
    key_port = 'P',
    ipv4 = '4',
    ipv6 = '6',
    config_file = 'F',
    help = 'h',
    version = 'V',
    // The enumerators after this one count on from 256, up to 264 for socks, so none can equal a
    // character's code.
    check = 256,
    print,
    fdpass,
    no_wait,
    genkey,
    fingerprint,
    connections,
    listen,
    socks,
};

// The null third field makes getopt_long return the code in the fourth instead of storing it. An
// unambiguous beginning of a name is accepted too: --conn means --connections, while --con could
// also be --config and is refused. A new name can therefore break an abbreviation that worked. The
// row of nulls ends the table for getopt_long and for long_option.
constexpr option long_options[] = {
    {"psk-file", required_argument, nullptr, psk_file},
    {"period", required_argument, nullptr, period},
    {"timeout", required_argument, nullptr, timeout},
    {"key-port", required_argument, nullptr, key_port},
    {"check", no_argument, nullptr, check},
    {"print", no_argument, nullptr, print},
    {"fdpass", no_argument, nullptr, fdpass},
    {"no-wait", no_argument, nullptr, no_wait},
    {"connections", required_argument, nullptr, connections},
    {"listen", required_argument, nullptr, listen},
    {"socks", required_argument, nullptr, socks},
    {"config", required_argument, nullptr, config_file},
    {"genkey", no_argument, nullptr, genkey},
    {"fingerprint", no_argument, nullptr, fingerprint},
    {"help", no_argument, nullptr, help},
    {"version", no_argument, nullptr, version},
    {nullptr, 0, nullptr, 0},
};

// "-": positionals come back in their place as code 1, so options and positionals may stand in
// any order whatever POSIXLY_CORRECT says, and argv is never permuted; ":": a missing value is
// told apart from an unknown option.
constexpr const char* short_options = "-:k:p:t:P:F:46hV";

// Gives null for a code without a long name, as for -4 and -6; name_of and unknown_or_valued both
// depend on that.
const option* long_option(int code) {
    for (const option* known = long_options; known->name != nullptr; ++known) {
        if (known->val == code) return known;
    }
    return nullptr;
}

// How messages name an option: by its long name where it has one.
std::string name_of(int code) {
    // A fault in "-p x" is thus reported under --period, while -4 keeps its letter.
    if (const option* known = long_option(code)) return "--" + std::string(known->name);
    return std::string{'-', static_cast<char>(code)};
}

// The text carries neither the program's name nor a line end; parse_command_line adds both.
struct UsageError {
    std::string text;
    // The configuration file's fault rather than the command line's: no pointer to --help.
    bool in_file = false;
};

// Repeated options all stay in the list, and a flag has an empty value.
struct Scanned {
    std::vector<std::pair<int, std::string>> options;  // codes with their values, in order
    std::vector<std::string> positionals;
};

// What getopt_long's '?' stands for: an unknown long option (no code), a value given to a long
// option that takes none (its code), or an unknown short option (the letter). `arg` is the
// argument it found fault with.
UsageError unknown_or_valued(int code, std::string_view arg) {
    // Cut at the equals sign, so that "--foo=1" is reported as --foo; without one, find() gives
    // npos and substr() keeps the whole argument.
    if (code == 0) return {"unknown option " + std::string(arg.substr(0, arg.find('=')))};
    // For "--check=1" the code is 256, which the table knows; the letter of an unknown short
    // option is not in it.
    if (long_option(code) != nullptr) return {name_of(code) + " takes no value"};
    return {"unknown option -" + std::string{static_cast<char>(code)}};
}

// Splits the command line into options and positional arguments, GNU style: options and
// positionals in any order, "--" ends the options, "--name=value", "-k value", "-kvalue", and
// short flags bundled as in "-4k FILE".
Expected<Scanned, UsageError> scan(int argc, const char* const* argv) {
    Scanned scanned;
    // getopt_long keeps its state in globals: 0 starts a new command line from scratch, and its
    // own messages stay unprinted, as this parser words them itself.
    optind = 0;
    opterr = 0;
    // It never writes to argv in the "-" mode, which returns the arguments in their order.
    char* const* args = const_cast<char* const*>(argv);
    for (int code; (code = getopt_long(argc, args, short_options, long_options, nullptr)) != -1;) {
        switch (code) {
            case 1:
                scanned.positionals.emplace_back(optarg);
                break;
            case ':':
                return UsageError{name_of(optopt) + " needs a value"};
            case '?':
                // The argument is used only when optopt is 0, that is for a long option, and
                // getopt_long has already stepped past that one: hence the minus one.
                return unknown_or_valued(optopt, argv[optind - 1]);
            default:
                // optarg is null for a flag, and a std::string cannot be made from null.
                scanned.options.emplace_back(code, optarg != nullptr ? optarg : "");
        }
    }
    // Whatever follows "--".
    for (int i = optind; i < argc; ++i) scanned.positionals.emplace_back(argv[i]);
    return scanned;
}

// A number option's value, into `field`.
template <typename Field>
std::optional<UsageError> set_number(Field& field, int code, std::string_view value,
                                     std::uint64_t min, std::uint64_t max) {
    // The cast keeps the value as long as the caller's max fits Field, as 65535 fits a 16-bit
    // port. On an error the field keeps what it held.
    const auto number = number_in(value, min, max);
    if (!number) return UsageError{not_a_number(name_of(code), value, min, max)};
    field = static_cast<Field>(*number);
    return std::nullopt;
}

// "[ADDRESS:]PORT", with an IPv6 address in brackets, or the absolute path of a Unix socket: the
// value of --listen or --socks (`code`).
std::optional<UsageError> set_listen(ListenAddress& where, int code, std::string_view value) {
    const std::string name = name_of(code);
    if (value.starts_with('/')) {
        // The terminating null takes one byte of sun_path: with Linux's 108 bytes, a path of 107
        // passes and one of 108 does not. listen_on_path relies on this bound when it copies the
        // path.
        if (value.size() >= sizeof(sockaddr_un::sun_path)) {
            return UsageError{name + ": a Unix socket's path has at most " +
                              std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes"};
        }
        where.path = value;
        return std::nullopt;
    }
    // The last colon separates the port, so "[::1]:8022" gives "[::1]" and "8022". A value without
    // a colon is all port, and where.address keeps what it held.
    const std::size_t colon = value.rfind(':');
    std::string_view port = value;
    if (colon != std::string_view::npos) {
        std::string_view address = value.substr(0, colon);
        // The size is tested first because front() and back() need a non-empty string. An empty
        // address, from ":8022" or "[]:8022", gets past this step and is refused by inet_pton
        // below.
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        } else if (address.find(':') != std::string_view::npos) {
            return UsageError{name + ": an IPv6 address stands in brackets, as in [::1]:8022"};
        }
        where.address = address;
        // Room for an address of either family. Only inet_pton's verdict counts here;
        // listen_on_port converts the text again.
        in6_addr parsed;
        if (inet_pton(AF_INET, where.address.c_str(), &parsed) != 1 &&
            inet_pton(AF_INET6, where.address.c_str(), &parsed) != 1) {
            return UsageError{name + ": " + where.address + " is not an IPv4 or IPv6 address"};
        }
        port = value.substr(colon + 1);
    }
    return set_number(where.port, code, port, 1, 65535);
}

// Code 0, which stands for no mode option at all, matches no case and so means the relay.
Mode mode_of(int code) {
    switch (code) {
        case check:
            return Mode::check;
        case print:
            return Mode::print;
        case fdpass:
            return Mode::fdpass;
        case genkey:
            return Mode::genkey;
        case fingerprint:
            return Mode::fingerprint;
        case listen:
            return Mode::listen;
        case socks:
            return Mode::socks;
    }
    return Mode::relay;
}

// What the options say, one after the other, with the codes of the mode and the address family
// they chose (0: none).
struct Chosen {
    Options options;
    std::string config_file;  // -F's; empty: the user's, where it exists
    int mode = 0;
    int family = 0;
};

// A second mode, or the other family, excludes the first.
std::optional<UsageError> choose(int& chosen, int code) {
    // Repeating one option is allowed, so "--check --check" passes, while "--check --print" is an
    // error that names both. This works because no option has the code 0, which means that nothing
    // is chosen yet.
    if (chosen != 0 && chosen != code) {
        return UsageError{name_of(chosen) + " and " + name_of(code) + " exclude each other"};
    }
    chosen = code;
    return std::nullopt;
}

// Goes through the options in their order, so the last of a repeated value wins: "-p 30 -p 60"
// gives 60. What the configuration file can set as well goes into options.given, which keeps the
// command line's own choices apart until options_for settles them. Help and version need no case,
// as parse_command_line has answered them before.
Expected<Chosen, UsageError> apply(const Scanned& scanned) {
    Chosen chosen;
    Options& options = chosen.options;
    for (const auto& [code, value] : scanned.options) {
        std::optional<UsageError> error;
        switch (code) {
            case psk_file:
                options.given.key_file = value;
                break;
            case period:
                error = set_number(options.given.period, code, value, 1, 86400);
                break;
            case timeout:
                error = set_number(options.timeout, code, value, 1, 86400);
                break;
            case key_port:
                error = set_number(options.given.key_port, code, value, 1, 65535);
                break;
            case connections:
                error = set_number(options.given.connections, code, value, 1, max_connections);
                break;
            case config_file:
                chosen.config_file = value;
                break;
            case listen:
            case socks:
                // Both modes write the same field, which is unambiguous because choose lets only
                // one of them stand. The address is checked first, so a bad one is reported before
                // a clash of modes.
                error = set_listen(options.listen, code, value);
                if (!error) error = choose(chosen.mode, code);
                break;
            case check:
            case print:
            case fdpass:
            case genkey:
            case fingerprint:
                error = choose(chosen.mode, code);
                break;
            case ipv4:
            case ipv6:
                error = choose(chosen.family, code);
                break;
            case no_wait:
                options.wait = false;
                break;
        }
        if (error) return std::move(*error);
    }
    options.mode = mode_of(chosen.mode);
    // Enough for --fingerprint, which reads no configuration file; with_host later replaces this
    // with the settled value.
    options.psk_file = options.given.key_file.value_or("");
    // choose leaves only 0 or one of the two codes here, so whatever is neither 0 nor ipv4 is
    // ipv6.
    options.family = chosen.family == 0      ? Family::any
                     : chosen.family == ipv4 ? Family::ipv4
                                             : Family::ipv6;
    return chosen;
}

// --genkey and --fingerprint take no host, and few options.
std::optional<UsageError> without_host(const Scanned& scanned, const Options& options) {
    if (options.mode == Mode::genkey) {
        // The one option allowed is --genkey itself, which is in the list too.
        if (scanned.options.size() > 1 || !scanned.positionals.empty()) {
            return UsageError{"--genkey takes no other argument"};
        }
        return std::nullopt;
    }
    // An option that would have no effect is refused rather than ignored: "--fingerprint -k FILE
    // -p 30" is an error.
    const bool only_the_key_file =
        scanned.positionals.empty() &&
        std::all_of(scanned.options.begin(), scanned.options.end(), [](const auto& option) {
            return option.first == fingerprint || option.first == psk_file;
        });
    if (!only_the_key_file) {
        return UsageError{"--fingerprint takes no other argument than --psk-file"};
    }
    // An empty value, as in "-k ''", counts as no key file.
    if (options.psk_file.empty()) return UsageError{"--psk-file is required"};
    return std::nullopt;
}

// HOST and PORT, and what a knock needs besides, from the command line or else the file.
std::optional<UsageError> with_host(const std::vector<std::string>& positionals, Options& options) {
    if (positionals.empty()) return UsageError{"HOST is required"};
    if (positionals.size() == 1) return UsageError{"PORT is required"};
    if (positionals.size() > 2) return UsageError{"unexpected argument " + positionals[2]};
    std::string host = positionals[0];
    // "[2001:db8::1]" becomes "2001:db8::1" before options_for sees it, so both spellings of a
    // host get the same settings.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = number_in(positionals[1], 1, 65535);
    if (!port) return UsageError{not_a_number("PORT", positionals[1], 1, 65535)};
    // Needs options.config, so load_config_file has to run before. The range check above makes the
    // cast to 16 bits exact.
    auto settled = options_for(options, host, static_cast<std::uint16_t>(*port));
    if (!settled) return UsageError{std::move(settled).error()};
    // Replaced only after success. The check below has to follow this step, since it concerns the
    // key file finally settled on.
    options = std::move(*settled);

    // The relay's data comes from standard input, so the key cannot come from there too.
    if (options.mode == Mode::relay && options.psk_file == "-") {
        return UsageError{
            "--psk-file: \"-\" needs --check, --print or --fdpass: without them standard input "
            "carries the connection's data"};
    }
    return std::nullopt;
}

// The SOCKS front takes its hosts from the file, so it needs one.
std::optional<UsageError> without_positionals(const std::vector<std::string>& positionals,
                                              const Options& options, const std::string& file) {
    if (!positionals.empty()) {
        return UsageError{
            "--socks takes no HOST or PORT: it serves the hosts that Host lines of "
            "the configuration file name"};
    }
    // An empty path means that load_config_file has read nothing. A missing file named with -F is
    // an error there already, so this is the user's own file, either absent or without a known
    // place.
    if (options.config.path().empty()) {
        return UsageError{"--socks serves the hosts that a configuration file names, and " +
                          (file.empty() ? std::string("no file is known") : "there is no " + file) +
                          " (give one with -F FILE)"};
    }
    return std::nullopt;
}

// -F's file, which must exist, or else the user's, where it exists.
std::optional<UsageError> load_config_file(const std::string& named, const ConfigPlace& place,
                                           Options& options) {
    const std::string& path = named.empty() ? place.user_file : named;
    // Without -F and without a known place for the user's file there is nothing to read. That is
    // no error here: with_host can go on with the command line alone, and without_positionals
    // refuses it for --socks.
    if (path.empty()) return std::nullopt;
    // The second argument says whether the file must exist, which holds only for one named with
    // -F.
    auto config = read_client_config(path, !named.empty(), place.uid, place.home);
    if (!config) return UsageError{std::move(config).error(), true};
    // Success can still hold no configuration, when the user's file does not exist; options.config
    // then stays as it was.
    if (*config) options.config = std::move(**config);
    return std::nullopt;
}

// The options once help and version are out of the way.
Expected<Options, UsageError> options_of(const Scanned& scanned, const ConfigPlace& place) {
    auto chosen = apply(scanned);
    if (!chosen) return std::move(chosen).error();
    Options& options = chosen->options;
    // These two modes leave before the configuration file is read, so a faulty file cannot stop
    // them.
    if (options.mode == Mode::genkey || options.mode == Mode::fingerprint) {
        if (auto error = without_host(scanned, options)) return *error;
        return std::move(options);
    }
    // Comes before both checks below, which look at options.config.
    if (auto error = load_config_file(chosen->config_file, place, options)) return *error;
    const auto error = options.mode == Mode::socks
                           ? without_positionals(scanned.positionals, options,
                                                 chosen->config_file.empty() ? place.user_file
                                                                             : chosen->config_file)
                           : with_host(scanned.positionals, options);
    if (error) return *error;
    // options is a reference into chosen, so without the move the return would copy it.
    return std::move(options);
}

}  // namespace

std::variant<Options, EarlyExit> parse_command_line(int argc, const char* const* argv,
                                                    const ConfigPlace& place) {
    const auto usage_error = [](const UsageError& error) {
        // Status 2 marks a usage error, apart from the 1 that main returns when the run itself
        // fails. main writes a text with a status other than 0 to standard error.
        return EarlyExit{2,
                         std::string(program_name) + ": " + error.text +
                             (error.in_file ? "\n" : "\nRun with --help for more information.\n")};
    };
    const auto scanned = scan(argc, argv);
    if (!scanned) return usage_error(scanned.error());
    // Runs before any value is checked, so "--period x --help" still prints the help. An unknown
    // option or a missing value has already failed in scan, even after --help. Of help and
    // version, the one given first wins.
    for (const auto& [code, value] : scanned->options) {
        if (code == help) return EarlyExit{0, help_text};
        if (code == version) return EarlyExit{0, std::string(name_and_version) + "\n"};
    }
    auto options = options_of(*scanned, place);
    if (!options) return usage_error(options.error());
    return std::move(options).value();
}

}  // namespace halvoran::knock
