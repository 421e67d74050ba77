#include "client/slot_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "common/read_file.h"
#include "common/write_all.h"

namespace halvoran::knock {
namespace {

constexpr const char* folder_name = "halvoran-knock";
constexpr const char* file_name = "used-slots";
constexpr const char* new_file_name = "used-slots.new";

// The user's own, and nobody else may change it.
bool own(int fd, mode_t type) {
    struct stat status = {};
    return fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == type &&
           status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The memory's folder, made when missing, or why it cannot be used, naming where it looked.
// Never through a symbolic link: where others may write to BASE (an XDG_RUNTIME_DIR of /tmp,
// say), one planted there would send the client's writes wherever its owner chose.
Expected<Fd, std::string> open_folder(const std::string& base) {
    if (base.empty()) return std::string("neither XDG_RUNTIME_DIR nor HOME names a folder");
    const std::string path = base + "/" + folder_name;
    const Fd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd) return "cannot open " + base + ": " + describe_os_error(errno);
    if (mkdirat(base_fd.get(), folder_name, 0700) != 0 && errno != EEXIST) {
        return "cannot make " + path + ": " + describe_os_error(errno);
    }
    Fd folder(openat(base_fd.get(), folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const int error = errno;
        struct stat status = {};
        if (fstatat(base_fd.get(), folder_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            return path + " is a symbolic link";
        }
        return "cannot open " + path + ": " + describe_os_error(error);
    }
    if (!own(folder.get(), S_IFDIR)) {
        return path + " is not a folder of your own that only you may change";
    }
    return folder;
}

// The slots in the folder's file; none when it is missing or unreadable, or not what
// format_used_slots writes. Such a file is replaced when the memory is written.
std::vector<UsedSlot> read_slots(int folder) {
    // Without O_NONBLOCK, a FIFO in the file's place would block the open.
    const Fd file(openat(folder, file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || !own(file.get(), S_IFREG)) return {};
    const auto text = read_file(file.get(), max_used_slots_text);
    if (!text) return {};
    return parse_used_slots(*text).value_or(std::vector<UsedSlot>{});
}

// Replaces the folder's file in one step, so that no reader ever sees half of it; the error
// says why it could not.
Expected<void, std::string> write_slots(int folder, const std::string& path,
                                        const std::vector<UsedSlot>& slots) {
    unlinkat(folder, new_file_name, 0);  // left behind by a client that died while writing
    int error = 0;
    {
        const Fd file(openat(folder, new_file_name,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file || !write_all(file.get(), format_used_slots(slots))) error = errno;
    }
    if (error == 0 && renameat(folder, new_file_name, folder, file_name) == 0) return {};
    if (error == 0) error = errno;
    unlinkat(folder, new_file_name, 0);
    return "cannot write " + path + "/" + file_name + ": " + describe_os_error(error);
}

}  // namespace

// getenv, not secure_getenv: with the capability granted to the program file, the kernel
// starts the client in secure-execution mode, where secure_getenv hides every variable. These
// name the invoking user's own folders, and CAP_NET_ADMIN, the one capability the client holds
// meanwhile, grants no access to files.
SlotMemory SlotMemory::of_user() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return SlotMemory(runtime);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return SlotMemory("");
    std::string cache = std::string(home) + "/.cache";
    mkdir(cache.c_str(), 0700);  // as the XDG base directories want it when missing
    return SlotMemory(std::move(cache));
}

std::string SlotMemory::folder_path() const { return base_ + "/" + folder_name; }

// One client at a time from reading the file to replacing it, so that two clients started
// together never claim the same number. The lock belongs to the folder's open file description,
// which each call opens anew, so it keeps the threads of one process apart as well.
Expected<Fd, std::string> SlotMemory::locked_folder() const {
    auto folder = open_folder(base_);
    if (folder && flock(folder->get(), LOCK_EX) != 0) {
        return "cannot lock " + folder_path() + ": " + describe_os_error(errno);
    }
    return folder;
}

Claim SlotMemory::claim(const SlotNumber& wanted, std::uint32_t connections, std::uint64_t now_ms,
                        bool patient, std::string* unusable) const {
    const auto folder = locked_folder();
    if (!folder) {
        if (unusable != nullptr) *unusable = folder.error();
        return {Claim::Kind::number, wanted.index, now_ms};
    }
    auto slots = read_slots(folder->get());
    const Claim claim =
        choose(slot_in(slots, wanted.identity, wanted.slot_end), connections, now_ms, patient);
    if (claim.kind != Claim::Kind::number) return claim;
    const SlotNumber claimed{wanted.identity, wanted.slot_end, claim.index};
    auto written =
        write_slots(folder->get(), folder_path(), with_claimed(std::move(slots), claimed, now_ms));
    if (!written && unusable != nullptr) *unusable = std::move(written).error();
    return claim;
}

void SlotMemory::release(const SlotNumber& number, std::uint64_t now_ms) const {
    change(number, now_ms, with_released);
}

void SlotMemory::acknowledge(const SlotNumber& number, std::uint64_t at_ms) const {
    change(number, at_ms, with_acknowledged);
}

void SlotMemory::settle(const SlotNumber& number, std::uint64_t now_ms) const {
    change(number, now_ms, with_settled);
}

void SlotMemory::spend(const SlotNumber& number, std::uint64_t now_ms) const {
    change(number, now_ms, with_spent);
}

void SlotMemory::change(const SlotNumber& number, std::uint64_t now_ms, Change how) const {
    const auto folder = locked_folder();
    if (!folder) return;
    auto slots = read_slots(folder->get());
    auto changed = how(slots, number, now_ms);
    if (changed != slots) (void)write_slots(folder->get(), folder_path(), changed);
}

}  // namespace halvoran::knock
