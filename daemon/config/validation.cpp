/*
 * Checks a mapped Config against the rules for keys, ranges and dates, and turns what it finds
 * into text. The validate functions build a tree of Reports that follows the configuration: the
 * whole, then ports and global, then their psk. A broken rule lands either in entries, as a coded
 * error with an explanation, or in problems, as a finished sentence. The render functions walk
 * that tree depth first and flatten it into lines. Checking collects faults instead of stopping at
 * the first, so an operator sees them together.
 */
#include "daemon/config/validation.h"

#include <string_view>

#include <fmt/format.h>

#include "common/local_time.h"
#include "daemon/config/bounds.h"
#include "daemon/config/float_text.h"

namespace halvoran {
namespace {

// One day, the upper limit for both period and tolerance.
constexpr std::uint64_t max_seconds = 86400;
constexpr std::uint64_t max_connections = 64;
// A budget of more guesses than this is no budget; a block or trust of more than a week or a
// month is one that nobody would choose.
constexpr std::uint64_t max_guesses = 100'000;
constexpr std::uint64_t max_block = std::uint64_t{7} * 86400;
constexpr std::uint64_t max_trust = std::uint64_t{30} * 86400;

// `where` is the key's place: ports.22.psk, or ports.22.psk[1] in a list.
ValidationError empty_psk(const std::string& where) {
    return {"Empty PSK value",
            {},
            fmt::format("{} is empty: a key needs at least one byte (halvoran-knock --genkey makes "
                        "one)",
                        where)};
}

// Keys written in the file must not be empty; a key file's key is checked when it is read.
// Names are unique in a list, as a port's keys are told apart by them, and a key's dates leave
// it some time.
Report validate(const Psk& psk, const std::string& record) {
    Report report;
    // The keys are either one string or a list of entries; the single string has no name, dates or
    // file to check.
    if (const auto* single = std::get_if<std::string>(&psk.keys)) {
        if (single->empty()) {
            report.entries.push_back({"psk string", std::vector{empty_psk(record + ".psk")}});
        }
        return report;
    }
    const auto& list = std::get<std::vector<KeyEntry>>(psk.keys);
    std::vector<ValidationError> errors;
    std::map<std::string, std::size_t> named;  // each name's first entry
    for (std::size_t i = 0; i < list.size(); ++i) {
        const KeyEntry& key = list[i];
        // An entry that names a file is exempt, since its secret is not written in the
        // configuration.
        if (!key.file && key.secret.empty()) {
            errors.push_back(empty_psk(fmt::format("{}.psk[{}]", record, i)));
        }
        // Positions count from 1 here but the index in messages counts from 0. An unnamed key at
        // psk[1] is therefore called 2, and clashes with a key at psk[0] that is explicitly named
        // 2.
        const std::string name = key.name.value_or(std::to_string(i + 1));
        // When the name is taken, emplace leaves the map alone and returns the existing entry, so
        // a third key of the same name is also reported against the first one.
        if (const auto [first, added] = named.emplace(name, i); !added) {
            // The hint about positions is added only if at least one of the two names was derived,
            // as otherwise both stand in the file.
            const bool positional = !key.name || !list[first->second].name;
            report.problems.push_back(fmt::format(
                "{}.psk[{}] has the name {} of {}.psk[{}]{}: give every key of a port a name of "
                "its own",
                record, i, name, record, first->second,
                positional ? " (a key without a name is named by its position, from 1)" : ""));
        }
        // Equal dates pass; only a start later than the end is refused.
        if (key.not_before && key.not_after && *key.not_before > *key.not_after) {
            report.problems.push_back(fmt::format(
                "{}.psk[{}]: not_before ({}) lies after not_after ({}): the key would never open "
                "the port",
                record, i, local_time(*key.not_before), local_time(*key.not_after)));
        }
    }
    if (!errors.empty()) report.entries.push_back({"psk list", std::move(errors)});
    return report;
}

// The form that period's error has always had; a minimum of 0 (tolerance's) is not named. The
// explanation reads "ports.22.period is 0 s: a period lies from 1 to 86400 s", with `unit`
// after each number and `setting` naming what lies in the range.
std::vector<ValidationError> out_of_range(const std::string& where, std::uint64_t min,
                                          std::uint64_t max, std::uint64_t value,
                                          std::string_view unit, std::string_view setting) {
    std::vector<std::pair<std::string, ParameterValue>> parameters;
    // The limits are stored as doubles and the value as an integer, which decides the branch of
    // render(Number) that prints them: a value of 0 becomes Number(0), while min and max go
    // through float_text.
    if (min > 0) parameters.emplace_back("min", Number{static_cast<double>(min)});
    parameters.emplace_back("max", Number{static_cast<double>(max)});
    parameters.emplace_back("value", Number{value});
    return {{"range", std::move(parameters),
             fmt::format("{} is {}{}: {} lies from {} to {}{}", where, value, unit, setting, min,
                         max, unit)}};
}

// Serves a port's entry and the global settings alike, with record as the place named in messages.
// A setting that is absent is skipped, not reported, so only what was given is measured against
// its range.
Report validate(const PortConfig& port, const std::string& record) {
    Report report;
    if (port.period && (*port.period == 0 || *port.period > max_seconds)) {
        report.entries.push_back({"period", out_of_range(record + ".period", 1, max_seconds,
                                                         *port.period, " s", "a period")});
    }
    if (port.tolerance && *port.tolerance > max_seconds) {
        report.entries.push_back({"tolerance", out_of_range(record + ".tolerance", 0, max_seconds,
                                                            *port.tolerance, " s", "a tolerance")});
    }
    if (port.connections && (*port.connections == 0 || *port.connections > max_connections)) {
        report.entries.push_back(
            {"connections", out_of_range(record + ".connections", 1, max_connections,
                                         *port.connections, "", "the number of connections")});
    }
    // Two optionals are nested here: the setting may be absent, or present without a limit, and in
    // neither case are there numbers to check.
    if (port.guess_limit && port.guess_limit->limit) {
        const GuessLimit& limit = *port.guess_limit->limit;
        const std::string where = record + ".guess_limit";
        if (limit.guesses == 0 || limit.guesses > max_guesses) {
            report.entries.push_back(
                {"guess_limit.guesses", out_of_range(where + ".guesses", 1, max_guesses,
                                                     limit.guesses, "", "a budget of guesses")});
        }
        if (limit.block == 0 || limit.block > max_block) {
            report.entries.push_back(
                {"guess_limit.block",
                 out_of_range(where + ".block", 1, max_block, limit.block, " s", "a block")});
        }
        // Zero is accepted for trust, unlike for guesses and block, so only the upper end is
        // tested.
        if (limit.trust > max_trust) {
            report.entries.push_back(
                {"guess_limit.trust",
                 out_of_range(where + ".trust", 0, max_trust, limit.trust, " s", "a trust")});
        }
    }
    if (port.psk) {
        // The same record is passed down because the psk check appends .psk itself when it names a
        // place.
        Report psk = validate(*port.psk, record);
        if (!psk.empty()) report.entries.push_back({"psk", std::move(psk)});
    }
    return report;
}

std::string render(const Number& number) {
    if (const auto* integer = std::get_if<std::uint64_t>(&number)) {
        return fmt::format("Number({})", *integer);
    }
    return fmt::format("Number({})", float_text(std::get<double>(number)));
}

std::string render(const ParameterValue& value) {
    if (const auto* number = std::get_if<Number>(&value)) return render(*number);
    std::vector<std::string> numbers;
    for (const auto& number : std::get<std::vector<Number>>(value))
        numbers.push_back(render(number));
    return fmt::format("Array [{}]", fmt::join(numbers, ", "));
}

std::string render(const ValidationError& error) {
    std::vector<std::string> parameters;
    for (const auto& [name, value] : error.parameters) {
        parameters.push_back(fmt::format("\"{}\": {}", name, render(value)));
    }
    // The tripled braces print one literal brace around the parameters, so an error without any
    // reads: Validation error: Empty PSK value [{}]
    return fmt::format("Validation error: {} [{{{}}}]", error.code, fmt::join(parameters, ", "));
}

// Appends a report's lines, its own problems before its entries. The prefix grows on the way down:
// ports, then ports[0]. and finally ports[0].period for a bad period in the first port. Problems
// get no prefix, as their sentences already name the full place.
void render(const Report& report, const std::string& prefix, std::vector<std::string>& lines) {
    lines.insert(lines.end(), report.problems.begin(), report.problems.end());
    for (const auto& entry : report.entries) {
        const std::string path = prefix + entry.name;
        if (const auto* errors = std::get_if<std::vector<ValidationError>>(&entry.content)) {
            std::vector<std::string> texts;
            // The errors of one entry share a single line, and their explanations follow one per
            // line: two empty keys in a list give three lines.
            for (const auto& error : *errors) texts.push_back(render(error));
            lines.push_back(fmt::format("{}: {}", path, fmt::join(texts, ", ")));
            for (const auto& error : *errors) lines.push_back(error.explanation);
        } else if (const auto* nested = std::get_if<Report>(&entry.content)) {
            render(*nested, path + ".", lines);
        } else {
            // The number in brackets is the port's position among the configured ports, not the
            // port itself; the explanation below it names the port.
            for (const auto& [position, item] :
                 std::get<std::map<std::size_t, Report>>(entry.content)) {
                render(item, fmt::format("{}[{}].", path, position), lines);
            }
        }
    }
}

// "22", "22 and 80", "22, 80 and 2222".
std::string listed(const std::vector<std::uint16_t>& ports) {
    if (ports.size() == 1) return std::to_string(ports[0]);
    // Needs at least one port, since the end of an empty list cannot be stepped back from. The
    // caller passes two or more.
    const std::vector<std::uint16_t> but_last(ports.begin(), ports.end() - 1);
    return fmt::format("{} and {}", fmt::join(but_last, ", "), ports.back());
}

std::string missing_keys_explanation(const std::vector<std::uint16_t>& ports) {
    if (ports.size() == 1) {
        return fmt::format(
            "port {0} has no key: give it a psk under ports.{0}, or give global a psk for every "
            "port without its own",
            ports[0]);
    }
    return fmt::format(
        "ports {} have no key: give each a psk under its entry in ports, or give global a psk "
        "for every port without its own",
        listed(ports));
}

}  // namespace

// Checks the whole configuration: first that each port has a key of its own or a global one to
// fall back on, then every port, then the global settings, and last the bounds that span several
// settings.
Report validate(const Config& config) {
    Report report;
    if (!config.global || !config.global->psk) {
        std::vector<Number> missing;
        std::vector<std::uint16_t> ports;
        for (const auto& [port, entry] : config.ports) {
            if (entry.psk) continue;
            // Both lists hold the same ports, one as numbers for the error's parameters and one
            // for the explanation's wording.
            missing.emplace_back(std::uint64_t{port});
            ports.push_back(port);
        }
        if (!missing.empty()) {
            report.entries.push_back(
                {"__all__", std::vector<ValidationError>{{"Missing psk for ports",
                                                          {{"ports", std::move(missing)}},
                                                          missing_keys_explanation(ports)}}});
        }
    }

    std::map<std::size_t, Report> entries;
    std::size_t position = 0;
    for (const auto& [port, entry] : config.ports) {
        Report item = validate(entry, fmt::format("ports.{}", port));
        if (!item.empty()) entries.emplace(position, std::move(item));
        // Ports without faults are counted as well, so if only the second of three is wrong it is
        // shown as ports[1].
        ++position;
    }
    if (!entries.empty()) report.entries.push_back({"ports", std::move(entries)});

    if (config.global) {
        Report global = validate(*config.global, "global");
        if (!global.empty()) report.entries.push_back({"global", std::move(global)});
    }
    // The bounds are reckoned from settings that passed their own rules.
    if (report.empty()) report.problems = bound_problems(config);
    return report;
}

// An empty report gives an empty string; otherwise the lines are joined without a newline at the
// end.
std::string render(const Report& report) {
    std::vector<std::string> lines;
    render(report, "", lines);
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace halvoran
