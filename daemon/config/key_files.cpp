/*
 * Fills in the secrets of those key entries that name a file, for the global record and for each
 * port. Each file is opened once and has to pass checks of its type, owner and mode before its
 * content is read. A failure becomes one message and the walk goes on, so a single run reports
 * every bad file. An empty result means that each named file gave its key.
 */
#include "daemon/config/key_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/expected.h"
#include "common/fd.h"
#include "common/key_text.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "daemon/config/regular_file.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

// What is wrong with a key file, in the words of the configuration file's own messages.
struct Refusal {
    std::string reason;
};

Refusal refusal(std::string reason) { return {std::move(reason)}; }

// The key of the file at `path`.
Expected<std::string, Refusal> read_key_file(const std::string& path, uid_t owner) {
    const std::string shown = printable(path);
    const Fd file = open_to_read(path);
    struct stat status = {};
    // Status and content both come from the open descriptor, so the checks apply to the very file
    // that is read, even if the path is replaced meanwhile. The path was made printable before the
    // open, which keeps that step from disturbing errno.
    if (!file || ::fstat(file.get(), &status) != 0) {
        return refusal(
            fmt::format("Unable to access key file at '{}': {}", shown, describe_os_error(errno)));
    }
    if (auto reason = not_regular(status.st_mode)) {
        return refusal(fmt::format("Unable to read key file at '{}': {}", shown, *reason));
    }
    if (status.st_uid != owner) {
        return refusal(fmt::format(
            "Key file at '{}' is owned by uid {}, not {}: that user can change its key", shown,
            status.st_uid, owner == 0 ? std::string("root") : fmt::format("uid {}", owner)));
    }
    constexpr mode_t read_or_write_by_others = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    // Only the read and write bits of group and others count: 0640 is refused, 0700 passes.
    if ((status.st_mode & read_or_write_by_others) != 0) {
        return refusal(fmt::format(
            "Key file at '{}' has mode {:04o}: group or others can read or write its key (chmod "
            "600)",
            shown, status.st_mode & 07777));
    }
    auto content = read_file(file.get(), max_key_file_bytes);
    if (!content) {
        const ReadFileError& error = content.error();
        return refusal(fmt::format("Unable to read key file at '{}': {}", shown,
                                   error.kind == ReadFileError::Kind::too_large
                                       ? "larger than 4 KiB"
                                       : describe_os_error(error.code)));
    }
    std::string key(without_line_end(*content));
    // Tested after the line end is gone, so a file holding just a line break is refused as well.
    if (key.empty()) return refusal(fmt::format("Key file at '{}' holds no key", shown));
    return key;
}

void read_record(const std::string& record, PortConfig& entry, uid_t owner,
                 std::vector<std::string>& failures) {
    if (!entry.psk) return;
    // A psk given as a single string has no entries and thus no file to read.
    auto* list = std::get_if<std::vector<KeyEntry>>(&entry.psk->keys);
    if (list == nullptr) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        KeyEntry& key = (*list)[i];
        if (!key.file) continue;
        auto secret = read_key_file(*key.file, owner);
        if (!secret) {
            // The index is the entry's position in the configured list, counted from 0, as in
            // "ports.22.psk[1]: ...".
            failures.push_back(fmt::format("{}.psk[{}]: {}", record, i, secret.error().reason));
            // The failed entry keeps the secret it had, so the caller must not use the
            // configuration when failures are returned.
            continue;
        }
        key.secret = std::move(*secret);
    }
}

}  // namespace

std::vector<std::string> read_key_files(Config& config, uid_t owner) {
    std::vector<std::string> failures;
    if (config.global) read_record("global", *config.global, owner, failures);
    for (auto& [port, entry] : config.ports) {
        read_record(fmt::format("ports.{}", port), entry, owner, failures);
    }
    return failures;
}

}  // namespace halvoran
