// A session's one TCP connection to the service: the receiving thread
// (resolve, connect, read, split, decipher, hand to the pump), the monitor
// that closes a silent link, the frame writer, and the packet readers.
#ifndef QUORVEX_SERVER_CONNECTION_H
#define QUORVEX_SERVER_CONNECTION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/thread/mutex.hpp>
#include "LibraryThread.h"
#include "QuorvexServerAPI.h"

class Session;

class ServerConnection {
public:
    // connectTimeoutMs bounds one connection attempt (a host that swallows
    // packets must not hold RequestStop). writeTimeoutMs bounds one frame's write: a
    // service that stops reading costs the connection, not the writer's
    // thread. reconnectPauseMs is the pause after a failed round, and also
    // after a connection that ended sooner than that after it was made (a
    // service that accepts and closes must not get a storm of connections).
    // The monitor closes a link that has been silent for longer than the
    // session's dead-link time-out, counted from the link's connect or its
    // last packet, whichever is later; it sleeps until that could be so.
    explicit ServerConnection(Session* session, unsigned int connectTimeoutMs = 10000,
                              unsigned int writeTimeoutMs = 10000, unsigned int reconnectPauseMs = 1000);
    virtual ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Stores the host (the port is kept but the service port is always 443)
    // and starts the receiving thread and the monitor. False when already
    // started.
    bool Start(const std::string& host, unsigned int port);
    // Asks both threads to end and returns at once; the receiving thread
    // reports a live connection lost on its way out. Takes no lock that a
    // join is made under.
    void RequestStop();
    // Joins the threads of a stopped run (waits for them to end).
    void JoinThreads();
    // Neither thread of the last run is still running its body.
    bool ThreadsEnded() const;

    // Writes one frame whole; frames from several threads never interleave.
    // False on a closed socket, a missing session key for an encrypted frame
    // or a failed write; never throws.
    bool SendDataPacket(std::uint16_t packetId, const unsigned char* data, std::uint32_t length, bool encrypt);

    // What TrySendDataPacket did with a frame.
    enum TryWrite {
        TryWritten,    // the whole frame went out
        TryWouldWait,  // nothing was written: another writer has the link, a cut frame waits, or the socket is full
        TryCut,        // the socket took part of the frame; the rest goes out first with the next write
        TryFailed,     // not written, as SendDataPacket's false
    };
    // Writes one frame as far as that needs no wait, for threads that must
    // not wait for the link: those that report time-outs and answers. The
    // rest of a cut frame is written by FlushCutFrame or the next
    // SendDataPacket, before anything else.
    TryWrite TrySendDataPacket(std::uint16_t packetId, const unsigned char* data, std::uint32_t length, bool encrypt);
    // Writes the rest of a frame that TrySendDataPacket cut, waiting for the
    // link as SendDataPacket does.
    void FlushCutFrame();

    // Counters, zeroed at each successful connect.
    unsigned long long TotalRecvedBytes() const { return m_nTotalRecvedBytes; }
    unsigned long long TotalRecvedMsgs(QXSessionTotalRecvedMsgType type) const;
    bool IsConnected() const { return m_bSocketOpen; }
    bool IsStarted() const { return m_bRunning; }
    // The current thread is this connection's receiving thread (inside a
    // callback).
    bool IsReceivingThread() const { return t_pReceivingConnection == this; }
    // What a stream delivery on the current thread goes on while: on the
    // receiving thread, its run, set from Start to RequestStop (no update begins
    // once a stop has begun, and a wait for the listeners' lock ends); on
    // any other thread (the application calling the pump itself) a flag
    // that never clears.
    const std::atomic<bool>& DeliveryFlag() const;

    // Packet readers, called by the pump on the receiving thread.
    void OnLoginResp(const unsigned char* data, unsigned int length);
    void OnDuplicateLoginDisconnectUpdate();
    void OnBarHistoryResp(const unsigned char* data, unsigned int length);
    void OnTickHistoryResp(const unsigned char* data, unsigned int length);
    void OnTickHistoryOffsetResp(const unsigned char* data, unsigned int length);
    void OnMarketMoversDbResp(const unsigned char* data, unsigned int length);
    void OnMarketMoversStreamResp(const unsigned char* data, unsigned int length);
    void OnMarketMoversStreamUpdate(const unsigned char* data, unsigned int length);
    void OnQuoteDbResp(const unsigned char* data, unsigned int length);
    void OnQuoteStreamResp(const unsigned char* data, unsigned int length);
    void OnStreamQuoteUpdate(const unsigned char* data, unsigned int length);
    void OnStreamTradeUpdate(const unsigned char* data, unsigned int length);
    void OnStreamRefreshUpdate(const unsigned char* data, unsigned int length);
    void OnMarketHolidaysResp(const unsigned char* data, unsigned int length);
    void OnServerTimeUpdate(const unsigned char* data, unsigned int length);
    void OnSectorListResp(const unsigned char* data, unsigned int length);
    void OnConstituentListResp(const unsigned char* data, unsigned int length);

    // Ends the current connection from any thread: the receiving thread sees
    // its read fail, takes the loss path and reconnects.
    void CloseSocket();

private:
    struct Endpoint {
        int family;
        sockaddr_storage address;
        socklen_t length;
    };
    typedef std::vector<Endpoint> Endpoints;

    void Receiver();
    void ConnectionMonitor();
    // Closes the link when it has been silent since before sinceMs; checked
    // under the socket lock, so a link made meanwhile is judged by itself.
    bool CloseIfSilentSince(long long sinceMs);
    // Under the socket lock: shuts an open socket down for the receiving
    // thread to close; false when none is open.
    bool ShutDownOpenSocket();
    void OnConnect();
    void OnDisconnect();
    void ProcessIncomingPacket(std::uint16_t packetId, const unsigned char* data, std::uint32_t length);
    void HandleFrame(std::uint16_t packetId, unsigned char flags, const unsigned char* payload, std::uint32_t length);

    bool Resolve(Endpoints& endpoints);
    bool ConnectRound(const Endpoints& endpoints);
    bool ConnectOne(const Endpoint& endpoint);
    // Waits until the socket is readable; false when the wait should be
    // given up (stopping, or a close was requested).
    bool WaitReadable();
    void ReadOnce(unsigned char* chunk, std::size_t size, class FrameSplitter& splitter);
    // The loss path of the receiving thread: close, then report status 1
    // (or 2 after a duplicate-login notice, which reports itself).
    void LoseConnection();
    void DropQueuedStreamUpdates();
    void CloseSocketNow();
    // Sleeps up to ms; returns early, false, once RequestStop has been called.
    bool SleepWhileRunning(unsigned int ms);
    // Writes all of frame before the deadline; false otherwise.
    bool WriteWhole(int fd, const std::vector<unsigned char>& frame);
    // Writes from `sent` on as much of frame as the socket takes without
    // waiting, and advances `sent`; false on a write error.
    static bool SendWhatFits(int fd, const std::vector<unsigned char>& frame, std::size_t& sent);
    // Header and payload (enciphered when asked) of one frame; false when it
    // cannot be built (no session key for an encrypted frame).
    bool BuildFrame(std::uint16_t packetId, const unsigned char* data, std::uint32_t length, bool encrypt,
                    std::vector<unsigned char>& frame) const;
    // Under m_mutexWrite: the open socket for a write, or -1.
    int WritableSocket();
    // Under m_mutexWrite: writes the rest of a cut frame; false when the
    // write failed, and the connection is then ended.
    bool FinishCutFrame(int fd);

    // Set on the receiving thread to its connection, for its whole life.
    static thread_local const ServerConnection* t_pReceivingConnection;

    Session* m_pSession;
    std::string m_strHost;  // written by Start before the threads run
    unsigned int m_nPort;   // kept; the service port is always 443
    const unsigned int m_nConnectTimeoutMs;
    const unsigned int m_nWriteTimeoutMs;
    const unsigned int m_nReconnectPauseMs;
    std::atomic<bool> m_bRunning;
    std::atomic<bool> m_bAllowReconnect;
    std::atomic<unsigned long long> m_nTotalRecvedBytes;
    std::atomic<unsigned long long> m_nTotalRecvedQuoteMsgs;
    std::atomic<unsigned long long> m_nTotalRecvedTradeMsgs;
    std::atomic<unsigned long long> m_nTotalRecvedRefreshMsgs;
    // Steady clock: the current link's connect or its last packet handed to
    // the pump, whichever is later. Set at connect before the link counts as
    // open.
    std::atomic<long long> m_nSilentSinceMs;
    LibraryThread m_threadReceiver;
    LibraryThread m_threadConnectionMonitor;

    // Serialises Start and JoinThreads, with their thread-object writes; of
    // two concurrent starts one wins. Never taken by RequestStop.
    std::mutex m_mutexLifeCycle;
    std::mutex m_mutexStop;
    std::condition_variable m_condStop;  // signalled when m_bRunning clears

    // The socket is opened and closed by the receiving thread only. Other
    // threads end a connection by shutting the descriptor down under
    // m_mutexSocket; writers hold m_mutexWrite for a whole frame, and the
    // receiving thread takes both before it closes, so a writer never sees
    // the descriptor closed or reused under it.
    int m_nSocket;  // -1 when closed; written under m_mutexWrite and m_mutexSocket
    boost::mutex m_mutexSocket;
    boost::mutex m_mutexWrite;
    // What a socket that filled up did not take of a frame; the stream is
    // whole again only once it is written. Dropped with the connection.
    std::vector<unsigned char> m_vecCutFrame;  // guarded by m_mutexWrite
    std::atomic<bool> m_bSocketOpen;
    std::atomic<bool> m_bCloseRequested;
    // Set by the duplicate-login notice, which reports the loss itself.
    std::atomic<bool> m_bLossReported;
};

#endif
