#include "common/caps.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace halvoran {
namespace {

// Capabilities 0 (CAP_CHOWN) to 40 (CAP_CHECKPOINT_RESTORE); later bits are not ours to judge.
constexpr int last_known_capability = 40;

struct CapState {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

Expected<CapState, CapsError> read_caps() {
    CapState state;
    if (syscall(SYS_capget, &state.header, state.data) != 0) {
        return CapsError{"capget failure: " + describe_os_error(errno)};
    }
    return state;
}

Expected<void, CapsError> write_caps(CapState& state) {
    if (syscall(SYS_capset, &state.header, state.data) != 0) {
        return CapsError{"capset failure: " + describe_os_error(errno)};
    }
    return {};
}

bool any_known_permitted(const CapState& state) {
    for (int cap = 0; cap <= last_known_capability; ++cap) {
        if (state.data[cap / 32].permitted & (1u << (cap % 32))) return true;
    }
    return false;
}

using CapSet = __u32 __user_cap_data_struct::*;

// One read-modify-write per set, so that each capset sees the sets as the kernel holds them.
Expected<void, CapsError> replace_with_net_admin(CapSet set) {
    auto state = read_caps();
    if (!state) return std::move(state).error();
    state->data[0].*set = 1u << CAP_NET_ADMIN;
    state->data[1].*set = 0;
    return write_caps(*state);
}

}  // namespace

Expected<void, CapsError> drop_to_only_net_admin() {
    auto state = read_caps();
    if (!state) return std::move(state).error();
    if (!any_known_permitted(*state)) return {};

    // The kernel refuses an effective set that is not inside the permitted set, so the
    // permitted set can only shrink after the effective set has.
    for (CapSet set : {&__user_cap_data_struct::effective, &__user_cap_data_struct::inheritable,
                       &__user_cap_data_struct::permitted}) {
        if (auto result = replace_with_net_admin(set); !result) return result;
    }
    return {};
}

Expected<void, CapsError> raise_net_admin() {
    return replace_with_net_admin(&__user_cap_data_struct::effective);
}

Expected<void, CapsError> lower_capabilities() {
    auto state = read_caps();
    if (!state) return std::move(state).error();
    for (auto& word : state->data) word.effective = word.inheritable = 0;
    return write_caps(*state);
}

Expected<void, CapsError> drop_all_capabilities() {
    auto state = read_caps();
    if (!state) return std::move(state).error();
    for (auto& word : state->data) word = {};
    return write_caps(*state);
}

}  // namespace halvoran
