/*
 * Runs the simulated service: Impl binds a listener, and an acceptor thread polls it, wraps each
 * accepted socket in a SimConnection registered under m_connectionsMutex, and reaps finished ones
 * on every slice. Impl is also each connection's ConnectionHost, so received packets, logins,
 * subscription changes and connection ends come back here. Logins are serialised under the
 * registry lock so that an older login of the same user id is ended. Counters and recorded packets
 * sit under m_statsMutex with a condition variable that Notify wakes for the WaitFor helpers.
 * SimService forwards to Impl and turns its fault setters into stores on the shared atomics the
 * connections read.
 */
#include "SimService.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MarketData.h"
#include "SimConnection.h"

namespace sim {

namespace {

// Longest poll wait of the acceptor, and its pause after running out of descriptors.
const std::chrono::milliseconds kAcceptSlice(50);
const unsigned int kLoopbackHostParts = 254;  // x and y of 127.1.x.y run 1..254

// Tries each address getaddrinfo yields until one both binds and listens, and returns that
// non-blocking descriptor, or -1 when resolution fails or no address works.
int OpenListener(const std::string& address, unsigned short port) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int listener = -1;
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));  // a restarted test re-binds at once
        // Another socket may hold the same address without listening yet: only
        // a successful listen() makes the address ours.
        if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, SOMAXCONN) == 0) {
            listener = s;
        } else {
            ::close(s);
        }
    }
    ::freeaddrinfo(found);
    return listener;
}

std::string LoopbackCandidate(unsigned int index) {
    return "127.1." + std::to_string(index / kLoopbackHostParts + 1) + "." +
           std::to_string(index % kLoopbackHostParts + 1);
}

}  // namespace

class SimService::Impl final : public ConnectionHost {
public:
    // The two configured values are copied into atomics so the fault setters can change them while
    // connections run.
    explicit Impl(const SimConfig& config) : m_config(config) {
        m_faults.serverTimeIntervalMs.store(config.serverTimeIntervalMs);
        m_faults.streamUpdatesPerSecond.store(config.streamUpdatesPerSecond);
    }
    ~Impl() { Stop(); }

    bool Start(const std::string& address);
    void Stop();
    std::string Address() const;

    const SimConfig& Config() const override { return m_config; }
    const SimFaults& Faults() const override { return m_faults; }
    SimFaults& MutableFaults() { return m_faults; }
    void OnPacketReceived(const ReceivedPacket& packet) override;
    void OnLoginSucceeded(SimConnection& connection, const std::string& userId) override;
    std::vector<OutgoingPacket> Answer(std::uint16_t packetId, const unsigned char* payload,
                                       std::size_t length) override {
        return m_market.Answer(packetId, payload, length);
    }
    void OnConnectionEnded() override {
        // Nothing changes; the notify only wakes waiters so that predicates reading connection
        // state, such as the stream subscription count, are checked again.
        Notify([] {});
    }
    const MarketModel& Model() const override { return m_market.Model(); }
    void OnStreamSubscriptionsChanged() override {
        Notify([] {});
    }

    // Observation.
    unsigned int ConnectionCount() const;
    unsigned int ActiveConnectionCount() const;
    unsigned int SuccessfulLoginCount() const;
    std::vector<ReceivedPacket> ReceivedPackets() const;
    template <typename Predicate>
    bool WaitUntil(unsigned int timeoutMs, Predicate predicate) const {
        std::unique_lock<std::mutex> lock(m_statsMutex);
        return m_statsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
    }
    // For WaitUntil predicates, which run with m_statsMutex held.
    unsigned int ConnectionCountLocked() const { return m_nConnections; }
    unsigned int LoginCountLocked() const { return m_nLogins; }
    unsigned int PacketCountLocked(std::uint16_t packetId) const;

    // Faults.
    std::vector<std::shared_ptr<SimConnection>> OpenConnections() const;
    void DropConnections();

private:
    template <typename Change>
    void Notify(Change change) {
        {
            std::lock_guard<std::mutex> lock(m_statsMutex);
            change();
        }
        m_statsChanged.notify_all();
    }
    void AcceptLoop();
    void AcceptPending();
    void ReapFinished();
    std::vector<std::shared_ptr<SimConnection>> TakeConnections(bool finishedOnly);

    const SimConfig m_config;
    const ConnectionTimings m_timings;
    SimFaults m_faults;
    const MarketData m_market;

    std::mutex m_lifecycleMutex;  // serialises Start and Stop
    int m_listener = -1;
    std::thread m_acceptor;
    std::atomic<bool> m_bStopping{false};
    mutable std::mutex m_addressMutex;
    std::string m_address;

    mutable std::mutex m_connectionsMutex;  // guards m_connections and every login state change
    std::vector<std::shared_ptr<SimConnection>> m_connections;

    mutable std::mutex m_statsMutex;  // guards the four below
    mutable std::condition_variable m_statsChanged;
    unsigned int m_nConnections = 0;
    unsigned int m_nLogins = 0;
    std::vector<ReceivedPacket> m_received;
    std::map<std::uint16_t, unsigned int> m_receivedById;
};

// ---------------------------------------------------------------- life cycle

bool SimService::Impl::Start(const std::string& address) {
    std::lock_guard<std::mutex> life(m_lifecycleMutex);
    // A second Start while the acceptor runs fails without touching the existing listener.
    if (m_acceptor.joinable()) return false;
    m_listener = OpenListener(address, m_config.port);
    if (m_listener < 0) return false;
    {
        std::lock_guard<std::mutex> lock(m_addressMutex);
        m_address = address;
    }
    // Cleared so that a service stopped and started again accepts once more.
    m_bStopping.store(false);
    m_acceptor = std::thread(&Impl::AcceptLoop, this);
    return true;
}

void SimService::Impl::Stop() {
    std::lock_guard<std::mutex> life(m_lifecycleMutex);
    // Does nothing when not started, so the destructors' Stop after an explicit Stop is harmless.
    if (!m_acceptor.joinable()) return;
    m_bStopping.store(true);
    // The acceptor is joined before the listener is closed, so it never polls or accepts on a
    // closed descriptor.
    m_acceptor.join();
    ::close(m_listener);
    m_listener = -1;
    // Only the acceptor adds connections, and it has ended: this takes them all.
    TakeConnections(false);
}

std::string SimService::Impl::Address() const {
    std::lock_guard<std::mutex> lock(m_addressMutex);
    return m_address;
}

void SimService::Impl::AcceptLoop() {
    while (!m_bStopping.load()) {
        pollfd poller = {m_listener, POLLIN, 0};
        // Because poll waits at most one slice, the loop checks m_bStopping and reaps finished
        // connections about every 50 ms even when no client connects.
        if (::poll(&poller, 1, static_cast<int>(kAcceptSlice.count())) > 0) AcceptPending();
        ReapFinished();
    }
}

void SimService::Impl::AcceptPending() {
    // Accepts until accept4 fails; on the non-blocking listener that includes the case where no
    // connection is left pending.
    for (;;) {
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            // Out of descriptors the pending connection stays pending and
            // poll reports it at once: pause instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(kAcceptSlice);
            return;
        }
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::shared_ptr<SimConnection> connection;
        try {
            connection = std::make_shared<SimConnection>(socket, *this, m_timings);
        } catch (const std::exception&) {
            ::close(socket);  // no memory for this client: turn it away
            continue;
        }
        try {
            // Started under the lock: whoever takes it out of the registry
            // may join it at once. Registered only once its thread runs.
            std::lock_guard<std::mutex> lock(m_connectionsMutex);
            connection->Start();
            m_connections.push_back(connection);
        } catch (const std::exception&) {
            continue;  // no thread for this client; it closes its socket when dropped, outside the lock
        }
        // Counted only after registration, so ConnectionCount counts accepted connections whose
        // thread started.
        Notify([this] { ++m_nConnections; });
    }
}

// Removes connections from the registry and joins their threads outside the
// lock: a connection's thread may need the lock to finish its last packet.
std::vector<std::shared_ptr<SimConnection>> SimService::Impl::TakeConnections(bool finishedOnly) {
    std::vector<std::shared_ptr<SimConnection>> taken;
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        // stable_partition keeps in front the connections for which the lambda is true: with
        // finishedOnly false nothing is kept and all are taken; with true only finished ones are
        // taken, and the kept ones keep their order.
        auto keep = std::stable_partition(
            m_connections.begin(), m_connections.end(),
            [finishedOnly](const std::shared_ptr<SimConnection>& c) { return finishedOnly && !c->Finished(); });
        taken.assign(keep, m_connections.end());
        m_connections.erase(keep, m_connections.end());
    }
    for (const auto& connection : taken) {
        // Close comes before Join because the reading thread ends only after Close shuts the
        // socket down, within a poll slice; a finished connection's thread has already ended.
        connection->Close();
        connection->Join();
    }
    // The returned pointers keep the connections alive until the caller drops them; since the
    // destructor closes the socket, it closes when the last shared_ptr, possibly one held through
    // OpenConnections, goes.
    return taken;
}

void SimService::Impl::ReapFinished() { TakeConnections(true); }

void SimService::Impl::DropConnections() { TakeConnections(false); }

// Copies shared pointers so callers can use the connections outside the lock, even after they
// leave the registry.
std::vector<std::shared_ptr<SimConnection>> SimService::Impl::OpenConnections() const {
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    std::vector<std::shared_ptr<SimConnection>> open;
    for (const auto& connection : m_connections) {
        if (!connection->Finished()) open.push_back(connection);
    }
    return open;
}

// ---------------------------------------------------------------- connection events

void SimService::Impl::OnPacketReceived(const ReceivedPacket& packet) {
    // The per-id count is kept whether or not packets are recorded, so WaitForPackets works with
    // recordPackets off.
    Notify([this, &packet] {
        ++m_receivedById[packet.packetId];
        if (m_config.recordPackets) m_received.push_back(packet);
    });
}

void SimService::Impl::OnLoginSucceeded(SimConnection& connection, const std::string& userId) {
    std::vector<std::shared_ptr<SimConnection>> older;
    {
        // One login at a time, so two simultaneous logins of one user id
        // leave exactly the later one standing.
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        // Closed while its login was being read: its client may already have
        // logged in again on a newer connection, which this one must not end.
        if (connection.IsClosing()) return;
        for (const auto& other : m_connections) {
            // LogOutIfUser tests and logs out in one step under the registry lock, so no login of
            // the same user id can slip in between.
            if (other.get() != &connection && other->LogOutIfUser(userId)) older.push_back(other);
        }
        connection.SetLoggedIn(userId);
    }
    Notify([this] { ++m_nLogins; });
    // The notices go out after the registry lock is released, so writing to an older client, which
    // may wait up to the write timeout, holds up no accepts, reaps or other logins.
    for (const auto& other : older) other->EndForDuplicateLogin();
}

// ---------------------------------------------------------------- observation

unsigned int SimService::Impl::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_nConnections;
}

unsigned int SimService::Impl::ActiveConnectionCount() const {
    // Counts connections still registered and not yet finished.
    const auto open = OpenConnections();
    return static_cast<unsigned int>(open.size());
}

unsigned int SimService::Impl::SuccessfulLoginCount() const {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_nLogins;
}

std::vector<ReceivedPacket> SimService::Impl::ReceivedPackets() const {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_received;
}

// The caller must hold m_statsMutex; an id never received gives 0 and, through find, adds no entry
// to the map.
unsigned int SimService::Impl::PacketCountLocked(std::uint16_t packetId) const {
    const auto found = m_receivedById.find(packetId);
    return found == m_receivedById.end() ? 0 : found->second;
}

// ---------------------------------------------------------------- SimService

SimService::SimService(const SimConfig& config) : m_impl(new Impl(config)) {}

// Stops here as well as in Impl's destructor; the second Stop finds no acceptor and returns at
// once.
SimService::~SimService() { m_impl->Stop(); }

bool SimService::Start() { return m_impl->Start(m_impl->Config().address); }

void SimService::Stop() { m_impl->Stop(); }

bool SimService::StartOnFreeLoopback() {
    static std::atomic<unsigned int> s_nAttempt{0};
    const unsigned int candidates = kLoopbackHostParts * kLoopbackHostParts;
    // Spread the starting points of parallel test processes and of several
    // services in one process, so they rarely try the same address twice.
    const unsigned int first =
        (static_cast<unsigned int>(::getpid()) * 7919u + s_nAttempt.fetch_add(1) * 104729u) % candidates;
    // Each candidate is tried once, wrapping round past the last; if the service is already
    // running, every Start returns false and so does this.
    for (unsigned int i = 0; i < candidates; ++i) {
        if (m_impl->Start(LoopbackCandidate((first + i) % candidates))) return true;
    }
    return false;
}

std::string SimService::Address() const { return m_impl->Address(); }

unsigned int SimService::ConnectionCount() const { return m_impl->ConnectionCount(); }

unsigned int SimService::ActiveConnectionCount() const { return m_impl->ActiveConnectionCount(); }

unsigned int SimService::SuccessfulLoginCount() const { return m_impl->SuccessfulLoginCount(); }

std::vector<ReceivedPacket> SimService::ReceivedPackets() const { return m_impl->ReceivedPackets(); }

bool SimService::WaitForConnections(unsigned int count, unsigned int timeoutMs) const {
    return m_impl->WaitUntil(timeoutMs, [this, count] { return m_impl->ConnectionCountLocked() >= count; });
}

bool SimService::WaitForLogins(unsigned int count, unsigned int timeoutMs) const {
    return m_impl->WaitUntil(timeoutMs, [this, count] { return m_impl->LoginCountLocked() >= count; });
}

bool SimService::WaitForPackets(std::uint16_t packetId, unsigned int count, unsigned int timeoutMs) const {
    return m_impl->WaitUntil(timeoutMs,
                             [this, packetId, count] { return m_impl->PacketCountLocked(packetId) >= count; });
}

unsigned int SimService::StreamSubscriptionCount() const {
    unsigned int count = 0;
    // Sums over a snapshot of open connections read one at a time, so the total is not taken at a
    // single instant.
    for (const auto& connection : m_impl->OpenConnections()) count += connection->StreamSubscriptionCount();
    return count;
}

unsigned int SimService::StreamSubscriptionCount(const std::string& symbolText) const {
    unsigned int count = 0;
    for (const auto& connection : m_impl->OpenConnections()) count += connection->StreamSubscriptionCountOf(symbolText);
    return count;
}

bool SimService::WaitForStreamSubscriptions(unsigned int count, unsigned int timeoutMs) const {
    // Checked again on every Notify, including subscription changes and connection ends; it tests
    // equality, so it also waits for the count to fall, and it takes m_connectionsMutex inside
    // m_statsMutex.
    return m_impl->WaitUntil(timeoutMs, [this, count] { return StreamSubscriptionCount() == count; });
}

std::uint64_t SimService::PushedStreamUpdateCount() const {
    std::uint64_t count = 0;
    for (const auto& connection : m_impl->OpenConnections()) count += connection->PushedCount();
    return count;
}

void SimService::SetStreamUpdatesPerSecond(unsigned int perConnection) {
    // Connections read the rate through Faults(), so running connections take up the new rate.
    m_impl->MutableFaults().streamUpdatesPerSecond.store(perConnection);
}

void SimService::PushStreamUpdates(unsigned int count) {
    // Only connections open now are asked; a connection accepted later gets none of these pushes.
    for (const auto& connection : m_impl->OpenConnections()) connection->RequestPushes(count);
}

void SimService::DropConnections() { m_impl->DropConnections(); }

void SimService::SetSilent(bool silent) { m_impl->MutableFaults().silent.store(silent); }

void SimService::SetHoldResponses(bool hold) {
    m_impl->MutableFaults().holdResponses.store(hold);
    // Switching hold on only sets the flag; switching it off also writes each open connection's
    // queued answers that are due.
    if (hold) return;
    for (const auto& connection : m_impl->OpenConnections()) connection->FlushAnswers();
}

void SimService::SetResponseDelayMs(unsigned int ms) { m_impl->MutableFaults().responseDelayMs.store(ms); }

void SimService::SetEncryptResponses(bool encrypt) { m_impl->MutableFaults().encryptResponses.store(encrypt); }

void SimService::SetStopReading(bool stop) { m_impl->MutableFaults().stopReading.store(stop); }

void SimService::SetServerTimeIntervalMs(unsigned int ms) { m_impl->MutableFaults().serverTimeIntervalMs.store(ms); }

void SimService::SendRawToAll(const std::vector<unsigned char>& bytes) {
    // SendRaw goes past the silent and hold switches, so these bytes go out even while answers are
    // held or suppressed.
    for (const auto& connection : m_impl->OpenConnections()) connection->SendRaw(bytes);
}

void SimService::SendFrameToAll(std::uint16_t packetId, const std::vector<unsigned char>& payload, bool encrypted) {
    for (const auto& connection : m_impl->OpenConnections()) connection->SendFrame(packetId, payload, encrypted);
}

}  // namespace sim
