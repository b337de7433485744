// A pseudo-terminal standing for a terminal that has stopped reading (output
// paused with Ctrl-S, a frozen remote terminal): its terminal end is handed
// out blocking, as a shell hands its terminal to a program, and nothing reads
// the other end until the test says so.
#ifndef QUORVEX_TESTS_UNREAD_TERMINAL_H
#define QUORVEX_TESTS_UNREAD_TERMINAL_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fd_reading.h"

namespace harness {

class UnreadTerminal {
public:
    UnreadTerminal() {
        m_reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_reader < 0 || ::grantpt(m_reader) != 0 || ::unlockpt(m_reader) != 0 ||
            ::ptsname_r(m_reader, name, sizeof name) != 0)
            return;
        m_terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        m_probe = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~UnreadTerminal() {
        for (int fd : {m_probe, m_terminal, m_reader})
            if (fd >= 0) ::close(fd);
    }
    UnreadTerminal(const UnreadTerminal&) = delete;
    UnreadTerminal& operator=(const UnreadTerminal&) = delete;

    bool Opened() const { return m_reader >= 0 && m_terminal >= 0 && m_probe >= 0; }
    // The terminal end, blocking: the console of the program under test.
    int Terminal() const { return m_terminal; }

    // True when the terminal takes no more until it is read. A terminal
    // reports no room for a moment after a write too, while the kernel moves
    // the bytes on to the reading side: full is no room for a while.
    bool Full() const {
        pollfd watch{m_probe, POLLOUT, 0};
        return ::poll(&watch, 1, kStillFullMs) == 0;
    }

    // What the terminal holds now (with the terminal's own line ends, "\r\n").
    std::string ReadAvailable() {
        std::string taken;
        while (ReadSome(m_reader, taken, 0)) {}
        return taken;
    }

private:
    static constexpr int kStillFullMs = 300;

    int m_reader = -1;    // the end a terminal emulator would read
    int m_terminal = -1;
    int m_probe = -1;     // a non-blocking handle of the terminal end, to ask for room
};

}  // namespace harness

#endif
