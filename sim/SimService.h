// The simulated market-data service: listens on ADDRESS:443 (or a chosen
// port), speaks the service side of the wire protocol and answers every
// request from a deterministic synthetic market. Tests drive it in-process
// and use its fault switches; QuorvexSimService runs it as a program.
#ifndef QUORVEX_SIM_SERVICE_H
#define QUORVEX_SIM_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"

namespace sim {

struct SimConfig {
    std::string address = "127.0.0.1";  // listening address
    unsigned short port = 443;
    std::string userId = "demo";         // accepted login
    std::string password = "demo";
    _QXGUID apiUserId = {};              // accepted API user id
    unsigned int serverTimeIntervalMs = 1000;  // packet 21 push period; 0: never
    bool recordPackets = true;           // keep every received frame for ReceivedPackets()
    // Stream pushes (trades, quotes, movers lists) per second on each
    // connection with subscriptions; 0: only those asked for by PushStreamUpdates.
    unsigned int streamUpdatesPerSecond = 0;
};

// One received frame, as the service saw it (payload already deciphered).
struct ReceivedPacket {
    std::uint16_t packetId;
    bool encrypted;
    std::vector<unsigned char> payload;
};

class SimService {
public:
    explicit SimService(const SimConfig& config);
    ~SimService();  // stops
    SimService(const SimService&) = delete;
    SimService& operator=(const SimService&) = delete;

    // Binds and starts accepting; false when the address cannot be bound.
    bool Start();
    void Stop();
    // Binds the first free address 127.1.x.y on the configured port, so
    // tests in parallel processes never collide; returns false if none.
    bool StartOnFreeLoopback();
    std::string Address() const;

    // ---- observation (all thread-safe)
    unsigned int ConnectionCount() const;      // connections accepted so far
    unsigned int ActiveConnectionCount() const;
    unsigned int SuccessfulLoginCount() const;
    // Every frame received so far, in order, over all connections.
    std::vector<ReceivedPacket> ReceivedPackets() const;
    // Waits (bounded) until a predicate over the state holds; helpers for tests.
    bool WaitForConnections(unsigned int count, unsigned int timeoutMs) const;
    bool WaitForLogins(unsigned int count, unsigned int timeoutMs) const;
    bool WaitForPackets(std::uint16_t packetId, unsigned int count, unsigned int timeoutMs) const;
    // Stream subscriptions held by the open connections, counted over every
    // pair (a new connection holds none; a login drops a connection's own).
    unsigned int StreamSubscriptionCount() const;
    bool WaitForStreamSubscriptions(unsigned int count, unsigned int timeoutMs) const;
    // The same for the symbols (not movers lists) whose text is symbolText.
    unsigned int StreamSubscriptionCount(const std::string& symbolText) const;
    // Stream pushes written so far over all connections.
    std::uint64_t PushedStreamUpdateCount() const;

    // ---- streaming
    // Pushes per second on each connection with subscriptions (0: none by rate).
    void SetStreamUpdatesPerSecond(unsigned int perConnection);
    // Has every open connection push `count` updates over its subscriptions
    // now (within a poll slice), beside the rate.
    void PushStreamUpdates(unsigned int count);

    // ---- faults
    void DropConnections();                   // close every open connection now
    void SetSilent(bool silent);              // read everything, answer and push nothing
    void SetHoldResponses(bool hold);         // keep answers back until released (false sends them)
    void SetResponseDelayMs(unsigned int ms); // delay every answer
    void SetEncryptResponses(bool encrypt);   // send answers as encrypted frames (session key)
    void SetStopReading(bool stop);           // read nothing more, keep sending (a client's writes back up)
    void SetServerTimeIntervalMs(unsigned int ms);
    // Writes raw bytes / a frame to every open connection (malformed input).
    void SendRawToAll(const std::vector<unsigned char>& bytes);
    void SendFrameToAll(std::uint16_t packetId, const std::vector<unsigned char>& payload, bool encrypted);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim

#endif
