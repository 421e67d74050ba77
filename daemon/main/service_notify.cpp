#include "daemon/main/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>

#include <fmt/format.h>

namespace halvoran::service {

void ready() { sd_notify(0, "READY=1\nSTATUS=Protecting its ports"); }

void reloading() {
    // systemd 253 and later want the time of the request, to tell it from an older one.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                      static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    sd_notify(0, fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec).c_str());
}

void stopping() { sd_notify(0, "STOPPING=1"); }

void alive() {
    // Only where systemd watches: the socket need not carry a message a second for nothing.
    static const bool watched = sd_watchdog_enabled(0, nullptr) > 0;
    if (watched) sd_notify(0, "WATCHDOG=1");
}

}  // namespace halvoran::service
