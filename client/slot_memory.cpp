#include "client/slot_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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

// The memory's folder, made when missing. Never through a symbolic link: where others may
// write to BASE (an XDG_RUNTIME_DIR of /tmp, say), one planted there would send the client's
// writes wherever its owner chose.
Fd open_folder(const std::string& base) {
    if (base.empty()) return {};
    const Fd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd) return {};
    mkdirat(base_fd.get(), folder_name, 0700);  // fails harmlessly when it exists
    Fd folder(openat(base_fd.get(), folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !own(folder.get(), S_IFDIR)) return {};
    return folder;
}

// The slots in the folder's file; none when it is missing or unreadable, or not what
// format_used_slots writes.
std::vector<UsedSlot> read_slots(int folder) {
    // Without O_NONBLOCK, a FIFO in the file's place would block the open.
    const Fd file(openat(folder, file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || !own(file.get(), S_IFREG)) return {};
    std::string text;
    char buffer[4096];
    while (text.size() <= max_used_slots_text) {
        const ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) return parse_used_slots(text).value_or(std::vector<UsedSlot>{});
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the folder's file in one step, so that no reader ever sees half of it.
void write_slots(int folder, const std::vector<UsedSlot>& slots) {
    unlinkat(folder, new_file_name, 0);  // left behind by a client that died while writing
    bool written;
    {
        const Fd file(openat(folder, new_file_name,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        written = file && write_all(file.get(), format_used_slots(slots));
    }
    if (!written || renameat(folder, new_file_name, folder, file_name) != 0) {
        unlinkat(folder, new_file_name, 0);
    }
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

// One client at a time from reading the file to replacing it, so that two clients started
// together do not both take a slot.
Fd SlotMemory::locked_folder() const {
    Fd folder = open_folder(base_);
    if (!folder || flock(folder.get(), LOCK_EX) != 0) return {};
    return folder;
}

bool SlotMemory::claim(const UsedSlot& slot, std::uint64_t now) const {
    const Fd folder = locked_folder();
    if (!folder) return true;
    auto slots = read_slots(folder.get());
    if (std::find(slots.begin(), slots.end(), slot) != slots.end()) return false;
    write_slots(folder.get(), with_slot(std::move(slots), slot, now));
    return true;
}

void SlotMemory::release(const UsedSlot& slot) const {
    const Fd folder = locked_folder();
    if (!folder) return;
    auto slots = read_slots(folder.get());
    if (std::erase(slots, slot) > 0) write_slots(folder.get(), slots);
}

}  // namespace halvoran::knock
