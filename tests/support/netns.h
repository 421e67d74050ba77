// Moves the test process into a network namespace of its own, so that nothing a test does
// reaches the machine's firewall. The namespace goes away with the last process inside it.
#pragma once

namespace halvoran::testing {

// Enters a fresh network namespace with loopback up. Returns false when the process may not
// (it is not root); tests then skip.
bool enter_fresh_netns();

}  // namespace halvoran::testing

// Skips the current test unless it runs in a fresh network namespace.
#define HALVORAN_REQUIRE_NETNS()                                        \
    do {                                                                \
        if (!::halvoran::testing::enter_fresh_netns())                  \
            GTEST_SKIP() << "needs root to create a network namespace"; \
    } while (false)
