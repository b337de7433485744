// The command line's listening address and port are checked before serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ListeningAddress.h"

namespace {

// A loopback socket bound to a port the kernel chose; listening when asked.
class BoundSocket {
public:
    // Binds to port 0 on loopback, so the kernel picks a free port, and reads back which one with
    // getsockname. With listening false the socket only holds the port and takes no connections.
    explicit BoundSocket(bool listening) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // A backlog of 1 is enough: the socket only has to hold the port in the listening state
        // for the in-use test.
        if (listening) ::listen(m_socket, 1);
        socklen_t length = sizeof(address);
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        // getsockname wrote the chosen port in network byte order; ntohs turns it into a plain
        // number such as 40123.
        m_port = ntohs(address.sin_port);
    }
    ~BoundSocket() { Close(); }
    // Setting m_socket to -1 keeps a later Close or the destructor from closing the descriptor
    // twice.
    void Close() {
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
    }
    std::string Port() const { return std::to_string(m_port); }

private:
    int m_socket = -1;
    unsigned short m_port = 0;
};

// The probe is closed when FreePort returns, so the port is free again, though another process
// could take it before a test binds it.
std::string FreePort() {
    BoundSocket probe(false);
    return probe.Port();
}

TEST(ListeningAddress, FreeLoopbackPortIsAccepted) {
    const std::string port = FreePort();
    unsigned short parsed = 0;
    std::string error;
    EXPECT_TRUE(CheckListeningAddress("127.0.0.1", port, parsed, error)) << error;
    EXPECT_EQ(port, std::to_string(parsed));
    EXPECT_TRUE(CheckListeningAddress("", port, parsed, error)) << error;  // every local address
}

// For each refused text, the error must name the listening address and repeat the text as given,
// spaces included, so a user can see which argument was wrong.
TEST(ListeningAddress, AddressesThatAreNotDottedQuadsAreRefused) {
    const std::string port = FreePort();
    for (const char* ip : {"localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                           "1.2.3.0004", "::1", "127.0.0.1:80", "-1.2.3.4"}) {
        unsigned short parsed = 0;
        std::string error;
        EXPECT_FALSE(CheckListeningAddress(ip, port, parsed, error)) << ip;
        EXPECT_NE(std::string::npos, error.find("listening address")) << error;
        EXPECT_NE(std::string::npos, error.find(ip)) << error;
    }
}

TEST(ListeningAddress, PortsOutsideOneTo65535AreRefused) {
    // Zero, values above 65535, signs, spaces, trailing characters, empty text and a number too
    // large for any integer type must all be refused.
    for (const char* port : {"0", "65536", "-1", "", "5000x", "x", "99999999999999999999", " 80", "+80"}) {
        unsigned short parsed = 0;
        std::string error;
        EXPECT_FALSE(CheckListeningAddress("127.0.0.1", port, parsed, error)) << port;
        EXPECT_NE(std::string::npos, error.find("listening port")) << error;
    }
}

TEST(ListeningAddress, PortInUseIsRefusedWithTheReason) {
    // taken stays open and listening for the whole test, so the check finds the port already in
    // use.
    BoundSocket taken(true);
    unsigned short parsed = 0;
    std::string error;
    EXPECT_FALSE(CheckListeningAddress("127.0.0.1", taken.Port(), parsed, error));
    EXPECT_NE(std::string::npos, error.find("Cannot listen on 127.0.0.1:" + taken.Port())) << error;
}

TEST(ListeningAddress, AddressNotOfThisMachineIsRefused) {
    unsigned short parsed = 0;
    std::string error;
    // TEST-NET-3: never a local address; the check only binds, sends nothing.
    EXPECT_FALSE(CheckListeningAddress("203.0.113.7", FreePort(), parsed, error));
    EXPECT_NE(std::string::npos, error.find("Cannot listen on 203.0.113.7")) << error;
}

}  // namespace
