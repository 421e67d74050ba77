// The rules a mapped configuration must pass, and the report of every rule it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/config/config.h"

namespace halvoran {

using Number = std::variant<std::uint64_t, double>;
using ParameterValue = std::variant<Number, std::vector<Number>>;

struct ValidationError {
    std::string code;
    std::vector<std::pair<std::string, ParameterValue>> parameters;
    // The same in plain words, with the setting's place as the file writes it (ports.22.period
    // where the code's path says ports[0].period) and what to do.
    std::string explanation;
};

struct ReportEntry;

// Named entries: a field's errors, a nested record's report, or a list of records' reports by
// position; and problems, the rules that have no such form, each a line in plain words that
// says where.
struct Report {
    std::vector<ReportEntry> entries;
    std::vector<std::string> problems;
    bool empty() const { return entries.empty() && problems.empty(); }
};

struct ReportEntry {
    std::string name;
    std::variant<std::vector<ValidationError>, Report, std::map<std::size_t, Report>> content;
};

// Every port ends up with a key, no key written in the file is empty, the names in a key list
// are unique, no key's not_before lies after its not_after, period lies in 1 to 86400,
// tolerance in 0 to 86400 and connections in 1 to 64, checked in the entries of `ports`
// (numbered in ascending port order) and in `global`; then, when all of that holds, that the
// ports keep within the bounds of daemon/config/bounds.h.
Report validate(const Config& config);

// A report's problems, then one line per field's errors, as "{path}: {errors}", each followed by
// the errors' explanations, one line each, and so on for each nested report; lines joined by
// "\n".
std::string render(const Report& report);

}  // namespace halvoran
