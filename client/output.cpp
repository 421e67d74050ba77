#include "client/output.h"

#include <cerrno>
#include <cstdio>

#include "client/options.h"
#include "common/os_error.h"

namespace halvoran::knock {

// A failure to write to standard error has nowhere left to be told.
void say(const std::string& text) {
    (void)std::fprintf(stderr, "%s: %s\n", program_name, text.c_str());
}

Expected<void, std::string> print(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        return "writing to standard output: " + describe_os_error(errno);
    }
    return {};
}

}  // namespace halvoran::knock
