// One client connection of the simulated service: its socket, its reading
// thread, its session key and login state, and its queue of answers. All
// per-connection state lives here, so later per-connection features (such as
// stream subscriptions) have one place to go.
#ifndef QUORVEX_SIM_CONNECTION_H
#define QUORVEX_SIM_CONNECTION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionStreams.h"
#include "MarketData.h"
#include "SimService.h"
#include "SimWire.h"

namespace sim {

// Fault switches, shared by the service and all its connections.
struct SimFaults {
    std::atomic<bool> silent{false};
    std::atomic<bool> holdResponses{false};
    std::atomic<bool> encryptResponses{false};
    // Reads nothing more from any connection (the client's writes back up)
    // while pushes and answers already due still go out.
    std::atomic<bool> stopReading{false};
    std::atomic<unsigned int> responseDelayMs{0};
    std::atomic<unsigned int> serverTimeIntervalMs{0};
    // Trade, quote and movers list pushes per second on each connection
    // with subscriptions; 0: only those asked for by RequestPushes.
    std::atomic<unsigned int> streamUpdatesPerSecond{0};
};

class SimConnection;

// What a connection needs from its service. Called on the connection's own
// thread with no lock of the connection held.
class ConnectionHost {
public:
    virtual const SimConfig& Config() const = 0;
    virtual const SimFaults& Faults() const = 0;
    virtual void OnPacketReceived(const ReceivedPacket& packet) = 0;
    // Marks the connection logged in as `userId` (through SetLoggedIn) and
    // ends every older login of the same user id.
    virtual void OnLoginSucceeded(SimConnection& connection, const std::string& userId) = 0;
    virtual std::vector<OutgoingPacket> Answer(std::uint16_t packetId, const unsigned char* payload,
                                               std::size_t length) = 0;
    virtual void OnConnectionEnded() = 0;
    // The walk the stream pushes follow.
    virtual const MarketModel& Model() const = 0;
    // A connection's stream subscriptions changed (for waiting tests).
    virtual void OnStreamSubscriptionsChanged() {}

protected:
    ~ConnectionHost() = default;
};

struct ConnectionTimings {
    std::chrono::milliseconds pollSlice{50};             // longest wait between looks at the switches
    std::chrono::milliseconds writeTimeout{5000};        // a client that takes nothing this long is dropped
    std::chrono::milliseconds duplicateCloseDelay{100};  // notice first, then the close
};

class SimConnection {
public:
    // Takes ownership of a connected socket; it is closed by the destructor
    // only, so no other thread can ever reach a reused descriptor.
    SimConnection(int socket, ConnectionHost& host, const ConnectionTimings& timings);
    ~SimConnection();  // Join() must have been called when Start() was
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;

    void Start();
    // Shuts the socket down; the reading thread ends within a poll slice.
    void Close();
    void Join();
    bool Finished() const { return m_bFinished.load(); }
    // Close has been called: the client sees the connection end.
    bool IsClosing() const { return m_bClosing.load(); }

    // Written now, past the silent and hold switches (fault injection).
    void SendRaw(const std::vector<unsigned char>& bytes);
    void SendFrame(std::uint16_t packetId, const std::vector<unsigned char>& payload, bool encrypted);
    // Writes the queued answers that are due (after holding is switched off).
    void FlushAnswers();

    // Login state, kept by the host under its login lock.
    void SetLoggedIn(const std::string& userId);
    // Logs the connection out when it is logged in as `userId`; true then.
    bool LogOutIfUser(const std::string& userId);
    // Sends the duplicate-login notice and closes the connection shortly after.
    void EndForDuplicateLogin();

    // Streaming. Pushes `count` updates over the subscribed symbols and lists
    // beside the rate (at the thread's next wake-up, within a poll slice);
    // they wait while nothing pushable is subscribed.
    void RequestPushes(unsigned int count);
    unsigned int StreamSubscriptionCount() const { return m_nStreamSubscriptions.load(); }
    unsigned int StreamSubscriptionCountOf(const std::string& symbolText) const;
    std::uint64_t PushedCount() const { return m_nPushed.load(); }

private:
    struct QueuedAnswer {
        std::chrono::steady_clock::time_point due;
        std::vector<unsigned char> frame;
    };

    void Run();
    void ServeOnce(FrameReader& reader, std::vector<unsigned char>& buffer);
    bool ReadAvailable(FrameReader& reader, std::vector<unsigned char>& buffer);
    void HandleFrame(const Frame& frame);
    void HandleLogin(const ReceivedPacket& packet);
    void PushServerTimeWhenDue();
    void RecordStreamRequest(const ReceivedPacket& packet);
    void PushStreamsWhenDue();
    bool CanPush() const;
    bool StreamPushDue(std::chrono::steady_clock::time_point& when) const;
    std::chrono::steady_clock::time_point NextWakeUp() const;

    std::vector<unsigned char> CurrentKey() const;
    std::vector<unsigned char> MakeFrame(std::uint16_t packetId, const std::vector<unsigned char>& payload,
                                         bool encrypted) const;
    void QueueAnswer(std::uint16_t packetId, const std::vector<unsigned char>& payload);
    void QueueFrame(const std::vector<unsigned char>& frame);
    bool Write(const std::vector<unsigned char>& bytes);
    bool IsLoggedIn() const;

    const int m_socket;
    ConnectionHost& m_host;
    const ConnectionTimings m_timings;
    std::thread m_thread;
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bFinished{false};

    mutable std::mutex m_stateMutex;  // guards the three below
    std::vector<unsigned char> m_sessionKey;
    bool m_bLoggedIn = false;
    std::string m_userId;

    mutable std::mutex m_answerMutex;  // guards m_answers; taken before m_writeMutex
    std::deque<QueuedAnswer> m_answers;
    std::mutex m_writeMutex;  // one frame whole at a time

    // Reading thread only.
    std::chrono::steady_clock::time_point m_lastTimePush;
    std::atomic<std::int64_t> m_closeAtNs{0};  // steady-clock deadline of a pending close; 0: none

    // Streaming: subscriptions and walks, changed on the reading thread
    // only and read by others under m_streamsMutex; the counters are read
    // by others.
    mutable std::mutex m_streamsMutex;  // taken after m_answerMutex, never before it
    ConnectionStreams m_streams;        // guarded by m_streamsMutex
    std::chrono::steady_clock::time_point m_lastStreamCredit;
    double m_streamCredit = 0.0;  // updates owed by the rate, fractional
    std::atomic<unsigned int> m_nPendingPushes{0};
    std::atomic<unsigned int> m_nStreamSubscriptions{0};
    std::atomic<std::uint64_t> m_nPushed{0};
};

}  // namespace sim

#endif
