// QuorvexServerRequestor against a live session: each test connects a
// session to its own simulated service (not logged in, so the service
// answers nothing by itself) and crafts the responses it needs as frames
// that the service writes to the session. Time-outs come from the
// session's own watcher with time-outs of 1 ms, which fire within about a
// second (whole-second stamps).
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuorvexServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "Session.h"
#include "WireFormat.h"
#include "session_harness.h"

namespace {

namespace qp = QuorvexProtocol;
using harness::ConnectedSession;
using harness::HandlerCall;
using harness::RecordingRequestor;

const unsigned int kNoTimeout = 0;
const unsigned int kShortTimeoutMs = 1;

// Builds a sector-list response payload: a request handle and a record count at their fixed
// offsets, then one fixed-size record per name with the name copied into its primary field. For
// two names the payload is kRecordsOffset + 2 * kRecordSize bytes, and the second name starts at
// kRecordsOffset + kRecordSize + kPrimaryOffset.
std::vector<unsigned char> SectorListResponse(unsigned long long request, const std::vector<std::string>& names) {
    namespace r = qp::SectorListResponse;
    // Zero-filled, so every byte the names do not cover, terminators included, reads as 0.
    std::vector<unsigned char> payload(r::kRecordsOffset + names.size() * r::kRecordSize, 0);
    qp::PutU64(payload.data() + r::kRequestIdOffset, request);
    qp::PutU32(payload.data() + r::kCountOffset, static_cast<std::uint32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i)
        std::memcpy(payload.data() + r::kRecordsOffset + i * r::kRecordSize + r::kPrimaryOffset, names[i].data(),
                    names[i].size());
    return payload;
}

// The simulated service belongs to this one connection, so writing the frame to all its
// connections reaches only that session.
void AnswerSectorList(ConnectedSession& session, unsigned long long request, const std::vector<std::string>& names) {
    session.Sim().SendFrameToAll(qp::PacketSectorListResponse, SectorListResponse(request, names), false);
}

// The handle must name a live session: the result of FromHandle is dereferenced as is.
Requests& TableOf(unsigned long long session) { return *Session::FromHandle(session)->m_pRequests; }

// Whether the session's table still holds the request; the copy is filled only to satisfy
// GetRequest and is thrown away.
bool IsFiled(unsigned long long session, unsigned long long request) {
    Request copy;
    return TableOf(session).GetRequest(request, copy);
}

// Reports a second response and a second time-out for a request, as the
// library does when a response arrives while its time-out is being reported.
void ReportAgain(unsigned long long session, unsigned long long request) {
    // The scope names the session in whose name the two trampolines, which take only a request
    // handle, are called; it lasts until this function returns.
    Session::DispatchScope scope(session);
    QuorvexServerRequestor::QXRequestTimeoutCallback(request);
    // No records and a count of 0: any handler that is reached still leaves a recorded call
    // behind.
    QuorvexServerRequestor::QXSectorListResponseCallback(request, nullptr, 0);
}

// Each test gets its own session connected to its own simulated service, so request handles count
// from 1 in each test.
class RequestorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QXInitAPI());
        ASSERT_TRUE(m_connection.Start());
        m_session = m_connection.Handle();
    }
    void TearDown() override {
        // The session goes before the API is shut down, while the library still serves its calls.
        m_connection.Destroy();
        QXShutdownAPI();
    }

    ConnectedSession m_connection;
    unsigned long long m_session = 0;
};

// ---------------------------------------------------------------- one delivery per request

TEST_F(RequestorTest, LateResponseAfterTimeoutReachesNothing) {
    RecordingRequestor requestor(m_session);
    const unsigned long long late = requestor.SendQXSectorListRequest(kShortTimeoutMs);
    ASSERT_NE(late, 0u);
    // The time-out is the one delivery for this request, so the requestor drops its entry here.
    ASSERT_TRUE(requestor.WaitForCall("timeout", late));

    // Written after the time-out: the session reads the response, but no entry maps it to a
    // handler any more.
    AnswerSectorList(m_connection, late, {"LATE"});
    // Responses are read in order: once the next one is handled, the late
    // one has been read too.
    const unsigned long long next = requestor.SendQXSectorListRequest(kNoTimeout);
    ASSERT_NE(next, 0u);
    AnswerSectorList(m_connection, next, {"NEXT"});
    ASSERT_TRUE(requestor.WaitForCall("sectors", next));

    // Only the time-out is recorded for the late request; the response written later adds nothing.
    const std::vector<HandlerCall> lateCalls = requestor.CallsFor(late);
    ASSERT_EQ(lateCalls.size(), 1u);
    EXPECT_EQ(lateCalls[0].handler, "timeout");
    EXPECT_EQ(requestor.CallsFor(next).size(), 1u);
}

TEST_F(RequestorTest, SecondReportForAnAnsweredRequestCallsNothing) {
    RecordingRequestor requestor(m_session);
    const unsigned long long request = requestor.SendQXSectorListRequest(kNoTimeout);
    ASSERT_NE(request, 0u);
    AnswerSectorList(m_connection, request, {"ENERGY"});
    ASSERT_TRUE(requestor.WaitForCall("sectors", request));
    // The table loses the request only after its handler has returned, so the test waits for that
    // before reporting again.
    ASSERT_TRUE(harness::WaitUntil([&] { return !IsFiled(m_session, request); }));

    ReportAgain(m_session, request);
    const std::vector<HandlerCall> calls = requestor.CallsFor(request);
    // One call, with its one record and first text unchanged, proves that the second report
    // recorded nothing and replaced nothing.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 1u);
    EXPECT_EQ(calls[0].firstText, "ENERGY");
}

TEST_F(RequestorTest, TimeoutZeroNeverFires) {
    RecordingRequestor requestor(m_session);
    const unsigned long long untimed = requestor.SendQXSectorListRequest(kNoTimeout);
    // Sent second, so its handle is one above the untimed one's.
    const unsigned long long timed = requestor.SendQXSectorListRequest(kShortTimeoutMs);
    ASSERT_NE(untimed, 0u);
    ASSERT_NE(timed, 0u);
    // The watcher looks at requests in ascending order: the one before the
    // expired request was looked at in the same pass, and did not fire.
    ASSERT_TRUE(requestor.WaitForCall("timeout", timed));
    EXPECT_TRUE(requestor.CallsFor(untimed).empty());
    // A time-out of 0 leaves the request filed, waiting for an answer.
    EXPECT_TRUE(IsFiled(m_session, untimed));

    // The untimed request can still be answered once, well after the other one timed out.
    AnswerSectorList(m_connection, untimed, {"STILL MAPPED"});
    ASSERT_TRUE(requestor.WaitForCall("sectors", untimed));
    EXPECT_EQ(requestor.CallsFor(untimed).size(), 1u);
}

// ---------------------------------------------------------------- closing

TEST_F(RequestorTest, DestroyedRequestorClosesItsRequestsAndOnlyThose) {
    // Held by pointer so that its destructor can run partway through the test.
    std::unique_ptr<RecordingRequestor> doomed(new RecordingRequestor(m_session));
    RecordingRequestor survivor(m_session);
    // Interleaved handles: 1, 3, 5 for the doomed one, 2, 4 for the other.
    std::vector<unsigned long long> doomedRequests, survivorRequests;
    doomedRequests.push_back(doomed->SendQXSectorListRequest(kNoTimeout));
    survivorRequests.push_back(survivor.SendQXSectorListRequest(kNoTimeout));
    doomedRequests.push_back(doomed->SendQXSectorListRequest(kNoTimeout));
    survivorRequests.push_back(survivor.SendQXSectorListRequest(kNoTimeout));
    doomedRequests.push_back(doomed->SendQXSectorListRequest(kNoTimeout));
    // Both requestors file into the same session table: 3 + 2 = 5.
    ASSERT_EQ(TableOf(m_session).Count(), 5u);

    // The destructor closes the doomed requestor's three requests, leaving the survivor's two.
    doomed.reset();
    EXPECT_EQ(TableOf(m_session).Count(), 2u);
    for (unsigned long long request : doomedRequests) EXPECT_FALSE(IsFiled(m_session, request));

    // Their responses reach nothing (a dangling handler call would be caught
    // by the sanitizer builds); the survivor's still arrive.
    for (unsigned long long request : doomedRequests) AnswerSectorList(m_connection, request, {"GONE"});
    for (unsigned long long request : survivorRequests) AnswerSectorList(m_connection, request, {"KEPT"});
    // The survivor's last answer was written last, so once it is handled, every earlier frame, the
    // doomed ones included, has been read.
    ASSERT_TRUE(survivor.WaitForCall("sectors", survivorRequests.back()));
    EXPECT_EQ(survivor.Calls().size(), 2u);
    for (unsigned long long request : survivorRequests) EXPECT_EQ(survivor.CallsFor(request).size(), 1u);
}

TEST_F(RequestorTest, CloseAllReturnsHowManyWereClosed) {
    RecordingRequestor requestor(m_session);
    RecordingRequestor other(m_session);
    // Filed by another requestor, so closing all of the first requestor's requests must leave it
    // in place.
    const unsigned long long kept = other.SendQXSectorListRequest(kNoTimeout);
    std::vector<unsigned long long> mine;
    for (int i = 0; i < 3; ++i) mine.push_back(requestor.SendQXSectorListRequest(kNoTimeout));
    for (unsigned long long request : mine) ASSERT_NE(request, 0u);

    // 3 closed on the first call; the second call finds an empty map and returns 0.
    EXPECT_EQ(requestor.CloseAllQXRequests(), 3u);
    EXPECT_EQ(requestor.CloseAllQXRequests(), 0u);
    for (unsigned long long request : mine) {
        EXPECT_FALSE(IsFiled(m_session, request));
        // Reports for closed requests find no entry and call nothing.
        ReportAgain(m_session, request);
    }
    EXPECT_TRUE(requestor.Calls().empty());
    EXPECT_TRUE(IsFiled(m_session, kept));
    EXPECT_EQ(other.CloseAllQXRequests(), 1u);
}

TEST_F(RequestorTest, CloseRequestUnmapsAndReportsTheLibrarysResult) {
    RecordingRequestor requestor(m_session);
    const unsigned long long request = requestor.SendQXSectorListRequest(kNoTimeout);
    ASSERT_NE(request, 0u);
    // True is the library's report that it closed a filed request.
    EXPECT_TRUE(requestor.CloseQXRequest(request));
    EXPECT_FALSE(requestor.CloseQXRequest(request));  // no longer filed
    // Once the request is closed and unmapped, later reports for it reach nothing.
    ReportAgain(m_session, request);
    EXPECT_TRUE(requestor.Calls().empty());
    EXPECT_EQ(requestor.CloseAllQXRequests(), 0u);
}

// ---------------------------------------------------------------- destroyed while delivering

// Its response and time-out handlers hold on until the test releases them,
// then use the object (a freed object shows under the address sanitizer)
// and may send once more, as a handler racing with its destructor would.
class HoldingRequestor : public QuorvexServerRequestor {
public:
    // The counters and flags are owned by the test, so they stay valid after the object is
    // deleted.
    HoldingRequestor(unsigned long long session, std::atomic<int>& entered, std::atomic<bool>& release,
                     std::atomic<int>& finished, std::atomic<unsigned long long>& resent)
        : QuorvexServerRequestor(session), m_entered(entered), m_release(release), m_finished(finished),
          m_resent(resent) {}
    // Its handlers use its own members: they finish before these go.
    ~HoldingRequestor() override { CloseAllQXRequests(); }
    // Both handlers block in the same way, so one test body covers the receiving thread and the
    // watcher thread.
    void OnQXSectorListResponse(unsigned long long, _QXSECTORLIST_RECORD*, unsigned int) override { Hold(); }
    void OnQXRequestTimeout(unsigned long long) override { Hold(); }

private:
    // Counts its entry, blocks until released, then writes a member and sends again. The write and
    // the send both use the object after its destructor may already have started on another
    // thread.
    void Hold() {
        ++m_entered;
        harness::WaitUntil([this] { return m_release.load(); });
        ++m_nHandled;
        // Stored for the test, which checks that this request is not left filed once the object is
        // gone.
        m_resent = SendQXSectorListRequest(kNoTimeout);
        ++m_finished;
    }

    std::atomic<int>& m_entered;
    std::atomic<bool>& m_release;
    std::atomic<int>& m_finished;
    std::atomic<unsigned long long>& m_resent;
    // Written only after the wait, so that the handler touches the object's own storage once it is
    // released.
    int m_nHandled = 0;
};

TEST_F(RequestorTest, DestroyedWhileItsHandlerRunsWaitsForTheHandler) {
    const struct {
        const char* name;
        bool timeout;
    } cases[] = {{"response on the receiving thread", false}, {"time-out on the watcher thread", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> entered(0), finished(0);
        std::atomic<bool> release(false), destroyed(false);
        std::atomic<unsigned long long> resent(0);
        // Deleted by hand on another thread while one of its handlers is blocked.
        HoldingRequestor* requestor = new HoldingRequestor(m_session, entered, release, finished, resent);
        const unsigned long long request = requestor->SendQXSectorListRequest(c.timeout ? kShortTimeoutMs : kNoTimeout);
        ASSERT_NE(request, 0u);
        if (!c.timeout) AnswerSectorList(m_connection, request, {"HELD"});
        // The handler is now running and blocked, so the delete below overlaps it.
        ASSERT_TRUE(harness::WaitUntil([&] { return entered == 1; }));

        // The delete runs on its own thread, because the destructor is expected to block until the
        // handler returns.
        std::thread owner([&] {
            delete requestor;
            destroyed = true;
        });
        // Room for a destructor that does not wait to return.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The destructor must not have returned while the handler is still held.
        EXPECT_FALSE(destroyed);
        release = true;
        owner.join();
        // The handler ran to its end before the delete returned.
        EXPECT_EQ(finished, 1);
        // What the handler sent while its object went is not left mapped to it.
        if (resent != 0) {
            EXPECT_FALSE(IsFiled(m_session, resent));
        }
        // The request that was delivered is closed as well.
        EXPECT_FALSE(IsFiled(m_session, request));
    }
}

// Destroys itself from inside its handler, then reports through a flag that
// is not its own.
class SelfDestroyingRequestor : public QuorvexServerRequestor {
public:
    // Keeps only a reference to a counter owned by the test, which outlives the object.
    SelfDestroyingRequestor(unsigned long long session, std::atomic<int>& done)
        : QuorvexServerRequestor(session), m_done(done) {}
    void OnQXSectorListResponse(unsigned long long, _QXSECTORLIST_RECORD*, unsigned int) override { Go(); }
    void OnQXRequestTimeout(unsigned long long) override { Go(); }

private:
    void Go() {
        // The reference is copied to a local before the delete, because members cannot be used
        // after delete this.
        std::atomic<int>& done = m_done;
        // This new request stays mapped until the destructor, called just below, closes it.
        SendQXSectorListRequest(kNoTimeout);  // mapped, then closed by the destructor
        delete this;
        // Uses only the local copy, never the object's storage.
        ++done;
    }
    std::atomic<int>& m_done;
};

TEST_F(RequestorTest, HandlerMayDestroyItsOwnObject) {
    for (const bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "time-out" : "response");
        std::atomic<int> done(0);
        SelfDestroyingRequestor* requestor = new SelfDestroyingRequestor(m_session, done);
        const unsigned long long request = requestor->SendQXSectorListRequest(timeout ? kShortTimeoutMs : kNoTimeout);
        ASSERT_NE(request, 0u);
        if (!timeout) AnswerSectorList(m_connection, request, {"SELF"});
        ASSERT_TRUE(harness::WaitUntil([&] { return done == 1; }));
        // The table empties only once the delivered request is closed after its handler and the
        // new one has been closed by the destructor.
        ASSERT_TRUE(harness::WaitUntil([&] { return TableOf(m_session).Count() == 0; }));
        // The library still delivers to others afterwards.
        RecordingRequestor other(m_session);
        // A new requestor on the same session checks that the self-destroying handler left the
        // library able to deliver.
        const unsigned long long next = other.SendQXSectorListRequest(kNoTimeout);
        AnswerSectorList(m_connection, next, {"NEXT"});
        EXPECT_TRUE(other.WaitForCall("sectors", next));
    }
}

// ---------------------------------------------------------------- handlers that send

class ResendingRequestor : public RecordingRequestor {
public:
    explicit ResendingRequestor(unsigned long long session) : RecordingRequestor(session) {}
    // Runs on the watcher thread. It records whether the timed-out request is still filed, sends a
    // new request, then records the time-out in the base class.
    void OnQXRequestTimeout(unsigned long long request) override {
        m_bOldFiledDuringHandler = IsFiled(GetSession(), request);
        m_nResent = SendQXSectorListRequest(kNoTimeout);
        RecordingRequestor::OnQXRequestTimeout(request);
    }
    // Atomic, because the watcher thread writes these while the test thread reads them.
    std::atomic<bool> m_bOldFiledDuringHandler{false};
    std::atomic<unsigned long long> m_nResent{0};
};

TEST_F(RequestorTest, TimeoutHandlerSendsANewRequest) {
    ResendingRequestor requestor(m_session);
    const unsigned long long first = requestor.SendQXSectorListRequest(kShortTimeoutMs);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(requestor.WaitForCall("timeout", first));

    const unsigned long long resent = requestor.m_nResent;
    EXPECT_NE(resent, 0u);
    EXPECT_NE(resent, first);
    // The old request was still filed while its handler ran.
    EXPECT_TRUE(requestor.m_bOldFiledDuringHandler);  // closed only after the handler returned
    EXPECT_TRUE(harness::WaitUntil([&] { return !IsFiled(m_session, first); }));

    AnswerSectorList(m_connection, resent, {"RESENT"});
    ASSERT_TRUE(requestor.WaitForCall("sectors", resent));
    // The first request's only recorded call is its time-out; the answer to the resent request
    // went to the resent handle.
    EXPECT_EQ(requestor.CallsFor(first).size(), 1u);
}

// Its own handle sent again from the time-out handler is taken, but the
// request ends with the handler all the same: closed after it, and its
// answer reaches nothing.
class SendingAgainRequestor : public RecordingRequestor {
public:
    explicit SendingAgainRequestor(unsigned long long session) : RecordingRequestor(session) {}
    void OnQXRequestTimeout(unsigned long long request) override {
        // Files the same handle again through the library call, with the requestor's time-out
        // trampoline as callback.
        m_bSentAgain = QXSendRequest(GetSession(), request, kNoTimeout, &QXRequestTimeoutCallback);
        RecordingRequestor::OnQXRequestTimeout(request);
    }
    std::atomic<bool> m_bSentAgain{false};
};

TEST_F(RequestorTest, TimeoutHandlerCannotKeepItsRequestBySendingItAgain) {
    SendingAgainRequestor requestor(m_session);
    const unsigned long long request = requestor.SendQXSectorListRequest(kShortTimeoutMs);
    ASSERT_NE(request, 0u);
    ASSERT_TRUE(requestor.WaitForCall("timeout", request));
    // The library accepted the handle a second time.
    EXPECT_TRUE(requestor.m_bSentAgain);
    // The request is still closed after the handler, despite being sent again.
    EXPECT_TRUE(harness::WaitUntil([&] { return !IsFiled(m_session, request); }));

    // Frames are read in order: once the later answer is in, the first was read.
    AnswerSectorList(m_connection, request, {"LATE"});
    const unsigned long long next = requestor.SendQXSectorListRequest(kNoTimeout);
    AnswerSectorList(m_connection, next, {"NEXT"});
    ASSERT_TRUE(requestor.WaitForCall("sectors", next));
    // The answer written for the old handle found no entry: only its time-out is recorded.
    EXPECT_EQ(requestor.CallsFor(request).size(), 1u);
}

// ---------------------------------------------------------------- several sessions

TEST_F(RequestorTest, TwoSessionsWithEqualHandlesEachGetTheirOwnResponse) {
    // A second session, connected to a second simulated service, whose request handles also count
    // from 1.
    ConnectedSession second;
    ASSERT_TRUE(second.Start());
    {
        RecordingRequestor onFirst(m_session);
        RecordingRequestor onSecond(second.Handle());
        const unsigned long long a = onFirst.SendQXSectorListRequest(kNoTimeout);
        const unsigned long long b = onSecond.SendQXSectorListRequest(kNoTimeout);
        ASSERT_NE(a, 0u);
        ASSERT_EQ(a, b);  // both sessions count from 1

        // Answered in the reverse order of sending, and with a different number of records, so a
        // response routed to the wrong session would show in the count or text below.
        AnswerSectorList(second, b, {"SECOND", "THIRD"});
        AnswerSectorList(m_connection, a, {"FIRST"});
        ASSERT_TRUE(onFirst.WaitForCall("sectors", a));
        ASSERT_TRUE(onSecond.WaitForCall("sectors", b));

        const std::vector<HandlerCall> first = onFirst.Calls();
        const std::vector<HandlerCall> other = onSecond.Calls();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(first[0].count, 1u);
        EXPECT_EQ(first[0].firstText, "FIRST");
        EXPECT_EQ(other[0].count, 2u);
        EXPECT_EQ(other[0].firstText, "SECOND");
    }
    second.Destroy();
}

// The same check as above, for time-outs: both watchers report handle a == b, and each requestor
// must get only its own.
TEST_F(RequestorTest, TwoSessionsWithEqualHandlesEachGetTheirOwnTimeout) {
    ConnectedSession second;
    ASSERT_TRUE(second.Start());
    {
        RecordingRequestor onFirst(m_session);
        RecordingRequestor onSecond(second.Handle());
        const unsigned long long a = onFirst.SendQXSectorListRequest(kShortTimeoutMs);
        const unsigned long long b = onSecond.SendQXSectorListRequest(kShortTimeoutMs);
        ASSERT_NE(a, 0u);
        ASSERT_EQ(a, b);
        ASSERT_TRUE(onFirst.WaitForCall("timeout", a));
        ASSERT_TRUE(onSecond.WaitForCall("timeout", b));
        EXPECT_EQ(onFirst.Calls().size(), 1u);
        EXPECT_EQ(onSecond.Calls().size(), 1u);
    }
    second.Destroy();
}

TEST_F(RequestorTest, TwoSessionsLogInWithEqualHandles) {
    ConnectedSession second;
    ASSERT_TRUE(second.Start());
    {
        // The login calls take strings of 16-bit units, so both strings are widened first.
        const std::vector<unsigned short> user = harness::Wide("demo");
        const std::vector<unsigned short> password = harness::Wide("demo");
        RecordingRequestor onFirst(m_session);
        RecordingRequestor onSecond(second.Handle());
        const unsigned long long a = onFirst.SendQXLoginRequest(user.data(), password.data(), kNoTimeout);
        const unsigned long long b = onSecond.SendQXLoginRequest(user.data(), password.data(), kNoTimeout);
        ASSERT_NE(a, 0u);
        ASSERT_EQ(a, b);
        // Both services answer these logins, while they answer nothing else by themselves.
        ASSERT_TRUE(onFirst.WaitForCall("login", a));
        ASSERT_TRUE(onSecond.WaitForCall("login", b));
        ASSERT_EQ(onFirst.Calls().size(), 1u);
        ASSERT_EQ(onSecond.Calls().size(), 1u);
        EXPECT_EQ(onFirst.Calls()[0].type, static_cast<unsigned int>(LoginResponseSuccess));
        EXPECT_EQ(onSecond.Calls()[0].type, static_cast<unsigned int>(LoginResponseSuccess));

        // The login trampoline routes by its own session argument: another
        // session's report for the same handle reaches nothing.
        QuorvexServerRequestor::QXLoginResponseCallback(m_session, a, nullptr);
        // Request a was answered and unmapped, so this extra report adds no call.
        EXPECT_EQ(onFirst.Calls().size(), 1u);
    }
    second.Destroy();
}

// ---------------------------------------------------------------- failures

TEST_F(RequestorTest, FailedSendLeavesNoEntryAndReturnsZero) {
    // A session that was never started has no connection to write to.
    const unsigned long long idle = QXCreateSession();
    // The session exists but was never started.
    ASSERT_NE(idle, 0u);
    {
        RecordingRequestor requestor(idle);
        // Returns 0 when the library cannot send, and maps nothing.
        EXPECT_EQ(requestor.SendQXSectorListRequest(kNoTimeout), 0u);
        EXPECT_EQ(TableOf(idle).Count(), 0u);
        EXPECT_EQ(requestor.CloseAllQXRequests(), 0u);
        // Handle 1 is the one the first request would have received; no requestor maps it here, so
        // the report reaches nothing.
        ReportAgain(idle, 1);
        EXPECT_TRUE(requestor.Calls().empty());
    }
    QXDestroySession(idle);
}

TEST_F(RequestorTest, RefusedBuildSendsNothingAndMapsNothing) {
    RecordingRequestor requestor(m_session);
    std::vector<unsigned short> key(201, 'A');  // 200 units and the 0 unit: one too many
    key.back() = 0;
    // A null key is refused before anything is built.
    EXPECT_EQ(requestor.SendQXConstituentListRequest(ConstituentListOptionChain, nullptr, kNoTimeout), 0u);
    EXPECT_EQ(requestor.SendQXConstituentListRequest(ConstituentListOptionChain, key.data(), kNoTimeout), 0u);
    // Neither refused request filed or mapped anything.
    EXPECT_EQ(TableOf(m_session).Count(), 0u);
    EXPECT_EQ(requestor.CloseAllQXRequests(), 0u);
}

// ---------------------------------------------------------------- after QXShutdownAPI

TEST(RequestorAfterShutdown, DestroyingAndReportingAreHarmless) {
    ASSERT_TRUE(QXInitAPI());
    ConnectedSession connection;
    ASSERT_TRUE(connection.Start());
    const unsigned long long session = connection.Handle();
    std::unique_ptr<RecordingRequestor> requestor(new RecordingRequestor(session));
    const unsigned long long request = requestor->SendQXSectorListRequest(kNoTimeout);
    ASSERT_NE(request, 0u);
    // The session is destroyed and the API shut down while the request is still mapped in the
    // requestor.
    connection.Destroy();
    ASSERT_TRUE(QXShutdownAPI());

    // Both kinds of trampoline are called after shutdown and must reach no handler.
    ReportAgain(session, request);
    QuorvexServerRequestor::QXLoginResponseCallback(session, request, nullptr);
    EXPECT_TRUE(requestor->Calls().empty());
    EXPECT_FALSE(requestor->CloseQXRequest(request));  // QXCloseRequest: library shut down
    EXPECT_EQ(requestor->CloseAllQXRequests(), 0u);
    // Sending after shutdown fails and returns 0.
    EXPECT_EQ(requestor->SendQXSectorListRequest(kNoTimeout), 0u);
    requestor.reset();  // the destructor finds no map
}

// The API is never initialised here: only the requestor's own Init and Destroy run, on the main
// thread, while another thread calls the trampolines and the requestor's closing methods.
TEST(RequestorAfterShutdown, InitAndDestroyRacingWithTrampolinesIsSafe) {
    // No session is ever created for this handle; the requestor is only used as a target for the
    // reports.
    RecordingRequestor requestor(0x1234);
    std::atomic<bool> stop(false);
    // Loops until stopped, calling the trampolines and the map methods for request 7, which was
    // never sent.
    std::thread reporter([&] {
        while (!stop) {
            ReportAgain(0x1234, 7);
            QuorvexServerRequestor::QXLoginResponseCallback(0x1234, 7, nullptr);
            requestor.CloseAllQXRequests();
            requestor.RemoveRequestFromMap(7);
        }
    });
    // 2000 cycles of Init and Destroy, to overlap many of the reporter's calls.
    for (int i = 0; i < 2000; ++i) {
        QuorvexServerRequestor::Init();
        QuorvexServerRequestor::Destroy();
    }
    stop = true;
    reporter.join();
    // Request 7 was never mapped, so no report reached a handler.
    EXPECT_TRUE(requestor.Calls().empty());
}

}  // namespace
