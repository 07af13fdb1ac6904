// Held SERVICE and NET requests and their event queues.
#include <atomic>
#include <thread>

#include "browse.h"
#include "driver_fixture.h"
#include "remote.h"
#include "service_stubs.h"
#include "win32/fault.h"

namespace driver_test {
namespace {

// Sends overlapped event requests through the device interface and checks how records, direct
// commands, cancels and queue stops complete them. A test usually parks a request with Hold,
// causes an event through the driver's functions or another control request, and reads the
// completion with Finish. The Service and Net slots have separate held requests and queues, so an
// event for one leaves the other alone. The later ServicePushes tests put a recorder behind the
// three service pointers and check which calls a control request leads to.
class HeldRequests : public DriverTest {};

TEST_F(HeldRequests, QueuedRecordsAreDeliveredOldestFirstOnePerRequest) {
    QueueCommand(EventSlot::Service, MSYDRV_CMD_MONITOR_ON);
    QueueCommand(EventSlot::Service, MSYPLAY_CMD_PLAYER_ON);
    // Adds a third record to the Service queue, with the same command as the first; the loop below
    // expects it last.
    PushMonitorOnEvent();
    EXPECT_EQ(QueuedEventCount(EventSlot::Service), 3u);
    // Nothing is held while the records are queued, so every Send finds one waiting and completes
    // without blocking.
    for (DWORD expected : {MSYDRV_CMD_MONITOR_ON, MSYPLAY_CMD_PLAYER_ON, MSYDRV_CMD_MONITOR_ON}) {
        const Reply r = Send(IOCTL_MSY_SERVICE_EVENT_NOTIFY, {}, MSY_SERVICE_EVENT_BYTES);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.bytes, MSY_SERVICE_EVENT_BYTES);
        EXPECT_EQ(r.word(), expected);
    }
    EXPECT_EQ(QueuedEventCount(EventSlot::Service), 0u);
}

TEST_F(HeldRequests, ARecordReachesAHeldRequestAtOnce) {
    Pending net;
    Hold(net, IOCTL_MSY_NET_EVENT_NOTIFY, MSYNET_AVT_SET_URI_BYTES);
    // The payload is smaller than the held buffer, yet the completion reports the full buffer
    // size, so the byte count doesn't tell a client how long the record was.
    std::vector<BYTE> payload(MSYNET_AVT_PLAY_BYTES);
    const DWORD words[3] = {MSYNET_CMD_AVT_PLAY, 7, 1};
    std::memcpy(payload.data(), words, sizeof words);
    ASSERT_TRUE(QueueEventRecord(EventSlot::Net, payload));
    const Reply r = Finish(net);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.bytes, MSYNET_AVT_SET_URI_BYTES);
    EXPECT_EQ(r.word(0), MSYNET_CMD_AVT_PLAY);
    EXPECT_EQ(r.word(1), 7u);
    EXPECT_EQ(r.word(2), 1u);
    // Start fills the buffer with 0xEE, so a zero here was delivered with the completion and isn't
    // left over from the client.
    EXPECT_EQ(r.word(3), 0u);  // the rest of the client's buffer is not the record's
    // One byte over the payload limit is refused as a whole, not cut short.
    EXPECT_FALSE(QueueEventRecord(EventSlot::Net, std::vector<BYTE>(MSY_EVENT_PAYLOAD_MAX + 1)));
    // With neither a held request nor a queued record, the call has nothing to complete and
    // returns E_FAIL.
    EXPECT_EQ(UserWdfRequestCompleteWithInformation(), static_cast<HRESULT>(0x80004005));
}

TEST_F(HeldRequests, ADirectCommandWithNoHeldRequestIsLost) {
    // A direct command goes to a held request or nowhere. Had it been queued, the Send below would
    // get it before MONITOR_ON.
    CompleteHeldRequestWithCommand(EventSlot::Service, MSYDRV_CMD_DEV_MIC);
    QueueCommand(EventSlot::Service, MSYDRV_CMD_MONITOR_ON);
    EXPECT_EQ(Send(IOCTL_MSY_SERVICE_EVENT_NOTIFY, {}, 4).word(), MSYDRV_CMD_MONITOR_ON);
    Pending held;
    Hold(held, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
    EXPECT_EQ(UserWdfRequestCompleteWithInformation_gS(), static_cast<HRESULT>(0x80004005));  // nothing queued
    EXPECT_FALSE(held.done());
    // Queuing a record completes the held request at once, so the direct command that follows
    // finds the slot empty and cannot replace this answer.
    QueueCommand(EventSlot::Service, MSYPLAY_CMD_PLAYER_ON);
    CompleteHeldRequestWithCommand(EventSlot::Service, MSYDRV_CMD_DEV_SPK);  // nothing held any more
    EXPECT_EQ(Finish(held).word(), MSYPLAY_CMD_PLAYER_ON);
}

TEST_F(HeldRequests, ADirectCommandOvertakesQueuedRecords) {
    Pending held;
    Hold(held, IOCTL_MSY_SERVICE_EVENT_NOTIFY, 8);
    CompleteHeldRequestWithCommand(EventSlot::Service, MSYDRV_CMD_BEAMFORMING);
    const Reply r = Finish(held);
    EXPECT_EQ(r.word(), MSYDRV_CMD_BEAMFORMING);
    // The command takes four bytes, but the completion covers all eight of the client's buffer.
    EXPECT_EQ(r.bytes, 8u);
}

TEST_F(HeldRequests, AShortClientBufferDropsTheRecord) {
    QueueCommand(EventSlot::Service, MSYDRV_CMD_MONITOR_ON);
    const Reply r = Send(IOCTL_MSY_SERVICE_EVENT_NOTIFY, {}, 2);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The record is taken off the queue before the size check decides, so a client that retries
    // with a larger buffer doesn't get it back.
    EXPECT_EQ(QueuedEventCount(EventSlot::Service), 0u);
    // A direct command into a short buffer is lost the same way.
    Pending held;
    Hold(held, IOCTL_MSY_NET_EVENT_NOTIFY, 3);
    CompleteHeldRequestWithCommand(EventSlot::Net, MSYNET_CMD_RESTART);
    EXPECT_EQ(Finish(held).error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// The two slots answer a second request differently: Service fails it, while Net completes it
// successfully with a zeroed buffer. A Net client therefore has to expect command 0 as an answer
// that carries no event. In both cases the first request stays held.
TEST_F(HeldRequests, ASecondServiceRequestIsRefusedAndASecondNetRequestGetsCommandZero) {
    Pending service, net;
    Hold(service, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
    Hold(net, IOCTL_MSY_NET_EVENT_NOTIFY, 16);
    const Reply second_service = Send(IOCTL_MSY_SERVICE_EVENT_NOTIFY, {}, MSY_SERVICE_EVENT_BYTES);
    EXPECT_EQ(second_service.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    const Reply second_net = Send(IOCTL_MSY_NET_EVENT_NOTIFY, {}, 12);
    EXPECT_EQ(second_net.error, 0u);
    EXPECT_EQ(second_net.bytes, 12u);
    EXPECT_EQ(second_net.word(), 0u);
    // Two bytes cannot hold even the zero command word, so here the Net request fails as well.
    EXPECT_EQ(Send(IOCTL_MSY_NET_EVENT_NOTIFY, {}, 2).error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The held ones still get the next events.
    QueueCommand(EventSlot::Service, MSYDRV_CMD_MONITOR_ON);
    QueueCommand(EventSlot::Net, MSYNET_CMD_PLAYER_OFF);
    EXPECT_EQ(Finish(service).word(), MSYDRV_CMD_MONITOR_ON);
    EXPECT_EQ(Finish(net).word(), MSYNET_CMD_PLAYER_OFF);
}

TEST_F(HeldRequests, OrphanedRequestsAreReleasedByTheNextControlRequest) {
    for (DWORD code : {IOCTL_MSY_SERVICE_EVENT_NOTIFY, IOCTL_MSY_NET_EVENT_NOTIFY}) {
        SCOPED_TRACE(code);
        Pending orphan;
        Hold(orphan, code);
        // Cancelling marks the request but doesn't complete it: the driver owns it until a later
        // control request makes it look for cancelled ones.
        ASSERT_TRUE(CancelIoEx(handle, &orphan.ov));
        EXPECT_FALSE(orphan.done());  // the driver still holds it
        // The query matters here only as a control request arriving at the driver; its answer
        // isn't checked.
        Send(IOCTL_MSY_GET_VELPLAYERS_API, {}, 4);
        EXPECT_EQ(Finish(orphan).error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        // The restarted client's request is accepted and served.
        Pending next;
        Hold(next, code);
        QueueCommand(code == IOCTL_MSY_SERVICE_EVENT_NOTIFY ? EventSlot::Service : EventSlot::Net, 5);
        EXPECT_EQ(Finish(next).word(), 5u);
    }
}

TEST_F(HeldRequests, ClosingTheHandleOrphansTheRequestUntilTheNextControlRequest) {
    // The orphan needs a handle of its own that can be closed while the fixture's handle stays
    // open for the next control request. Start and Hold send on the fixture's handle, hence the
    // direct DeviceIoControl.
    HANDLE service = Open();
    Pending orphan;
    orphan.out.assign(4, 0);
    DeviceIoControl(service, IOCTL_MSY_SERVICE_EVENT_NOTIFY, nullptr, 0, orphan.out.data(), 4, nullptr, &orphan.ov);
    CloseHandle(service);
    Send(IOCTL_MSY_GET_VELPLAYERS_API, {}, 4);
    Pending next;
    Hold(next, IOCTL_MSY_SERVICE_EVENT_NOTIFY);  // not refused: the orphan has gone
    // A release completes the request successfully with no bytes, which is how a client tells it
    // from an event.
    ReleaseHeldRequestAndQueue(EventSlot::Service);
    EXPECT_EQ(Finish(next).bytes, 0u);
}

// A client that held an event request and went away is followed by a new one (a restarted
// service or remote module): its first request is held as the first one was, with no control
// request in between to release the orphan.
TEST_F(HeldRequests, AReconnectingClientsEventRequestIsHeldLikeTheFirst) {
    for (DWORD code : {IOCTL_MSY_SERVICE_EVENT_NOTIFY, IOCTL_MSY_NET_EVENT_NOTIFY}) {
        SCOPED_TRACE(code);
        HANDLE gone = Open();
        Pending orphan;
        orphan.out.assign(4, 0);
        DeviceIoControl(gone, code, nullptr, 0, orphan.out.data(), 4, nullptr, &orphan.ov);
        // Start isn't used here, so this check does what Hold would do: it makes sure that the
        // driver really keeps the request before its handle goes away.
        ASSERT_FALSE(orphan.done());
        CloseHandle(gone);
        Pending next;
        Hold(next, code);  // neither refused nor answered with command 0
        QueueCommand(code == IOCTL_MSY_SERVICE_EVENT_NOTIFY ? EventSlot::Service : EventSlot::Net, 7);
        const Reply r = Finish(next);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.word(), 7u);
    }
}

TEST_F(HeldRequests, EachQueueKeepsAtMostItsLimitDroppingTheOldest) {
    // 44 records too many push out the 44 oldest, 1000 to 1043. The first one left is 1044,
    // whatever the limit is.
    for (DWORD i = 0; i < kEventQueueLimit + 44; ++i) QueueCommand(EventSlot::Net, 1000 + i);
    EXPECT_EQ(QueuedEventCount(EventSlot::Net), kEventQueueLimit);
    EXPECT_EQ(Send(IOCTL_MSY_NET_EVENT_NOTIFY, {}, 4).word(), 1044u);
    EXPECT_EQ(QueuedEventCount(EventSlot::Service), 0u);
}

TEST_F(HeldRequests, CancelRequestsReleaseTheHeldRequestAndEmptyTheQueue) {
    Pending held;
    Hold(held, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
    QueueCommand(EventSlot::Net, MSYNET_CMD_PLAYER_OFF);  // another kind: kept
    // Emptying the queue doesn't touch the held request; the cancel request that follows is what
    // releases it.
    EmptyEventQueue(EventSlot::Service);
    const Reply cancel = Send(IOCTL_MSY_SERVICE_EVENT_CANCEL);
    EXPECT_EQ(cancel.error, 0u);
    const Reply released = Finish(held);
    EXPECT_EQ(released.error, 0u);
    EXPECT_EQ(released.bytes, 0u);
    // Without a held request both records stay queued, so this second cancel has only the queue to
    // clear. The Net record from above must survive it.
    QueueCommand(EventSlot::Service, MSYDRV_CMD_MONITOR_ON);
    QueueCommand(EventSlot::Service, MSYDRV_CMD_MONITOR_ON);
    EXPECT_EQ(Send(IOCTL_MSY_SERVICE_EVENT_CANCEL).error, 0u);
    EXPECT_EQ(QueuedEventCount(EventSlot::Service), 0u);
    EXPECT_EQ(QueuedEventCount(EventSlot::Net), 1u);
    Pending next;
    // If a record had outlived the cancel, this request would complete at once and Hold would
    // fail.
    Hold(next, IOCTL_MSY_SERVICE_EVENT_NOTIFY);  // waits for the next event
    QueueCommand(EventSlot::Service, MSYPLAY_CMD_PLAYER_ON);
    EXPECT_EQ(Finish(next).word(), MSYPLAY_CMD_PLAYER_ON);

    EXPECT_EQ(Send(IOCTL_MSY_NET_EVENT_NOTIFY, {}, 4).word(), MSYNET_CMD_PLAYER_OFF);
    QueueCommand(EventSlot::Net, MSYNET_CMD_PLAYER_OFF);
    QueueCommand(EventSlot::Net, MSYNET_CMD_PLAYER_OFF);
    // The pairing reset reads the last paired device (the placeholder address without one).
    EXPECT_EQ(Send(IOCTL_MSY_NET_EVENT_CANCEL).error, 0u);
    EXPECT_EQ(QueuedEventCount(EventSlot::Net), 0u);
    // The first Net cancel had only a queue to empty; this part repeats it with a request held,
    // which must come back with success and zero bytes.
    Pending net;
    Hold(net, IOCTL_MSY_NET_EVENT_NOTIFY);
    Send(IOCTL_MSY_NET_EVENT_CANCEL);
    const Reply net_released = Finish(net);
    EXPECT_EQ(net_released.error, 0u);
    EXPECT_EQ(net_released.bytes, 0u);
}

TEST_F(HeldRequests, PlayerOffInItsThreeCases) {
    // With no request held, the command is not queued for later: the sender is told that nobody
    // was there to take it.
    const Reply none = Send(IOCTL_MSY_PLAY_PLAYER_OFF);
    EXPECT_EQ(none.error, static_cast<DWORD>(ERROR_NOT_READY));

    Pending short_buffer;
    Hold(short_buffer, IOCTL_MSY_SERVICE_EVENT_NOTIFY, 2);
    // The error goes to the sender of the command and the held request stays where it is. A direct
    // command into a short buffer, by contrast, fails the held request itself.
    EXPECT_EQ(Send(IOCTL_MSY_PLAY_PLAYER_OFF).error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(short_buffer.done());  // stays held
    // Without this release, Finish would wait forever and the next Service request would be
    // refused.
    ReleaseHeldRequestAndQueue(EventSlot::Service);
    Finish(short_buffer);

    Pending held;
    Hold(held, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
    EXPECT_EQ(Send(IOCTL_MSY_PLAY_PLAYER_OFF).error, 0u);
    const Reply delivered = Finish(held);
    EXPECT_EQ(delivered.word(), MSYPLAY_CMD_PLAYER_OFF);
    // As with other events, the whole buffer counts as delivered, not just the command word.
    EXPECT_EQ(delivered.bytes, MSY_SERVICE_EVENT_BYTES);
}

// Two paths try to complete the same request: the queue stop when the device goes to sleep, and
// the delivery from the producer thread. Either may win, but the request must be completed once.
// Twenty rounds give the threads a chance to meet in different orders.
TEST_F(HeldRequests, AQueueStopRacingADeliveryCompletesTheRequestOnce) {
    // The count is compared with its value from before the rounds, so completions counted earlier
    // don't matter.
    const unsigned repeated = umdf::testing::repeated_completions();
    for (int round = 0; round < 20; ++round) {
        Pending held;
        Hold(held, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
        // Holds the producer back until this thread is about to put the host to sleep, so that the
        // two overlap as closely as possible.
        std::atomic<bool> go{false};
        std::thread producer([&] {
            while (!go) std::this_thread::yield();
            PushMonitorOnEvent();
        });
        go = true;
        host->sleep(PowerActionSleep);
        producer.join();
        const Reply r = Finish(held);
        // Aborted means that the stop won; success must come with the producer's command, never
        // with other data.
        EXPECT_TRUE(r.error == ERROR_OPERATION_ABORTED || (r.error == 0 && r.word() == MSYDRV_CMD_MONITOR_ON))
            << r.error;
        host->resume();
        // When the stop wins, the producer's record may remain queued and would complete the next
        // round's request before Hold can check it.
        EmptyEventQueue(EventSlot::Service);
    }
    EXPECT_EQ(umdf::testing::repeated_completions(), repeated);
}

// The effect-settings, content-directory and AV-transport services, recording what they get.
struct RecordingServices : SyRemoteServiceStub, MsyContentDirectoryServiceStub, MsyAVTransportServiceStub {
    // The three services share one list, so a test can check the order of calls across them. There
    // is no lock: tests read it after Send has returned.
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    // The length is the one stored with the BSTR, not the distance to a terminator, so surplus
    // characters would show up in the recorded text. A null BSTR has length 0.
    static std::string text(BSTR s) { return win32::utf16_to_utf8(std::u16string_view(s, SysStringLen(s))); }
    // add returns nothing; the comma operator runs it first and then makes S_OK the result. The
    // other overrides do the same.
    HRESULT SetSSOSettingCountInt(ULONG v) override { return add("count " + std::to_string(v)), S_OK; }
    HRESULT SetSSOSettingNoInt(ULONG v) override { return add("no " + std::to_string(v)), S_OK; }
    HRESULT SetSSOPowerInt(ULONG v) override { return add("power " + std::to_string(v)), S_OK; }
    HRESULT SetSyModuleVersionInt(ULONG v) override { return add("module " + std::to_string(v)), S_OK; }
    HRESULT SetVelPlayerVersionInt(ULONG v) override { return add("player " + std::to_string(v)), S_OK; }
    HRESULT SetSyPairedDeviceInt(BSTR s) override { return add("paired " + text(s)), S_OK; }
    HRESULT MsyCDS_BrowseRspInt(BSTR id, BSTR result, LONG n, LONG total, LONG update) override {
        return add("browse " + text(id) + " " + text(result) + " " + std::to_string(n) + " " + std::to_string(total) +
                   " " + std::to_string(update)),
               S_OK;
    }
    HRESULT MsyCDS_SetSystemUpdateIDInt(LONG v) override { return add("update " + std::to_string(v)), S_OK; }
    HRESULT MsyCDS_SetCurrentSortCriteriaInt(BSTR s) override { return add("sort " + text(s)), S_OK; }
    HRESULT MsyAVT_SetTransportStateInt(ULONG v) override { return add("state " + std::to_string(v)), S_OK; }
    HRESULT MsyAVT_SetTransportStatusInt(ULONG v) override { return add("status " + std::to_string(v)), S_OK; }
    HRESULT MsyAVT_SetCurrentPlayModeInt(ULONG v) override { return add("mode " + std::to_string(v)), S_OK; }
    HRESULT MsyAVT_SetCurrentTrackDurationInt(ULONG h, ULONG m, ULONG s) override {
        return add("duration " + std::to_string(h) + ":" + std::to_string(m) + ":" + std::to_string(s)), S_OK;
    }
    HRESULT MsyAVT_SetCurrentTrackInt(ULONG v) override { return add("track " + std::to_string(v)), S_OK; }
    HRESULT MsyAVT_SetCurrentTrackURIInt(BSTR s) override { return add("uri " + text(s)), S_OK; }
    HRESULT MsyAVT_SetAbsoluteTimePositionInt(ULONG h, ULONG m, ULONG s) override {
        return add("position " + std::to_string(h) + ":" + std::to_string(m) + ":" + std::to_string(s)), S_OK;
    }
};

class ServicePushes : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Set after the base class has started the driver, so calls are recorded from the test's
        // own requests on.
        pSyService = &services;
        pCDSService = &services;
        pAVTService = &services;
    }
    void TearDown() override {
        // The pointers refer to a member of this fixture, so they are cleared before the driver is
        // shut down.
        pSyService = nullptr;
        pCDSService = nullptr;
        pAVTService = nullptr;
        DriverTest::TearDown();
    }
    static std::vector<BYTE> Words(std::initializer_list<DWORD> words) {
        std::vector<BYTE> bytes;
        for (DWORD w : words) {
            const auto b = Word(w);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        return bytes;
    }
    // Builds a field of exactly the given size: longer text is cut, shorter text is followed by
    // zeros. "+dc:title" in 128 bytes is 18 bytes of text and 110 zeros. Text that fills the field
    // gets no terminator.
    static std::vector<BYTE> Text(std::u16string_view text, std::size_t bytes) {
        std::vector<BYTE> out(bytes);
        std::memcpy(out.data(), text.data(), std::min(bytes, text.size() * 2));
        return out;
    }
    RecordingServices services;
};

TEST_F(ServicePushes, RowsWithoutOperationsPushTheirValues) {
    // A read request that also pushes: the version goes back to the client and to the
    // effect-settings service, as the "module" entry below.
    EXPECT_EQ(Send(IOCTL_MSY_GET_SYDRIVER_VER, {}, 4).error, 0u);
    // The word arrives at the service as a signed LONG, so 0xFFFFFFFF is recorded as -1.
    EXPECT_EQ(Send(IOCTL_MSY_CD_UPDATE_ID, Word(0xFFFFFFFF)).error, 0u);
    EXPECT_EQ(Send(IOCTL_MSY_TP_STATE, Word(2)).error, 0u);
    EXPECT_EQ(Send(IOCTL_MSY_TP_TRACK_DURATION, Words({1, 2, 3})).error, 0u);
    EXPECT_EQ(Send(IOCTL_MSY_TP_ABS_TIME_POS, Words({0, 59, 1})).error, 0u);
    EXPECT_EQ(Send(IOCTL_MSY_TP_TRACK, Word(9)).error, 0u);
    EXPECT_EQ(Send(IOCTL_MSY_CD_SORT_CRITERIA, Text(u"+dc:title", 128)).error, 0u);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"module 268437248", "update -1", "state 2", "duration 1:2:3",
                                                        "position 0:59:1", "track 9", "sort +dc:title"}));
}

TEST_F(ServicePushes, StringsAreBoundedByTheirFieldsWithoutATerminator) {
    const std::u16string sort(64, u'S');
    // 64 characters of two bytes fill the 128 bytes, so Text drops "overflow" and the field ends
    // without a terminator. The driver has to stop at the field's end by itself.
    EXPECT_EQ(Send(IOCTL_MSY_CD_SORT_CRITERIA, Text(sort + u"overflow", 128)).error, 0u);
    // 4001 bytes are 2000 whole characters and half of another. The odd byte must be dropped,
    // which leaves the 2000 characters expected below.
    std::vector<BYTE> uri = Text(std::u16string(2100, u'u'), 4001);  // odd length, no terminator
    EXPECT_EQ(Send(IOCTL_MSY_TP_TRACK_URI, uri).error, 0u);
    ASSERT_EQ(services.calls.size(), 2u);
    EXPECT_EQ(services.calls[0], "sort " + std::string(64, 'S'));
    EXPECT_EQ(services.calls[1], "uri " + std::string(2000, 'u'));
    // Rows whose strings need only 4 bytes read no further than what they received.
    Capabilities(8, 5, 0, 0xF);
    // Five bytes hold "ab" and half of "c". The expected error is the one a failed settings
    // operation gives, so the short text was not turned away for its length.
    for (DWORD code : {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG})
        EXPECT_EQ(Send(code, Text(u"abc", 5)).error, static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    // 520 bytes cut the 300 characters to 260, again with no terminator in the data.
    EXPECT_EQ(Send(IOCTL_MSY_SET_DEV_MIC_MTG, Text(std::u16string(300, u'm'), 520)).error,
              static_cast<DWORD>(ERROR_INTERNAL_ERROR));
}

TEST_F(ServicePushes, AStringThatCannotBeMadeSkipsThePush) {
    win32::fault::Scope faults;
    // Makes the creation of the string fail. The request must still succeed, because the push to
    // the service is a side effect that the client isn't told about.
    win32::fault::inject("SysAllocString", 1, E_OUTOFMEMORY);
    EXPECT_EQ(Send(IOCTL_MSY_TP_TRACK_URI, Text(u"file:///a", 4000)).error, 0u);
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(ServicePushes, TheBrowseAnswerReachesItsWaiterByRequestIdentity) {
    const std::u16string identity(64, u'0');
    HANDLE wait = BeginBrowseWait(identity);
    ASSERT_NE(wait, nullptr);
    // A second waiter with another identity shows that the answer wakes the matching one and not
    // everybody.
    HANDLE other = BeginBrowseWait(u"other");
    std::vector<BYTE> record(sizeof(msy::BrowseAnswerRecord));
    auto* answer = reinterpret_cast<msy::BrowseAnswerRecord*>(record.data());
    std::memcpy(answer->RequestIdentity, identity.data(), identity.size() * 2);
    // 14 bytes are the seven characters without a terminator; the zero-filled record supplies the
    // end of the string.
    std::memcpy(answer->Result, u"<DIDL/>", 14);
    answer->NumberReturned = 1;
    answer->TotalMatches = 2;
    answer->UpdateID = 3;
    EXPECT_EQ(Send(IOCTL_MSY_CD_BROWSE, record).error, 0u);
    // A timeout of 0 requires the event to be set already when the request completes, not some
    // time later.
    EXPECT_EQ(WaitForSingleObject(wait, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(other, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"browse " + std::string(64, '0') + " <DIDL/> 1 2 3"}));
    // Ending the wait here lets the same identity start afresh below, with an event that isn't
    // signalled yet.
    EndBrowseWait(identity);
    EndBrowseWait(u"other");
    // Without the content-directory service nothing is handed over.
    pCDSService = nullptr;
    wait = BeginBrowseWait(identity);
    // The request succeeds even though the answer went nowhere, so the waiter learns of it only by
    // its own timeout.
    EXPECT_EQ(Send(IOCTL_MSY_CD_BROWSE, record).error, 0u);
    EXPECT_EQ(WaitForSingleObject(wait, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EndBrowseWait(identity);
}

}  // namespace
}  // namespace driver_test
