// The socket of one HTTP client connection, taken from the connection's
// output stream. The socket itself is needed to bound each write (a client
// that stops reading must not hold the writer for ever) and to notice a
// client that has gone away while nothing is written to it. Neither reads
// nor writes a byte of the stream.
#ifndef QUORVEX_FEED_CLIENT_SOCKET_H
#define QUORVEX_FEED_CLIENT_SOCKET_H

#include <ostream>

class ClientSocket {
public:
    // The socket under `out` when it writes to a network connection of the
    // HTTP layer; invalid for any other stream (in-memory streams of tests).
    explicit ClientSocket(std::ostream& out);

    bool IsValid() const { return m_nDescriptor >= 0; }
    int Descriptor() const { return m_nDescriptor; }

    // A write that cannot hand a single byte to the socket within `ms` fails.
    bool BoundWrites(unsigned int ms) const;
    // True once the peer has closed or reset its end (it will read no more).
    // Never blocks. Bytes the peer sent are left unread.
    bool PeerHasGone() const;
    // Ends the connection in both directions at once: a write under way, or
    // any later one, fails. Never blocks; the descriptor stays open.
    void Cut() const;
    // Ends the answer: the peer reads the end of the connection after every
    // byte written so far, and this waits (at most `boundMs`) until the peer
    // has closed its own end, dropping whatever it still sends. A peer that
    // keeps its end open past the bound is cut off. Closing the descriptor
    // only once both ends are closed means buffered bytes are delivered, not
    // reset.
    void CloseGracefully(unsigned int boundMs) const;

private:
    int m_nDescriptor;
};

#endif
