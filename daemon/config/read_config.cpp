// Loading the configuration file: open, read, map and validate.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "daemon/config/config.h"
#include "daemon/config/key_files.h"
#include "daemon/config/mapping.h"
#include "daemon/config/regular_file.h"
#include "daemon/config/validation.h"
#include "daemon/config/warnings.h"

namespace halvoran {

// Turns the file at the path into a LoadedConfig, or into an Error of the kind that fits the step
// that failed: opening, reading, mapping, validating or reading key files. Each step needs the
// result of the one before, so the first failure ends the load. Warnings gather in one list along
// the way and leave either inside the LoadedConfig or, once the text has been read, through
// refused_warnings.
Result<LoadedConfig> read_config(const std::string& path,
                                 std::vector<std::string>* refused_warnings) {
    if (refused_warnings) refused_warnings->clear();  // a file that cannot be read has none
    std::string text;
    struct stat status = {};
    {
        const Fd file = open_to_read(path);
        if (!file) return Error(Error::ConfigIO{path, {errno}});
        // The status comes from the open descriptor, not the path, so the type, mode and owner
        // judged here and in file_warnings belong to the very file that is read.
        if (::fstat(file.get(), &status) != 0) return Error(Error::ConfigIO{path, {errno}});
        if (auto reason = not_regular(status.st_mode)) {
            return Error(Error::ConfigParse{path, {std::move(*reason)}});
        }
        auto read = read_file(file.get(), max_config_bytes);
        if (!read) {
            const ReadFileError& error = read.error();
            return Error(Error::ConfigParse{
                path,
                {error.kind == ReadFileError::Kind::too_large ? "larger than 1 MiB"
                                                              : describe_os_error(error.code)}});
        }
        text = std::move(*read);
    }

    std::vector<std::string> warnings = file_warnings(path, status.st_mode, status.st_uid);
    MappingNotes notes;
    auto config = parse_config(text, &notes);
    // This runs before the mapping's result is looked at, so that a refusal can hand over the
    // notes too.
    for (auto& warning : mapping_warnings(notes)) warnings.push_back(std::move(warning));
    const auto refuse = [&](Error error) -> Result<LoadedConfig> {
        // Moving empties the list, so refuse may only be called as part of a return.
        if (refused_warnings) *refused_warnings = std::move(warnings);
        return error;
    };
    if (!config) return refuse(Error::ConfigParse{path, std::move(config).error()});

    const Report report = validate(*config);
    if (!report.empty()) return refuse(Error::ConfigValidation{path, {render(report)}});
    // The daemon runs as root; a key file that anybody else may change is not its key.
    const auto failures = read_key_files(*config, ::geteuid());
    if (!failures.empty()) {
        return refuse(
            Error::ConfigValidation{path, {fmt::format("{}", fmt::join(failures, "\n"))}});
    }

    // These come last, from a configuration that passed every check; a refused one reports only
    // file and mapping warnings.
    for (auto& warning : config_warnings(*config)) warnings.push_back(std::move(warning));
    return LoadedConfig{std::move(*config), std::move(warnings)};
}

}  // namespace halvoran
