// Test harness for requestor-level tests: a session connected to its own
// simulated service, a status board fed by the session-status callback and
// a requestor that records every handler call. Every wait is bounded.
#ifndef QUORVEX_TESTS_SESSION_HARNESS_H
#define QUORVEX_TESTS_SESSION_HARNESS_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"
#include "SimService.h"
#include "watchdog.h"

namespace harness {

// The latest status reported for each session, and how often 3 was seen.
class StatusBoard {
public:
    static StatusBoard& Instance() {
        static StatusBoard* board = new StatusBoard;  // outlives late library threads
        return *board;
    }
    static void Callback(unsigned long long session, QXSessionStatusType status) {
        Instance().Report(session, status);
    }
    void Report(unsigned long long session, QXSessionStatusType status) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_latest[session] = status;
            if (status == SessionStatusConnected) ++m_connects[session];
        }
        m_cond.notify_all();
    }
    bool WaitForConnects(unsigned long long session, unsigned int count, unsigned int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_connects[session] >= count; });
    }
    void Forget(unsigned long long session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latest.erase(session);
        m_connects.erase(session);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<unsigned long long, QXSessionStatusType> m_latest;
    std::map<unsigned long long, unsigned int> m_connects;
};

// A simulated service on its own loopback address and a started session
// connected to it (not logged in unless the test logs in).
class ConnectedSession {
public:
    ConnectedSession() : m_sim(new sim::SimService(sim::SimConfig())), m_session(0) {}
    ~ConnectedSession() { Stop(); }

    bool Start() {
        if (!m_sim->StartOnFreeLoopback()) return false;
        m_session = QXCreateSession();
        if (m_session == 0) return false;
        const std::string address = m_sim->Address();
        if (!QXInitSession(m_session, address.c_str(), address.c_str(), 443, &StatusBoard::Callback, false))
            return false;
        return StatusBoard::Instance().WaitForConnects(m_session, 1) && m_sim->WaitForConnections(1, kWaitMs);
    }
    // Stops the connection; the session object stays until Destroy, so
    // requestors over it can still close their requests.
    void Stop() {
        if (m_session != 0) QXShutdownSession(m_session);
        m_sim->Stop();
    }
    void Destroy() {
        Stop();
        if (m_session == 0) return;
        QXDestroySession(m_session);
        StatusBoard::Instance().Forget(m_session);
        m_session = 0;
    }

    unsigned long long Handle() const { return m_session; }
    sim::SimService& Sim() { return *m_sim; }

private:
    std::unique_ptr<sim::SimService> m_sim;
    unsigned long long m_session;
};

// One handler call as a requestor saw it.
struct HandlerCall {
    std::string handler;
    unsigned long long request;
    unsigned int type;   // response type, where the handler has one
    unsigned int count;  // item count or record size, where the handler has one
    std::string firstText;  // sector list: the first record's primary name
};

class RecordingRequestor : public QuorvexServerRequestor {
public:
    explicit RecordingRequestor(unsigned long long session) : QuorvexServerRequestor(session) {}

    std::vector<HandlerCall> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<HandlerCall> CallsFor(unsigned long long request) {
        std::vector<HandlerCall> result;
        for (const HandlerCall& call : Calls())
            if (call.request == request) result.push_back(call);
        return result;
    }
    bool WaitForCall(const std::string& handler, unsigned long long request, unsigned int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const HandlerCall& call : m_calls)
                if (call.handler == handler && call.request == request) return true;
            return false;
        });
    }

    void OnQXBarHistoryDbResponse(unsigned long long request, QXBarHistoryResponseType type,
                                  _QXBARHISTORY_RESPONSE*) override {
        Record({"bar", request, type, 0, ""});
    }
    void OnQXLoginResponse(unsigned long long request, _QXLOGIN_RESPONSE* response) override {
        Record({"login", request, response ? response->loginResponse : 0, 0, ""});
    }
    void OnQxMarketHolidaysResponse(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM*,
                                    unsigned int count) override {
        Record({"holidays", request, 0, count, ""});
    }
    void OnQXMarketMoversDbResponse(unsigned long long request, QXMarketMoversDbResponseType type,
                                    _QXMARKET_MOVERSDB_RESPONSE*) override {
        Record({"moversdb", request, type, 0, ""});
    }
    void OnQXMarketMoversStreamResponse(unsigned long long request, QXStreamResponseType type,
                                        _QXMARKET_MOVERS_STREAM_RESPONSE*) override {
        Record({"moversstream", request, type, 0, ""});
    }
    void OnQXQuoteDbResponse(unsigned long long request, QXQuoteDbResponseType type, _QXQUOTEDB_RESPONSE*,
                             unsigned int count) override {
        Record({"quotedb", request, type, count, ""});
    }
    void OnQXQuoteStreamResponse(unsigned long long request, QXStreamResponseType type, _QXQUOTESTREAM_RESPONSE*,
                                 unsigned int size) override {
        Record({"quotestream", request, type, size, ""});
    }
    void OnQXRequestTimeout(unsigned long long request) override { Record({"timeout", request, 0, 0, ""}); }
    void OnQXTickHistoryDbResponse(unsigned long long request, QXTickHistoryResponseType type,
                                   _QXTICKHISTORY_RESPONSE*) override {
        Record({"tick", request, type, 0, ""});
    }
    void OnQXSectorListResponse(unsigned long long request, _QXSECTORLIST_RECORD* records,
                                unsigned int count) override {
        std::string first;
        if (records != nullptr && count > 0) {
            _QXSECTORLIST_RECORD record = records[0];
            for (unsigned short unit : record.primaryName) {
                if (unit == 0) break;
                first += static_cast<char>(unit);
            }
        }
        Record({"sectors", request, 0, count, first});
    }
    void OnQXConstituentListResponse(unsigned long long request, _QXSYMBOL*, unsigned int count) override {
        Record({"constituents", request, 0, count, ""});
    }

protected:
    // Notifies under the lock: a waiter may destroy this object as soon as
    // it sees the call, so nothing here touches a member after the unlock.
    void Record(const HandlerCall& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<HandlerCall> m_calls;
};

inline std::vector<unsigned short> Wide(const char* text) {
    std::vector<unsigned short> wide;
    for (const char* p = text; *p != 0; ++p) wide.push_back(static_cast<unsigned char>(*p));
    wide.push_back(0);
    return wide;
}

}  // namespace harness

#endif
