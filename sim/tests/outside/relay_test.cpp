// The relay driver's stand-in: lookup, the three requests, pacing, feedback, the meeting app's
// recording and playing, the virtual endpoints' volume, and the meeting command.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "audio/engine_wav.h"
#include "audio/volume.h"
#include "relay_support.h"
#include "sim/audio.h"
#include "sim/echo_filter.h"
#include "sim/relay.h"
#include "win32/test_support.h"

// The tests act as the client of a simulated relay: they open its microphone and speaker sides,
// issue overlapped requests, move a virtual clock and compare the bytes, times and errors that
// come back. The first group starts and stops the app directly on a driver object, the Meeting
// group runs the whole command on a second thread, and the last test drives it in child processes.
// On the virtual clock, time moves only when a test advances it, so a test first waits until the
// other threads are blocked, then collects completions, then advances. Collecting after the
// advance instead would give completions the wrong time.
extern char** environ;

namespace {

using namespace relay_test;
using win32::audio::engine::SampleFormat;
using namespace std::chrono_literals;

// A frame is 4 bytes (2 channels of 2 bytes), which is the factor 4 in the byte counts of these
// tests. A 10 ms period is thus 480 frames or 1920 bytes.
const SampleFormat kCd16{SampleFormat::Type::pcm, 16, 2, 48000};
constexpr std::size_t kPeriodBytes = 480 * 4;  // 10 ms of 48000/16/2

// Deterministic 16-bit sample bytes; every sample even and a multiple of 4 (exact at half and
// quarter volume).
std::vector<BYTE> pattern(std::size_t bytes, std::uint32_t seed) {
    // The vector starts zeroed and the loop writes whole samples only, so with an odd size the
    // last byte stays 0.
    std::vector<BYTE> out(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each platform for
        // a given seed.
        seed = seed * 1664525u + 1013904223u;
        // The sample comes from the upper half of the state, because the low bits of such a
        // generator repeat after short cycles. The mask clears two bits: 0x1237 becomes 0x1234
        // (4660), whose quarter is exactly 1165. Values from 0x8000 up turn negative, so 0xFFFC is
        // -4 and its quarter -1.
        const auto v = static_cast<std::int16_t>((seed >> 16) & 0xFFFC);
        std::memcpy(out.data() + i, &v, 2);
    }
    return out;
}

// Copies the bytes into 16-bit samples rather than casting the pointer, which avoids alignment and
// aliasing trouble. An odd trailing byte is dropped by the division.
std::vector<std::int16_t> samples(const std::vector<BYTE>& bytes) {
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Members are destroyed in reverse order, so the fixture lets go of its driver before the virtual
// clock ends and the temporary machine root goes away. Keep the driver last.
struct Relay : ::testing::Test {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    std::shared_ptr<sim::RelayDriver> relay = std::make_shared<sim::RelayDriver>();

    // A fatal failure here skips the test body, but TearDown still runs, so withdraw() is also
    // called on a relay that failed to publish.
    void SetUp() override { ASSERT_TRUE(relay->publish()) << GetLastError(); }
    void TearDown() override { relay->withdraw(); }
};

// Keeps four transfers in flight on each side, as the engine service does.
struct Client {
    // Both start invalid so that the destructor can tell which sides were opened.
    HANDLE mic = INVALID_HANDLE_VALUE, speaker = INVALID_HANDLE_VALUE;
    // Each request lives behind a pointer because its OVERLAPPED and its buffers must keep their
    // address while it is pending, even when the vector grows.
    std::vector<std::unique_ptr<Io>> mic_io, speaker_io;
    std::size_t mic_next = 0, speaker_next = 0;  // the ring slot completing next
    std::vector<BYTE> sent, received;            // in completion order
    std::vector<win32::clock::Nanos> mic_done;   // completion times
    // Goes up by one with each microphone transfer, so each period carries its own bytes and a
    // lost, repeated or swapped period shows up in the comparison.
    std::uint32_t seed = 7;
    DWORD failure = ERROR_SUCCESS;               // the first failed completion's error

    // gtest's fatal ASSERT macros can't be used in a constructor, so a side that fails to open is
    // reported and the test goes on.
    Client() {
        mic = open_side(kRelayMicSuffix);
        speaker = open_side(kRelaySpeakerSuffix);
        EXPECT_NE(mic, INVALID_HANDLE_VALUE);
        EXPECT_NE(speaker, INVALID_HANDLE_VALUE);
    }
    // The handles close in the destructor's body, before the members are destroyed. Requests still
    // pending are thus cancelled while their events and buffers still exist.
    ~Client() {
        for (HANDLE h : {mic, speaker})
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // Fills the rings with four transfers a side, so the relay has 40 ms of work before the client
    // must answer. Without the speaker its ring stays empty, which service() allows for.
    void start(bool with_speaker = true) {
        for (int i = 0; i < 4; ++i) {
            mic_io.push_back(std::make_unique<Io>());
            send_mic(*mic_io.back());
            if (!with_speaker) continue;
            speaker_io.push_back(std::make_unique<Io>());
            // Only the output buffer is sized: a speaker transfer with input is refused, just as a
            // microphone transfer with output is.
            speaker_io.back()->out.resize(kPeriodBytes);
            speaker_io.back()->send(speaker, IOCTL_VADRV_TRANSFER);
        }
    }
    // Overwrites the request's input buffer, so call it only for a new request or for a completed
    // one whose bytes have already been saved.
    void send_mic(Io& io) {
        io.in = pattern(kPeriodBytes, seed++);
        io.send(mic, IOCTL_VADRV_TRANSFER);
        // A transfer whose period is already due (the relay catching up after a late wake) can
        // complete before the call returns; the completion is collected the same way.
        EXPECT_TRUE(io.error == ERROR_IO_PENDING || io.error == ERROR_SUCCESS) << io.error;
    }
    // Collects the completed transfers in issue order and issues the next ones.
    void service() {
        // Stops at the first slot still pending, which keeps the collected data in issue order.
        // The empty check comes first because indexing and the modulo below need at least one
        // slot.
        while (!mic_io.empty() && mic_io[mic_next]->done()) {
            Io& io = *mic_io[mic_next];
            if (DWORD e = io.result(mic); e != ERROR_SUCCESS) {
                // Only the first error is kept. The failed slot is not issued again and mic_next
                // stays on it, so a later call meets the same failure and returns here again,
                // before reaching the speaker side.
                if (failure == ERROR_SUCCESS) failure = e;
                return;
            }
            // The bytes must be saved before send_mic() refills the same buffer.
            sent.insert(sent.end(), io.in.begin(), io.in.end());
            // This is the virtual time of collection. It equals the completion time only if the
            // caller services before moving the clock on.
            mic_done.push_back(win32::clock::monotonic());
            send_mic(io);
            // With four slots the index runs 0, 1, 2, 3, 0. The slot just issued again is now the
            // newest, so the next one is the oldest in flight. If transfers complete at once, the
            // loop can go round the ring more than once in a call.
            mic_next = (mic_next + 1) % mic_io.size();
        }
        while (!speaker_io.empty() && speaker_io[speaker_next]->done()) {
            Io& io = *speaker_io[speaker_next];
            if (DWORD e = io.result(speaker); e != ERROR_SUCCESS) {
                if (failure == ERROR_SUCCESS) failure = e;
                return;
            }
            // A completed speaker transfer must be full: the relay fills a period without far-end
            // data with silence rather than returning fewer bytes.
            EXPECT_EQ(io.bytes, kPeriodBytes);
            received.insert(received.end(), io.out.begin(), io.out.end());
            io.send(speaker, IOCTL_VADRV_TRANSFER);
            speaker_next = (speaker_next + 1) % speaker_io.size();
        }
    }
    // Runs until `periods` microphone transfers have completed (only the relay waits on time).
    void run(std::size_t periods) {
        // `periods` is the total since the client was created, not an increment, so callers add it
        // to mic_done.size(). The failure test ends the loop when transfers are no longer issued
        // and the count can't grow.
        while (mic_done.size() < periods && failure == ERROR_SUCCESS) {
            step(1);
            service();
        }
    }
};

TEST_F(Relay, LookupFindsBothSidesAndOpensTheirForms) {
    const auto paths = relay_interfaces();
    // One interface for each side. The check is fatal because the cases below need both.
    ASSERT_EQ(paths.size(), 2u);
    for (const std::u16string suffix : {kRelayMicSuffix, kRelaySpeakerSuffix}) {
        SCOPED_TRACE(win32::utf16_to_utf8(suffix));
        const auto path = relay_side_path(suffix);
        ASSERT_TRUE(path);
        // relay_side_path() returns prefix + infix + suffix, so cutting the lengths of the last
        // two leaves the bare prefix from which the other forms are built.
        const std::u16string prefix = path->substr(0, path->size() - suffix.size() - std::u16string(kRelayPathInfix).size());
        struct Case {
            std::u16string path;
            bool opens;
        } cases[] = {
            {*path, true},                                                   // the service's form
            {prefix + suffix, true},                                          // the interface path
            {win32::to_lower(prefix) + u"\\VADRV" + win32::to_lower(suffix), true},  // letter case
            {prefix + kRelayPathInfix + u"\\WaveOther", false},
            {prefix, false},
        };
        for (const Case& c : cases) {
            HANDLE h = CreateFileW(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            // Compares the outcome with the expectation in both directions: a path that opens
            // though it should not fails the test as well.
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << win32::utf16_to_utf8(c.path);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    // TearDown withdraws the relay a second time after this, so withdraw() has to accept a relay
    // that is already withdrawn.
    relay->withdraw();
    EXPECT_TRUE(relay_interfaces().empty());
}

TEST_F(Relay, WaitFormatPendsUntilTheAppStartsAndReportsItsFormat) {
    struct Case {
        const char* name;
        SampleFormat format;
        WORD bits;
        GUID subformat;
    } cases[] = {
        {"48000/16/2", {SampleFormat::Type::pcm, 16, 2, 48000}, 16, KSDATAFORMAT_SUBTYPE_PCM},
        {"44100/24/1", {SampleFormat::Type::pcm, 24, 1, 44100}, 24, KSDATAFORMAT_SUBTYPE_PCM},
        {"48000/32f/2", {SampleFormat::Type::ieee_float, 32, 2, 48000}, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so its handles close before the next format is tried.
        Client client;
        Io mic, speaker;
        for (auto [io, h] : {std::pair{&mic, client.mic}, std::pair{&speaker, client.speaker}}) {
            // 40 bytes is the size of WAVEFORMATEXTENSIBLE: an 18-byte WAVEFORMATEX followed by 22
            // bytes of extension. The relay refuses a buffer of 39.
            io->out.resize(40);
            io->send(h, IOCTL_VADRV_WAIT_FORMAT);
            EXPECT_EQ(io->error, ERROR_IO_PENDING);
        }
        // Shows that time alone does not complete the request; only the start of the app does.
        win32::clock::advance(5s);
        EXPECT_FALSE(mic.done());
        EXPECT_FALSE(speaker.done());
        relay->start_app(c.format, {}, false, 0);
        for (auto [io, h] : {std::pair{&mic, client.mic}, std::pair{&speaker, client.speaker}}) {
            // Checked straight after start_app() with no clock step between, so the waiting
            // requests must be completed by the time that call returns.
            ASSERT_TRUE(io->done());
            ASSERT_EQ(io->result(h), ERROR_SUCCESS);
            ASSERT_EQ(io->bytes, 40u);
            WAVEFORMATEXTENSIBLE f;
            std::memcpy(&f, io->out.data(), 40);
            // Bytes in a frame. For 44100/24/1 this is 24 / 8 * 1 = 3, which gives 132300 bytes a
            // second below.
            const WORD block = static_cast<WORD>(c.bits / 8 * c.format.channels);
            EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(f.Format.cbSize, 22);
            EXPECT_EQ(f.Format.nChannels, c.format.channels);
            EXPECT_EQ(f.Format.nSamplesPerSec, c.format.rate);
            EXPECT_EQ(f.Format.nBlockAlign, block);
            EXPECT_EQ(f.Format.nAvgBytesPerSec, c.format.rate * block);
            EXPECT_EQ(f.Format.wBitsPerSample, c.bits);
            EXPECT_EQ(f.Samples.wValidBitsPerSample, c.bits);
            EXPECT_EQ(f.SubFormat, c.subformat);
        }
        // While the app streams, the format comes at once.
        DWORD bytes = 0;
        EXPECT_EQ(request(client.mic, IOCTL_VADRV_WAIT_FORMAT, {}, 40, &bytes), ERROR_SUCCESS);
        EXPECT_EQ(bytes, 40u);
        // Without this the next case's format requests would complete at once instead of pending.
        relay->stop_app();
    }
}

TEST_F(Relay, FeedbackNudgesADriftingClockAndOtherValuesAreRefused) {
    // The last argument makes the app's clock run 2000 ppm fast, so a nominal 10 ms period takes
    // 10 / 1.002 ms.
    relay->start_app(kCd16, {}, false, 2000);
    Client client;
    client.start(false);
    // Gets the transfers flowing first, which also ensures that an earlier completion exists for
    // the `from - 1` below.
    client.run(10);
    // 100 periods at each feedback value, timed from the period the feedback followed.
    std::map<int, double> ms;
    for (int value : {0, -1, +1}) {
        ASSERT_EQ(request(client.mic, IOCTL_VADRV_SET_FEEDBACK, feedback(value), 0), ERROR_SUCCESS);
        const std::size_t from = client.mic_done.size();
        client.run(from + 100);
        // Measures from the last completion before the run, at index from - 1, to the one at from
        // + 99. That spans exactly 100 periods; starting at `from` would span 99.
        ms[value] = std::chrono::duration<double, std::milli>(client.mic_done.back() - client.mic_done[from - 1]).count();
        EXPECT_EQ(relay->stats().feedback[sim::RelayDriver::kMic], value);
    }
    // Each feedback step shifts the pace by 2000 ppm. -1 cancels the drift for 1000 ms, 0 leaves
    // it for about 998.00 ms, and +1 adds to it for about 996.02 ms. The tolerance of 0.01 ms is
    // far below the 2 ms between them.
    EXPECT_NEAR(ms[-1], 1000.0, 0.01) << "slower takes the 2000 ppm back out";
    EXPECT_NEAR(ms[0], 1000.0 / 1.002, 0.01);
    EXPECT_NEAR(ms[+1], 1000.0 / 1.004, 0.01);

    struct Bad {
        const char* name;
        std::vector<BYTE> in;
        std::size_t out;
    } bad[] = {
        {"+2", feedback(2), 0}, {"-2", feedback(-2), 0}, {"INT_MIN", feedback(INT_MIN), 0},
        {"3 bytes", {1, 0, 0}, 0}, {"5 bytes", {1, 0, 0, 0, 0}, 0}, {"an output buffer", feedback(1), 4},
    };
    // Value, input size and output size are each refused on their own: the last case carries a
    // valid +1 and fails only for its output buffer.
    for (const Bad& b : bad) EXPECT_EQ(request(client.mic, IOCTL_VADRV_SET_FEEDBACK, b.in, b.out), ERROR_INVALID_PARAMETER) << b.name;
    // The refused requests changed neither the value, still +1 from the last loop pass, nor the
    // count, still the three accepted ones.
    EXPECT_EQ(relay->stats().feedback[sim::RelayDriver::kMic], +1);
    EXPECT_EQ(relay->stats().feedbacks[sim::RelayDriver::kMic], 3u);
    relay->stop_app();
    // Stopping the app fails the four microphone transfers in flight; collecting the first of them
    // records the error.
    client.service();
    EXPECT_EQ(client.failure, ERROR_NOT_READY);
}

TEST_F(Relay, BadRequestsAreRefusedAndPendingOnesEndCleanly) {
    Client client;
    // Before the app streams, a transfer is not ready.
    EXPECT_EQ(request(client.mic, IOCTL_VADRV_TRANSFER, pattern(kPeriodBytes, 1), 0), ERROR_NOT_READY);
    // The app must be streaming here, or the transfer cases would fail as not ready before their
    // sizes were judged.
    relay->start_app(kCd16, {}, false, 0);
    // The transfer sizes sit just past the limits for 4-byte frames: 1922 is 480 frames plus 2
    // bytes, and 48001 * 4 is one frame more than a second.
    struct Bad {
        const char* name;
        bool speaker;
        DWORD code;
        std::size_t in, out;
        DWORD error;
    } bad[] = {
        {"unknown code", false, 0x8000000C, 0, 0, ERROR_INVALID_FUNCTION},
        {"another device type", true, 0x9C40E0A0, 4, 4, ERROR_INVALID_FUNCTION},
        {"format into 39 bytes", false, IOCTL_VADRV_WAIT_FORMAT, 0, 39, ERROR_INVALID_PARAMETER},
        {"format with input", true, IOCTL_VADRV_WAIT_FORMAT, 4, 40, ERROR_INVALID_PARAMETER},
        {"empty microphone period", false, IOCTL_VADRV_TRANSFER, 0, 0, ERROR_INVALID_PARAMETER},
        {"part of a frame", false, IOCTL_VADRV_TRANSFER, 1922, 0, ERROR_INVALID_PARAMETER},
        {"over a second", false, IOCTL_VADRV_TRANSFER, 48001 * 4, 0, ERROR_INVALID_PARAMETER},
        {"microphone with output", false, IOCTL_VADRV_TRANSFER, 1920, 1920, ERROR_INVALID_PARAMETER},
        {"speaker with input", true, IOCTL_VADRV_TRANSFER, 1920, 1920, ERROR_INVALID_PARAMETER},
        {"speaker part of a frame", true, IOCTL_VADRV_TRANSFER, 0, 3, ERROR_INVALID_PARAMETER},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(request(b.speaker ? client.speaker : client.mic, b.code, std::vector<BYTE>(b.in, 0), b.out), b.error)
            << b.name;

    // Pending transfers fail when the app stops; the next format request pends again.
    client.start();
    // Three periods complete and are issued again, so both rings are full when the app stops.
    client.run(3);
    relay->stop_app();
    client.service();
    EXPECT_EQ(client.failure, ERROR_NOT_READY);
    EXPECT_EQ(request(client.speaker, IOCTL_VADRV_TRANSFER, {}, kPeriodBytes), ERROR_NOT_READY);
    Io wait;
    wait.out.resize(40);
    wait.send(client.mic, IOCTL_VADRV_WAIT_FORMAT);
    EXPECT_EQ(wait.error, ERROR_IO_PENDING);
    ASSERT_TRUE(CancelIoEx(client.mic, &wait.ov));
    // The cancelled request must be complete as soon as CancelIoEx returns; the clock does not
    // move in between.
    ASSERT_TRUE(wait.done());
    EXPECT_EQ(wait.result(client.mic), ERROR_OPERATION_ABORTED);

    // Requests still pending when their handle closes are dropped by the relay.
    relay->start_app(kCd16, {}, false, 0);
    {
        // A second handle on the microphone side, opened while the client still holds its own.
        HANDLE h = open_side(kRelayMicSuffix);
        Io transfer;
        transfer.in = pattern(kPeriodBytes, 3);
        transfer.send(h, IOCTL_VADRV_TRANSFER);
        EXPECT_EQ(transfer.error, ERROR_IO_PENDING);
        // Closes the handle while the request and its buffer still exist, as the checks below read
        // the request's state.
        CloseHandle(h);
        EXPECT_TRUE(transfer.done());
        // The handle is gone, so GetOverlappedResult can't be asked; the status is read from the
        // OVERLAPPED itself.
        EXPECT_EQ(static_cast<NTSTATUS>(transfer.ov.Internal), STATUS_CANCELLED);
    }
    relay->stop_app();
    relay->start_app(kCd16, {}, false, 0);
    // Runs the restarted app for a second with no client. The request from the closed handle was
    // destroyed at the end of the block above, so a relay that still held it would now touch freed
    // memory.
    win32::clock::advance(1s);
    relay->stop_app();
}

// The app's volume: each side at full, half and quarter volume and muted.
TEST_F(Relay, VirtualEndpointsVolumeAndMuteApplyToThePlayingAndTheRecording) {
    ASSERT_EQ(sim::install_relay_endpoints(), S_OK);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IMMDeviceEnumerator* devices = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&devices)),
              S_OK);
    // Returns an interface the caller must release. The device can be released here because the
    // activated interface holds its own reference. The checks are EXPECT because a lambda
    // returning a value can't use the fatal macros.
    auto volume_of = [&](EDataFlow flow) {
        IMMDevice* d = nullptr;
        IAudioEndpointVolume* v = nullptr;
        EXPECT_EQ(devices->GetDevice(sim::relay_endpoint_id(flow).c_str(), &d), S_OK);
        EXPECT_EQ(d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&v)), S_OK);
        d->Release();
        return v;
    };
    IAudioEndpointVolume* mic_volume = volume_of(eCapture);
    IAudioEndpointVolume* speaker_volume = volume_of(eRender);
    // One second of far end, while the four cases play 4 * 5 = 20 periods, 200 ms. The played data
    // thus never runs out and received sample i can be compared with played sample i.
    const std::vector<BYTE> far = pattern(48000 * 4, 99);
    relay->start_app(kCd16, far, true, 0);
    Client client;
    // The clock has not moved since start_app(), so no period starves before the first transfer,
    // and sample i of the recording is sample i the client sent.
    client.start();
    struct Case {
        const char* name;
        float scalar;
        BOOL muted;
        double gain;
    } cases[] = {{"full", 1.0f, FALSE, 1.0}, {"half", 0.5f, FALSE, 0.5}, {"quarter", 0.25f, FALSE, 0.25}, {"muted", 1.0f, TRUE, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (IAudioEndpointVolume* v : {mic_volume, speaker_volume}) {
            ASSERT_TRUE(SUCCEEDED(v->SetMasterVolumeLevelScalar(c.scalar, nullptr)));
            ASSERT_TRUE(SUCCEEDED(v->SetMute(c.muted, nullptr)));
        }
        relay->refresh_volumes();  // the change applies from the next completions on
        // These are byte offsets; the loops below halve them to get sample indexes.
        const std::size_t from_sent = client.sent.size(), from_received = client.received.size();
        const std::size_t from_recorded = relay->recording().size();
        // The four transfers in flight were issued under the former volume, yet are expected at
        // the new one: the gain is applied when a transfer completes, not when it is issued.
        client.run(client.mic_done.size() + 5);
        const auto recorded = samples(relay->recording());
        const auto sent = samples(client.sent);
        ASSERT_GE(recorded.size(), from_recorded / 2 + (sent.size() - from_sent / 2));
        // Exact equality holds because the samples are multiples of 4: -8 at a quarter is -2, with
        // nothing to round. Only the samples of this case are compared, as earlier ones had
        // another gain.
        for (std::size_t i = from_sent / 2; i < sent.size(); ++i)
            ASSERT_EQ(recorded[i], static_cast<std::int16_t>(sent[i] * c.gain)) << i;
        const auto received = samples(client.received);
        const auto played = samples(far);
        for (std::size_t i = from_received / 2; i < received.size(); ++i)
            ASSERT_EQ(received[i], static_cast<std::int16_t>(played[i] * c.gain)) << i;
    }
    relay->stop_app();
    // The interfaces must be released before CoUninitialize() ends COM on this thread.
    mic_volume->Release();
    speaker_volume->Release();
    devices->Release();
    CoUninitialize();
}

TEST(RelayEndpoints, InstallAddsBothWithAudioClientsAndUninstallRemovesThem) {
    win32::testing::TempMachineRoot root;
    std::ostringstream out, err;
    ASSERT_EQ(sim::run_relay({"install"}, out, err), 0) << err.str();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IMMDeviceEnumerator* devices = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&devices)),
              S_OK);
    for (EDataFlow flow : {eRender, eCapture}) {
        IMMDeviceCollection* all = nullptr;
        ASSERT_EQ(devices->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &all), S_OK);
        UINT n = 0;
        all->GetCount(&n);
        // The machine root is new, so the relay's endpoint is the only active one in each
        // direction.
        ASSERT_EQ(n, 1u);
        IMMDevice* d = nullptr;
        ASSERT_EQ(all->Item(0, &d), S_OK);
        IPropertyStore* props = nullptr;
        ASSERT_EQ(d->OpenPropertyStore(STGM_READ, &props), S_OK);
        PROPVARIANT name;
        ASSERT_EQ(props->GetValue(PKEY_Device_FriendlyName, &name), S_OK);
        EXPECT_NE(std::u16string_view(name.pwszVal).find(kRelayEndpointName), std::u16string_view::npos);
        PropVariantClear(&name);
        props->Release();
        IAudioClient3* client = nullptr;
        ASSERT_EQ(d->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);
        WAVEFORMATEX* format = nullptr;
        UINT32 period = 0;
        // The call allocates the format, which the caller frees with CoTaskMemFree.
        ASSERT_EQ(client->GetCurrentSharedModeEnginePeriod(&format, &period), S_OK);
        // 480 frames are 10 ms at 48000 Hz, the relay's own period.
        EXPECT_EQ(period, 480u);
        CoTaskMemFree(format);
        client->Release();
        d->Release();
        all->Release();
    }
    ASSERT_EQ(sim::run_relay({"uninstall"}, out, err), 0) << err.str();
    for (EDataFlow flow : {eRender, eCapture}) {
        IMMDevice* d = nullptr;
        EXPECT_NE(devices->GetDevice(sim::relay_endpoint_id(flow).c_str(), &d), S_OK);
    }
    // A verb the command does not know gives exit code 2, as bad meeting options do.
    EXPECT_EQ(sim::run_relay({"reinstall"}, out, err), 2);
    devices->Release();
    CoUninitialize();
}

// ---- The meeting command ---------------------------------------------------------------------

struct Meeting : ::testing::Test {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    // The command's thread writes these streams and rc, so the tests read them only after joining
    // it.
    std::ostringstream out, err;
    int rc = -1;
    std::thread thread;

    void start(sim::Arguments args) {
        // The arguments are captured by value because the thread outlives this call. A test that
        // calls start() twice must join in between: assigning to a std::thread that is still
        // joinable ends the program.
        thread = std::thread([this, args] { rc = sim::run_meeting(args, out, err); });
        win32::clock::wait_until_blocked(1);  // waiting for a client
    }
    void TearDown() override {
        // Covers tests that leave early through a fatal check: destroying a joinable std::thread
        // would end the program.
        if (thread.joinable()) thread.join();
    }
};

TEST_F(Meeting, PlaysAndRecordsBitExactAtTheAppsPace) {
    const SampleFormat format = kCd16;
    // 48000 bytes are 12000 frames or 25 whole periods, half of what the client receives in the
    // test.
    const std::vector<BYTE> far = pattern(48000 / 4 * 4, 42);  // 0.25 s
    const auto far_wav = root.path() / "far.wav", out_wav = root.path() / "out.wav";
    ASSERT_EQ(win32::audio::engine::write_wav(far_wav, format, far), S_OK);
    // The end falls halfway between period 50 at 500 ms and period 51 at 510 ms, so exactly 50
    // periods complete whatever the order of events at the end.
    start({"--play", far_wav.string(), "--record", out_wav.string(), "--seconds", "0.505"});
    // Must come after start(): it is the command that publishes the relay whose sides are opened
    // here.
    Client client;
    const auto begin = win32::clock::monotonic();
    const auto wall = win32::clock::system_time();
    client.start();
    const auto end = begin + 505ms;
    for (;;) {
        // Two threads wait on the clock while a client is served. Once both are blocked, all that
        // was due at this time has run and its completions can be collected.
        win32::clock::wait_until_blocked(2);
        client.service();
        win32::clock::wait_until_blocked(2);  // the relay has taken the new transfers
        // Read before advancing, because after the last step the command's threads finish. Waiting
        // for two blocked threads once more would then never succeed.
        const bool last = win32::clock::next_deadline() >= end;
        win32::clock::advance_to_next_deadline();
        if (last) break;
    }
    thread.join();
    // Collects the transfers that failed when the app stopped, which sets client.failure.
    client.service();
    EXPECT_EQ(rc, 0) << err.str();
    EXPECT_EQ(client.failure, ERROR_NOT_READY) << "the app stopped\n" << out.str();
    // N transfers take N periods.
    ASSERT_EQ(client.mic_done.size(), 50u);
    // Compares with the start time rather than the previous completion, so that even a small error
    // in each period would add up and be seen.
    for (std::size_t n = 1; n <= client.mic_done.size(); ++n)
        ASSERT_EQ(client.mic_done[n - 1] - begin, n * 10ms) << n;
    // The recording is what the client sent; the client received the far end, then silence.
    win32::audio::engine::WavFile recorded;
    ASSERT_EQ(win32::audio::engine::read_wav(out_wav, &recorded), S_OK);
    EXPECT_EQ(recorded.format, format);
    // `sent` holds completed transfers only, so the four that failed at the end belong to neither
    // side of the comparison.
    EXPECT_EQ(recorded.data, client.sent);
    ASSERT_EQ(client.received.size(), 50 * kPeriodBytes);
    EXPECT_TRUE(std::equal(far.begin(), far.end(), client.received.begin()));
    EXPECT_TRUE(std::all_of(client.received.begin() + far.size(), client.received.end(), [](BYTE b) { return b == 0; }));
    // 50 periods of 480 frames make 24000.
    EXPECT_NE(out.str().find("meeting done: mic 24000 frames, speaker 24000 frames"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("starved mic 0 speaker 0"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("starved in the recording (first frame+frames): none\n"), std::string::npos) << out.str();
    // The recording's first frame is the client's first transfer, at the wall-clock time it came.
    char began[96];
    std::snprintf(began, sizeof began, "meeting: the recording began at %.6f s (wall clock, since the epoch)\n",
                  std::chrono::duration<double>(wall).count());
    EXPECT_NE(out.str().find(began), std::string::npos) << out.str();
}

TEST_F(Meeting, AStarvedPeriodIsRecordedAsSilence) {
    const auto out_wav = root.path() / "out.wav";
    // Ten whole periods fit before the end at 105 ms.
    start({"--record", out_wav.string(), "--seconds", "0.105"});
    Client client;
    client.start();
    // The client falls silent after its four transfers: periods 5 to 10 starve.
    for (int i = 0; i < 11; ++i) {
        // Eleven steps: ten period deadlines and then the end at 105 ms. The client's completions
        // are deliberately not collected, so nothing is issued again.
        win32::clock::wait_until_blocked(2);
        win32::clock::advance_to_next_deadline();
    }
    thread.join();
    EXPECT_EQ(rc, 0) << err.str();
    win32::audio::engine::WavFile recorded;
    ASSERT_EQ(win32::audio::engine::read_wav(out_wav, &recorded), S_OK);
    ASSERT_EQ(recorded.data.size(), 10 * kPeriodBytes);
    std::vector<BYTE> first;
    // The requests were never issued again, so their input buffers still hold the first four
    // periods.
    for (auto& io : client.mic_io) first.insert(first.end(), io->in.begin(), io->in.end());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), recorded.data.begin()));
    EXPECT_TRUE(std::all_of(recorded.data.begin() + first.size(), recorded.data.end(), [](BYTE b) { return b == 0; }));
    EXPECT_NE(out.str().find("starved mic 6 speaker 6"), std::string::npos) << out.str();
    // The gap starts after 4 * 480 = 1920 frames and lasts 6 * 480 = 2880 frames, reported as one
    // run.
    EXPECT_NE(out.str().find("starved in the recording (first frame+frames): 1920+2880\n"), std::string::npos) << out.str();
}

// The relay's own thread wakes 90 ms late (the clock jumps 100 ms at once): the periods that came
// due meanwhile are the client's next transfers when it answers the late completions, and starve
// only when it does not answer within a period.
TEST_F(Meeting, ALateWakeOfTheRelayIsNotCountedAgainstTheClient) {
    const struct {
        bool answers;
        const char* starved;
    } cases[] = {{true, "starved mic 0 speaker 0"}, {false, "starved mic 16 speaker 16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers ? "the client answers" : "the client stays silent");
        const auto out_wav = root.path() / "out.wav";
        // Clears the first case's output, which would otherwise still be there for the searches
        // below.
        out.str("");
        start({"--record", out_wav.string(), "--seconds", "0.205"});
        Client client;
        const auto begin = win32::clock::monotonic();
        client.start();
        // The relay must have taken the four transfers and gone to sleep before the jump, or it
        // would not wake late.
        win32::clock::wait_until_blocked(2);
        win32::clock::advance(100ms);
        if (c.answers) {
            // The four late completions, then the catching up, four transfers at a time, with
            // the clock standing still.
            for (int round = 0; round < 4 && client.mic_done.size() < 10; ++round) {
                // Ten periods are due at 100 ms but only four transfers are in flight, so the
                // client must answer twice more: 4, then 8, then 10 completions. Each wait lets
                // the relay take the new transfers before they are collected.
                win32::clock::wait_until_blocked(2);
                client.service();
                win32::clock::wait_until_blocked(2);
                client.service();
            }
            ASSERT_GE(client.mic_done.size(), 10u) << "the periods of the late wake were not taken from the client";
            // All ten periods were caught up without the clock moving, so none of them could
            // starve for lack of time.
            EXPECT_EQ(win32::clock::monotonic() - begin, 100ms);
        }
        for (;;) {
            win32::clock::wait_until_blocked(2);
            if (c.answers) client.service();
            win32::clock::wait_until_blocked(2);
            // The remaining ten periods run at the normal pace up to the end at 205 ms. The silent
            // client has filled 4 of the 20 periods, which leaves the 16 starved ones expected
            // above.
            const bool last = win32::clock::next_deadline() >= begin + 205ms;
            win32::clock::advance_to_next_deadline();
            if (last) break;
        }
        thread.join();
        EXPECT_EQ(rc, 0) << err.str();
        EXPECT_NE(out.str().find(c.starved), std::string::npos) << out.str();
        win32::audio::engine::WavFile recorded;
        ASSERT_EQ(win32::audio::engine::read_wav(out_wav, &recorded), S_OK);
        ASSERT_EQ(recorded.data.size(), 20 * kPeriodBytes);
        if (c.answers) {
            // Every period is the client's, in its order.
            EXPECT_TRUE(std::equal(client.sent.begin(), client.sent.end(), recorded.data.begin()));
            // The comparison above covers only the length of `sent`; equal sizes show that nothing
            // else was recorded after it.
            EXPECT_EQ(client.sent.size(), recorded.data.size());
        } else {
            std::vector<BYTE> first;
            for (auto& io : client.mic_io) first.insert(first.end(), io->in.begin(), io->in.end());
            EXPECT_TRUE(std::equal(first.begin(), first.end(), recorded.data.begin()));
            EXPECT_TRUE(std::all_of(recorded.data.begin() + first.size(), recorded.data.end(), [](BYTE b) { return b == 0; }));
        }
    }
}

TEST_F(Meeting, NoClientEndsWithTheMessageAndLeavesNothingRunning) {
    start({"--wait", "2"});
    win32::clock::advance_when_blocked(1);
    thread.join();
    // Exit code 1 is a run that failed, as opposed to 2 for bad usage.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err.str(), "no client served the relay\n");
    // The command has to take down both devices it set up, the relay's interfaces here and the
    // echo filter below.
    EXPECT_TRUE(relay_interfaces().empty());
    HANDLE filter = CreateFileW(kEchoFilterDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(filter, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(MeetingCommand, BadOptionsAndWavFilesAreUsageErrors) {
    win32::testing::TempMachineRoot root;
    const std::string garbage = (root.path() / "garbage.wav").string();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(garbage) << "RIFF....WAVEjunk";
    const std::vector<sim::Arguments> cases = {
        {"--format", "22050/16/2"}, {"--format", "48000/8/2"}, {"--format", "48000/16/5"}, {"--format", "48000/32/2"},
        {"--format", "48000/16"},   {"--seconds", "0"},        {"--seconds", "x"},         {"--wait", "-1"},
        {"--drift", "1.5"},         {"--play", (root.path() / "missing.wav").string()},    {"--play", garbage},
        {"--bogus", "1"},           {"--seconds"},
    };
    // The last case is an option without its value, hence the size check in the message.
    for (const auto& args : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(sim::run_meeting(args, out, err), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    // A microphone's file source is checked when it is set, too.
    sim::create_codec_notebook(true);
    std::ostringstream out, err;
    EXPECT_EQ(sim::run_audio({"source", "Realtek Microphone", "file", garbage}, out, err), 2);
    EXPECT_NE(err.str().find("is not a WAV file"), std::string::npos) << err.str();
}

// ---- Other processes -----------------------------------------------------------------------

struct Child {
    // Stays -1 when the process could not be started.
    pid_t pid = -1;
    int out = -1;  // its standard output
};

// Takes the arguments by value because it puts the program's name in front and passes pointers
// into these strings.
Child spawn_sim(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe and drops the read end, which only the
    // parent uses.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    args.insert(args.begin(), SOUNDRY_SIM_EXE);
    // Built after the insert above, which can move the strings and would leave these pointers
    // dangling. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    // posix_spawn returns an error number rather than -1, and the pid is unspecified on failure,
    // so it is reset.
    if (posix_spawn(&child.pid, SOUNDRY_SIM_EXE, &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now. While it stayed open, a read would
    // never see the end of the output, even after the child exited.
    child.out = pipe_fds[0];
    return child;
}

// Reads the child's output up to (and including) a line that holds `text`, or to its end.
std::string read_until(int fd, const std::string& text) {
    // Reads one byte at a time so that nothing past the line is consumed; later output stays in
    // the pipe for the next call. The second loop finishes the line in which the text was found.
    std::string got;
    char c;
    while (got.find(text) == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
    while (!got.empty() && got.back() != '\n' && ::read(fd, &c, 1) == 1) got += c;
    return got;
}

std::pair<int, std::string> run_sim(std::vector<std::string> args) {
    Child child = spawn_sim(std::move(args));
    // The text is one the child is not expected to print, so this reads to the end. Reading comes
    // before waitpid because a child blocked on a full pipe would never exit.
    const std::string out = read_until(child.out, "\x01never");
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MeetingProcess, AnotherProcessGetsTheFormatAndMutesTheFilter) {
    win32::testing::TempMachineRoot root;  // exported to the children
    Child meeting = spawn_sim({"meeting", "--format", "44100/24/1", "--wait", "120"});
    ASSERT_GT(meeting.pid, 0);
    // Blocks until the other process is ready to be served, so the requests below can't come too
    // early. This test has no virtual clock; the processes run in real time.
    const std::string first = read_until(meeting.out, "waiting for a client");
    ASSERT_NE(first.find("waiting for a client"), std::string::npos) << first;

    const auto [format_rc, format] = run_sim({"ioctl", "{6994AD04-93EF-11D0-A3CC-00A0C9223196}", "0x80000000", "--out", "40"});
    EXPECT_EQ(format_rc, 0) << format;
    // WAVE_FORMAT_EXTENSIBLE, 1 channel, 44100 Hz, 132300 bytes a second, 3-byte frames, 24 bits.
    const std::string expected = "status 0\noutput feff010044ac0000cc040200030018001600";
    // Compares the first 18 bytes, with little-endian fields: 44ac0000 is 0xAC44 = 44100, cc040200
    // is 0x204CC = 132300, and the final 1600 is 22, the size of the extension that follows.
    EXPECT_EQ(format.substr(0, expected.size()), expected) << format;
    const auto [mute_rc, mute] = run_sim({"ioctl", "--path", "\\\\.\\KESTORECFILTER", "0x9C40E0A0", "--in", "01000000", "--out", "4"});
    EXPECT_EQ(mute_rc, 0);
    EXPECT_EQ(mute, "status 0\noutput 00000000\n");
    // The filter was muted by another process and the state is read in this one, so it must be
    // shared between them.
    EXPECT_TRUE(sim::echo_filter_muted());
    const auto [bad_rc, bad] = run_sim({"ioctl", "--path", "\\\\.\\KESTORECFILTER", "0x9C40E0A0", "--in", "02000000", "--out", "4"});
    EXPECT_EQ(bad_rc, 1);
    // 87 is ERROR_INVALID_PARAMETER: as input, 2 is refused where 1 was accepted.
    EXPECT_EQ(bad.substr(0, 9), "status 87") << bad;
    EXPECT_TRUE(sim::echo_filter_muted()) << "no change";

    ::kill(meeting.pid, SIGTERM);
    // Waits for the ended process, so that it is gone before the machine root it uses is removed
    // at the end of the test.
    int status = 0;
    ::waitpid(meeting.pid, &status, 0);
    ::close(meeting.out);
}

}  // namespace
