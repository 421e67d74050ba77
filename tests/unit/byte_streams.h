// Bytes through the relays' file descriptors, pipes and sockets alike, for the relay tests.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace halvoran::knock {

// Everything until the end of the data, or the first error.
inline std::string read_to_end(int fd) {
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    return data;
}

inline void write_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// `size` bytes that differ from their neighbours and from another seed's.
inline std::string pattern(std::size_t size, char seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 % 251);
    return data;
}

}  // namespace halvoran::knock
