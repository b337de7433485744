/*
 * Checks a listening address in three steps: the address text must be empty or a dotted quad, the
 * port text must be decimal 1 to 65535, and a probe socket must bind and listen there. The first
 * step to fail sets `error` and returns false, leaving `port` unchanged.
 */
#include "ListeningAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Four decimal numbers of 0 to 255, one to three digits each, separated by ".".
bool IsDottedQuad(const std::string& text) {
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Stopping at a fourth digit keeps `value` at most 9999, so it cannot overflow; the check
        // below then rejects the part, e.g. "1234.0.0.1".
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
    }
    return i == text.size();
}

bool ParsePort(const std::string& text, unsigned short& port) {
    // Five digits at most keep `value` at or below 99999; "0" and "65536" fail the range check
    // below.
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// Binds and listens on a probe socket with the options the server's own
// listener uses, then closes it again.
bool ProbeBind(const std::string& ip, unsigned short port, std::string& reason) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) {
        reason = std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // An empty address keeps INADDR_ANY; any other text has already passed IsDottedQuad in
    // CheckListeningAddress.
    if (!ip.empty()) ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(probe, 1) == 0;
    // The reason is read before close can change errno; because of the short-circuit it comes from
    // bind when bind failed, otherwise from listen.
    if (!bound) reason = std::strerror(errno);
    ::close(probe);
    return bound;
}

}  // namespace

bool CheckListeningAddress(const std::string& ipText, const std::string& portText, unsigned short& port,
                           std::string& error) {
    if (!ipText.empty() && !IsDottedQuad(ipText)) {
        error = "Invalid listening address '" + ipText + "': expected a dotted-quad IPv4 address such as 127.0.0.1";
        return false;
    }
    unsigned short parsed = 0;
    if (!ParsePort(portText, parsed)) {
        error = "Invalid listening port '" + portText + "': expected a number from 1 to 65535";
        return false;
    }
    std::string reason;
    if (!ProbeBind(ipText, parsed, reason)) {
        error = "Cannot listen on " + (ipText.empty() ? std::string("*") : ipText) + ":" + portText + ": " + reason;
        return false;
    }
    // `port` is written only once every check has passed.
    port = parsed;
    return true;
}
