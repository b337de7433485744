/*
 * Reaches the descriptor under the dlib socket stream a response is written to; when the stream
 * has no such buffer, the descriptor stays -1 and every method then does nothing or returns false.
 * BoundWrites limits blocking sends, PeerHasGone checks without waiting whether the client has
 * closed, Cut shuts both directions, and CloseGracefully half-closes and drains input before
 * cutting. The descriptor is never closed here.
 */
#include "ClientSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>
#include <chrono>

#include <dlib/sockstreambuf.h>

ClientSocket::ClientSocket(std::ostream& out) : m_nDescriptor(-1) {
    // The HTTP layer writes through dlib's socket stream buffer, which knows
    // its connection; the descriptor stays open while the request is served.
    auto* buffer = dynamic_cast<dlib::sockstreambuf*>(out.rdbuf());
    if (buffer == nullptr) return;
    const dlib::connection* connection = buffer->get_connection();
    if (connection != nullptr) m_nDescriptor = static_cast<int>(connection->get_socket_descriptor());
}

bool ClientSocket::BoundWrites(unsigned int ms) const {
    if (m_nDescriptor < 0) return false;
    timeval bound = {};
    bound.tv_sec = ms / 1000;
    // For example, 2500 ms becomes 2 s and 500000 µs.
    bound.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return setsockopt(m_nDescriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

bool ClientSocket::PeerHasGone() const {
    if (m_nDescriptor < 0) return false;
    pollfd watch = {};
    watch.fd = m_nDescriptor;
    watch.events = POLLIN | POLLRDHUP;
    // A zero timeout makes this a check, not a wait; nothing ready or a poll error both report the
    // peer as present.
    if (poll(&watch, 1, 0) <= 0) return false;
    if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    if (watch.revents & POLLIN) {
        char byte;
        // MSG_PEEK leaves any request bytes unread; 0 bytes means the peer closed its side, while
        // pending data means it is still there.
        const ssize_t n = recv(m_nDescriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
}

void ClientSocket::Cut() const {
    if (m_nDescriptor >= 0) shutdown(m_nDescriptor, SHUT_RDWR);
}

void ClientSocket::CloseGracefully(unsigned int boundMs) const {
    // Fails when the connection is closed already (reset by the peer, say).
    if (m_nDescriptor < 0 || shutdown(m_nDescriptor, SHUT_WR) != 0) return;
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    char junk[4096];
    for (;;) {
        const ssize_t n = recv(m_nDescriptor, junk, sizeof junk, MSG_DONTWAIT);
        // A peer close or a hard error ends the drain without a Cut; a pending read just moves on
        // to the deadline check.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // Data arrived, so the next read is tried at once without waiting.
        if (n > 0) continue;
        pollfd watch = {};
        watch.fd = m_nDescriptor;
        watch.events = POLLIN | POLLRDHUP;
        // Rounded up: a wait of 0 ms would spin through the last millisecond.
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        // No input before the bound runs out ends the drain; an error result loops back to recv,
        // which then reports it.
        if (poll(&watch, 1, static_cast<int>(waitMs)) == 0) break;
    }
    Cut();
}
