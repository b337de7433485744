// Shutting a session down from inside a stream handler while another
// delivery waits for the listeners' lock: the handler holds that lock, and
// the shut-down joins the very thread that waits for it. The waiting
// delivery must give up so that the shut-down returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ListenerDelivery.h"
#include "QuorvexServerAPI.h"
#include "QuorvexStreamListener.h"
#include "SimService.h"
#include "WireFormat.h"
#include "session_harness.h"
#include "stream_test_support.h"

namespace {

namespace qp = QuorvexProtocol;

_QXGUID ApiUserId() {
    _QXGUID id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<unsigned char>(0x21 + 5 * i);
    return id;
}

std::atomic<unsigned int> g_loginAnswers{0};

void OnLogin(unsigned long long, unsigned long long, _QXLOGIN_RESPONSE*) { ++g_loginAnswers; }

void OnStatus(unsigned long long session, QXSessionStatusType status) {
    if (status != SessionStatusConnected) return;
    const unsigned short demo[] = {'d', 'e', 'm', 'o', 0};
    QXSendRequest(session, QXCreateLoginRequest(session, demo, demo, &OnLogin), 30000, nullptr);
}

struct Case {
    const char* name;
    bool queued;         // the handler runs on the stream queue's thread
    bool otherSession;   // the session shut down is not the one delivering
    bool destroy;        // QXDestroySession instead of QXShutdownSession
};

// At its first trade or quote: has the service push a market movers update
// to every connection, waits until a delivery of it waits for the lock that
// this handler holds, then shuts the victim down.
class ShuttingDownListener : public QuorvexStreamListener {
public:
    ShuttingDownListener(sim::SimService& service, unsigned long long victim, bool destroy)
        : QuorvexStreamListener(0, true), m_service(service), m_victim(victim), m_bDestroy(destroy) {}
    // The handlers use this object's members: out of the list before they go.
    ~ShuttingDownListener() override { StopStreamUpdates(); }
    void OnQXStreamTradeUpdate(_QXQUOTESTREAM_TRADE_UPDATE*) override { Act(); }
    void OnQXStreamQuoteUpdate(_QXQUOTESTREAM_QUOTE_UPDATE*) override { Act(); }

    bool WaitForShutDown() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs), [this] { return m_bDone; });
    }
    bool sawWaitingDelivery = false;  // written before m_bDone, read after it

private:
    void Act() {
        if (m_bActed.exchange(true)) return;
        m_service.SendFrameToAll(qp::PacketMarketMoversStreamUpdate,
                                 std::vector<unsigned char>(qp::MarketMoversStreamUpdate::kSize, 0), false);
        sawWaitingDelivery = harness::WaitUntil([] { return ListenerDelivery::WaitingDeliveries() > 0; });
        if (m_bDestroy) {
            QXDestroySession(m_victim);
        } else {
            QXShutdownSession(m_victim);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cond.notify_all();
    }

    sim::SimService& m_service;
    const unsigned long long m_victim;
    const bool m_bDestroy;
    std::atomic<bool> m_bActed{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bDone = false;
};

TEST(StreamHandlerShutdown, ShuttingDownAgainstADeliveryWaitingForTheListenersReturns) {
    const Case cases[] = {
        {"queued handler shuts its own session down", true, false, false},
        {"direct handler shuts another session down", false, true, false},
        {"queued handler destroys another session", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QXInitAPI());
        // One service per session: one API user logs in once per service.
        sim::SimConfig config;
        config.apiUserId = ApiUserId();
        config.serverTimeIntervalMs = 0;
        sim::SimService streamingService(config), otherService(config);
        _QXGUID id = ApiUserId();
        const unsigned long long streaming = QXCreateSession();
        const unsigned long long other = c.otherSession ? QXCreateSession() : 0;
        for (auto [session, service] : {std::make_pair(streaming, &streamingService), std::make_pair(other, &otherService)}) {
            if (session == 0) continue;
            ASSERT_TRUE(service->StartOnFreeLoopback());
            QXSetAPIUserId(session, &id);
            // The session has its login answer (and its new key) before it subscribes.
            const unsigned int answers = g_loginAnswers;
            ASSERT_TRUE(QXInitSession(session, service->Address().c_str(), "", 443, &OnStatus, c.queued));
            ASSERT_TRUE(harness::WaitUntil([&] { return g_loginAnswers > answers; }));
        }
        sim::SimService& service = streamingService;
        sim::SimService& victimService = c.otherSession ? otherService : streamingService;

        const unsigned long long victim = c.otherSession ? other : streaming;
        std::unique_ptr<ShuttingDownListener> listener(new ShuttingDownListener(victimService, victim, c.destroy));
        _QXSYMBOL symbol[1] = {streamtest::Record("ZVKR", 'S', 'N', 'U')};
        ASSERT_TRUE(QXSendRequest(
            streaming, QXCreateQuoteStreamRequest(streaming, symbol, 1, StreamRequestSubscribe, nullptr), 30000, nullptr));
        ASSERT_TRUE(service.WaitForStreamSubscriptions(1, harness::kWaitMs));
        service.PushStreamUpdates(5);

        if (!listener->WaitForShutDown()) {
            // The threads are stuck for good; a clear word beats a hung run.
            std::fprintf(stderr, "%s: the shut-down inside the handler did not return\n", c.name);
            std::fflush(stderr);
            std::_Exit(1);
        }
        EXPECT_TRUE(listener->sawWaitingDelivery);

        QXShutdownSession(streaming);
        listener.reset();
        QXDestroySession(streaming);
        if (c.otherSession && !c.destroy) QXDestroySession(other);
        streamingService.Stop();
        otherService.Stop();
        QXShutdownAPI();
    }
}

}  // namespace
