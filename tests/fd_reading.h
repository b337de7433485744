// Reading a pipe's or a child's output a little at a time, each read bounded,
// so that a writer that says nothing more fails the test instead of hanging it.
#ifndef QUORVEX_TESTS_FD_READING_H
#define QUORVEX_TESTS_FD_READING_H

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace harness {

// Appends to `into` what `fd` has within `timeoutMs` (one read); false when
// nothing came in time, at the end of the input or on an error.
inline bool ReadSome(int fd, std::string& into, int timeoutMs) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Reads `fd` into `into` until `done` holds or the bound passes.
inline bool ReadUntil(int fd, std::string& into, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadSome(fd, into, static_cast<int>(left.count()))) return false;
    }
    return true;
}

}  // namespace harness

#endif
