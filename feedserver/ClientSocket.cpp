#include "ClientSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>
#include <cstdlib>

namespace {

bool AddressIs(const sockaddr_in& address, const in_addr& ip, unsigned short port) {
    return address.sin_family == AF_INET && address.sin_addr.s_addr == ip.s_addr && ntohs(address.sin_port) == port;
}

bool Matches(int fd, const in_addr& localIp, unsigned short localPort, const in_addr& foreignIp,
             unsigned short foreignPort) {
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || length != sizeof local) return false;
    if (!AddressIs(local, localIp, localPort)) return false;
    sockaddr_in peer = {};
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || length != sizeof peer) return false;
    return AddressIs(peer, foreignIp, foreignPort);
}

}  // namespace

ClientSocket::ClientSocket(const std::string& localIp, unsigned short localPort, const std::string& foreignIp,
                           unsigned short foreignPort)
    : m_nDescriptor(-1) {
    in_addr local = {}, foreign = {};
    if (inet_pton(AF_INET, localIp.c_str(), &local) != 1 || inet_pton(AF_INET, foreignIp.c_str(), &foreign) != 1)
        return;
    // The open descriptors of the process; the connection's own stays open
    // while its request is being served, so the match is stable.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    const int listing = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == listing) continue;
        if (Matches(static_cast<int>(fd), local, localPort, foreign, foreignPort)) {
            m_nDescriptor = static_cast<int>(fd);
            break;
        }
    }
    closedir(fds);
}

bool ClientSocket::BoundWrites(unsigned int ms) const {
    if (m_nDescriptor < 0) return false;
    timeval bound = {};
    bound.tv_sec = ms / 1000;
    bound.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return setsockopt(m_nDescriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

bool ClientSocket::PeerHasGone() const {
    if (m_nDescriptor < 0) return false;
    pollfd watch = {};
    watch.fd = m_nDescriptor;
    watch.events = POLLIN | POLLRDHUP;
    if (poll(&watch, 1, 0) <= 0) return false;
    if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    if (watch.revents & POLLIN) {
        char byte;
        const ssize_t n = recv(m_nDescriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
}
