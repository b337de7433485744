// Reports while a frame write cannot finish: the service stops reading, a
// frame fills the socket buffers and its writer waits for the write limit.
// Time-outs and answers that give a place back, with a queued request behind
// it, must still be reported on time: a reporting thread writes the queued
// request only if the link takes it at once, and otherwise hands it to the
// queued sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"
#include "SimService.h"
#include "WireFormat.h"
#include "core_test_support.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

namespace qp = QuorvexProtocol;
typedef std::chrono::steady_clock Clock;
using coretest::Bytes;
using coretest::WaitUntil;

const std::uint16_t kIgnoredPacketId = 30;
// Reported within this much after the latest moment the time-out can fall
// due: generous for a loaded machine, and far below the write limit (10 s),
// which is how late a report comes when a reporting thread writes.
const long long kLateMarginMs = 1000;
const unsigned int kWaitMs = 5000;
// Time for a stalled write to fill the socket buffers, with room for a slow
// machine.
const unsigned int kSettleMs = 1000;

// What the callbacks saw, by request handle.
class Reports {
public:
    static Reports& Instance() {
        static Reports* reports = new Reports;  // outlives late library threads
        return *reports;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sentAt.clear();
        m_timeouts.clear();
        m_answers.clear();
        m_lost = 0;
    }
    void Sending(unsigned long long request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sentAt[request] = Clock::now();
    }
    Clock::time_point SentAt(unsigned long long request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sentAt[request];
    }
    std::vector<Clock::time_point> TimeoutsOf(unsigned long long request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timeouts[request];
    }
    std::vector<Clock::time_point> AnswersOf(unsigned long long request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers[request];
    }
    unsigned int Lost() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lost;
    }

    static void OnTimeout(unsigned long long request) { Instance().Add(Instance().m_timeouts, request); }
    static void OnHolidays(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM*, unsigned int) {
        Instance().Add(Instance().m_answers, request);
    }
    static void OnSectors(unsigned long long request, _QXSECTORLIST_RECORD*, unsigned int) {
        Instance().Add(Instance().m_answers, request);
    }
    static void OnBars(unsigned long long request, QXBarHistoryResponseType, _QXBARHISTORY_RESPONSE*) {
        Instance().Add(Instance().m_answers, request);
    }
    static void OnTicks(unsigned long long request, QXTickHistoryResponseType, _QXTICKHISTORY_RESPONSE*) {
        Instance().Add(Instance().m_answers, request);
    }
    static void OnStatus(unsigned long long session, QXSessionStatusType status) {
        if (status == SessionStatusDisconnected) {
            std::lock_guard<std::mutex> lock(Instance().m_mutex);
            ++Instance().m_lost;
        }
        if (status != SessionStatusConnected) return;
        static const std::vector<unsigned short> demo = harness::Wide("demo");
        const unsigned long long login = QXCreateLoginRequest(session, demo.data(), demo.data(), nullptr);
        QXSendRequest(session, login, 0, nullptr);
    }

private:
    typedef std::map<unsigned long long, std::vector<Clock::time_point>> Seen;
    void Add(Seen& seen, unsigned long long request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        seen[request].push_back(Clock::now());
    }

    std::mutex m_mutex;
    std::map<unsigned long long, Clock::time_point> m_sentAt;
    Seen m_timeouts;
    Seen m_answers;
    unsigned int m_lost = 0;
};

// The latest moment a time-out sent at `sent` can fall due: its stamp is
// the wall-clock second of the send, and it fires once ceil(ms / 1000)
// seconds have turned.
Clock::time_point DueBy(Clock::time_point sent, unsigned int timeoutMs) {
    return sent + std::chrono::seconds((timeoutMs + 999) / 1000) + std::chrono::milliseconds(20);
}

long long MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class StalledWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        Reports::Instance().Clear();
        sim::SimConfig config;
        config.serverTimeIntervalMs = 0;  // nothing but answers comes back
        service.reset(new sim::SimService(config));
        ASSERT_TRUE(service->StartOnFreeLoopback());
        // The product's own periods and limits: the queued sender looks every
        // 250 ms, a write waits at most 10 s.
        session.reset(new Session(30000));
        ASSERT_TRUE(QXInitSession(session->Handle(), service->Address().c_str(), "", 443, &Reports::OnStatus, false));
        ASSERT_TRUE(service->WaitForLogins(1, kWaitMs));
    }
    void TearDown() override {
        // Stopping the connection ends every write that waits.
        if (session) session->DestroySession();
        for (std::thread& sender : senders) sender.join();
        if (blocker.valid()) blocker.wait();
        session.reset();
        service->Stop();
        QXShutdownAPI();
    }

    Requests& Table() { return *session->m_pRequests; }
    unsigned long long Handle() const { return session->Handle(); }

    bool IsQueued(unsigned long long id) {
        Request request;
        return Table().GetRequest(id, request) && request.m_bQueued;
    }

    // Sends on a thread of its own: an application's send may wait for the
    // link, and the test goes on meanwhile.
    void SendAside(unsigned long long id, unsigned int timeoutMs) {
        senders.emplace_back([this, id, timeoutMs] {
            Reports::Instance().Sending(id);
            QXSendRequest(Handle(), id, timeoutMs, &Reports::OnTimeout);
        });
    }

    // A frame far larger than both socket buffers, written while the service
    // reads nothing: its writer keeps the link for the write limit. Given a
    // moment to fill the buffers before the test goes on.
    void StallTheLink() {
        service->SetStopReading(true);
        Session* s = session.get();
        std::shared_ptr<const Bytes> big = std::make_shared<const Bytes>(64 * 1024 * 1024, 0x5A);
        blocker = std::async(std::launch::async, [s, big] {
            return s->m_pServerConnection->SendDataPacket(kIgnoredPacketId, big->data(),
                                                          static_cast<std::uint32_t>(big->size()), false);
        });
        ASSERT_EQ(blocker.wait_for(std::chrono::milliseconds(kSettleMs)), std::future_status::timeout)
            << "the link took the whole frame";
    }

    bool LinkStillStalled() { return blocker.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }

    std::unique_ptr<sim::SimService> service;
    std::unique_ptr<Session> session;
    std::future<bool> blocker;
    std::vector<std::thread> senders;
};

// Which reporting thread gives a place back while a request of its packet
// id waits for one.
enum Reporter { TimeoutWatcher, ReceivingThread };

class StalledWriteReportTest : public StalledWriteTest, public ::testing::WithParamInterface<Reporter> {};

// Three requests of one packet id in flight and a fourth queued behind
// them. With the link stalled, the first three give their places back:
// sector lists by their time-outs (on the time-out watcher), holiday lists
// by their answers, held by the service until then (on the receiving
// thread). The fourth is admitted and its write waits; its time-out counts
// from then. Meanwhile further requests are sent, one every half second,
// each with a time-out of its own. Every time-out and every answer comes on
// time, once.
TEST_P(StalledWriteReportTest, TimeoutsAndAnswersAreReportedWhileAWriteWaits) {
    const Reporter reporter = GetParam();
    const unsigned int kChainTimeoutMs = 3000;  // falls due after the link is stalled
    const unsigned int kTimeoutMs = 1000;
    const int kLaterRequests = 6;

    service->SetHoldResponses(true);
    std::vector<unsigned long long> chain;
    for (int i = 0; i < 4; ++i) {
        chain.push_back(reporter == TimeoutWatcher
                            ? QXCreateSectorListRequest(Handle(), &Reports::OnSectors)
                            : QXCreateMarketHolidaysRequest(Handle(), 0, 0, QXExchangeType(0), QXCountryType(0),
                                                            &Reports::OnHolidays));
        Reports::Instance().Sending(chain.back());
        ASSERT_TRUE(QXSendRequest(Handle(), chain.back(), kChainTimeoutMs, &Reports::OnTimeout));
    }
    const std::uint16_t chainPacket =
        reporter == TimeoutWatcher ? qp::PacketSectorListRequest : qp::PacketMarketHolidaysRequest;
    ASSERT_TRUE(service->WaitForPackets(chainPacket, 3, kWaitMs));
    ASSERT_TRUE(IsQueued(chain[3]));
    StallTheLink();
    const Clock::time_point answersReleased = Clock::now();
    if (reporter == ReceivingThread) service->SetHoldResponses(false);

    // Bar and tick history in turn, so none of them waits for a place.
    const _QXSYMBOL symbol = streamtest::Record("QRVX", 'S', 'Q', 'U');
    std::vector<unsigned long long> later;
    for (int i = 0; i < kLaterRequests; ++i) {
        later.push_back(i % 2 == 0
                            ? QXCreateBarHistoryDbRequest(Handle(), symbol, QXBarHistoryType(1), 0, 10, &Reports::OnBars)
                            : QXCreateTickHistoryDbRequest(Handle(), symbol, true, true, 10, &Reports::OnTicks));
        ASSERT_NE(later.back(), 0u);
        SendAside(later.back(), kTimeoutMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(WaitUntil([&] { return Reports::Instance().SentAt(later.back()) != Clock::time_point(); }, kWaitMs));

    // The fourth of the chain gets its place when the first gives it back.
    const auto firstGivenBack = [&] {
        const std::vector<Clock::time_point> seen = reporter == TimeoutWatcher
                                                        ? Reports::Instance().TimeoutsOf(chain[0])
                                                        : Reports::Instance().AnswersOf(chain[0]);
        return seen.empty() ? Clock::time_point() : seen[0];
    };
    ASSERT_TRUE(WaitUntil([&] { return firstGivenBack() != Clock::time_point(); }, kChainTimeoutMs + kWaitMs));
    struct Due {
        unsigned long long request;
        Clock::time_point by;
    };
    std::vector<Due> due;
    if (reporter == TimeoutWatcher)
        for (int i = 0; i < 3; ++i) due.push_back({chain[i], DueBy(Reports::Instance().SentAt(chain[i]), kChainTimeoutMs)});
    due.push_back({chain[3], DueBy(firstGivenBack(), kChainTimeoutMs)});
    for (unsigned long long id : later) due.push_back({id, DueBy(Reports::Instance().SentAt(id), kTimeoutMs)});
    Clock::time_point lastDue = answersReleased;
    for (const Due& d : due) lastDue = std::max(lastDue, d.by);
    WaitUntil(
        [&] {
            for (const Due& d : due)
                if (Reports::Instance().TimeoutsOf(d.request).empty()) return false;
            return true;
        },
        static_cast<unsigned int>(std::max(0LL, MsBetween(Clock::now(), lastDue)) + 2 * kLateMarginMs));

    ASSERT_TRUE(LinkStillStalled()) << "the write ended: the link did not stay stalled";
    EXPECT_EQ(Reports::Instance().Lost(), 0u) << "the connection was given up before the reports were due";
    for (const Due& d : due) {
        const std::vector<Clock::time_point> seen = Reports::Instance().TimeoutsOf(d.request);
        ASSERT_EQ(seen.size(), 1u) << "time-out of request " << d.request << " reported " << seen.size() << " times";
        EXPECT_LE(MsBetween(d.by, seen[0]), kLateMarginMs) << "time-out of request " << d.request << " was late";
    }
    // Counted from its write, not from its sending while it was queued.
    EXPECT_GE(MsBetween(firstGivenBack(), Reports::Instance().TimeoutsOf(chain[3])[0]),
              static_cast<long long>(kChainTimeoutMs) - 1000 - 50);
    if (reporter == ReceivingThread) {
        for (int i = 0; i < 3; ++i) {
            const std::vector<Clock::time_point> seen = Reports::Instance().AnswersOf(chain[i]);
            ASSERT_EQ(seen.size(), 1u) << "answer " << i;
            EXPECT_LE(MsBetween(answersReleased, seen[0]), kLateMarginMs) << "answer " << i << " was late";
            EXPECT_TRUE(Reports::Instance().TimeoutsOf(chain[i]).empty()) << "answered, and timed out too";
        }
    }
}

std::string ReporterName(const ::testing::TestParamInfo<Reporter>& info) {
    return info.param == TimeoutWatcher ? "TimeoutWatcher" : "ReceivingThread";
}

INSTANTIATE_TEST_SUITE_P(EitherReporter, StalledWriteReportTest, ::testing::Values(TimeoutWatcher, ReceivingThread),
                         ReporterName);

}  // namespace
