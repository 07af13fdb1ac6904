/*
 * Tests the waveOut functions and the multimedia thread and timer calls against the engine under
 * virtual time. The fixture writes a speaker and a microphone configuration; a test then opens the
 * speaker, queues headers and advances the engine period by period. Sound is checked by reading
 * the endpoint's sink and comparing it with the decoded source, and callbacks are checked through
 * a record shared with the callback function. Headers have to be prepared before they are written,
 * and have to come back before they can be unprepared or the device closed.
 */
#include <gtest/gtest.h>

#include <avrt.h>
#include <mmsystem.h>
#include <sched.h>

#include <atomic>
#include <mutex>

#include "engine_support.h"

namespace engine_waveout_test {

using namespace engine_test;

namespace {

// What the callback has reported. The callback writes it and the test reads it, so both take the
// lock around the two lists. It must outlive the open device, which holds its address as instance
// data.
struct Calls {
    std::mutex lock;
    std::vector<UINT> messages;
    std::vector<WAVEHDR*> done;
    // A manual-reset event, so it stays signalled after the first WOM_DONE even if the test begins
    // to wait later.
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Calls() { CloseHandle(finished); }
};

// The instance value is the Calls address given to waveOutOpen. Messages are kept in order of
// arrival, and for WOM_DONE the first parameter is the header being returned.
void CALLBACK on_wave(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param, DWORD_PTR) {
    auto* calls = reinterpret_cast<Calls*>(instance);
    std::lock_guard lock(calls->lock);
    calls->messages.push_back(message);
    if (message == WOM_DONE) {
        calls->done.push_back(reinterpret_cast<WAVEHDR*>(param));
        // Set after the header is recorded, so a waiter that wakes finds it in the list once it
        // has the lock.
        SetEvent(calls->finished);
    }
}

class WaveOutTest : public EngineTest {
protected:
    // The microphone is configured as well, so a device count of one shows that capture endpoints
    // are not listed as outputs.
    void SetUp() override {
        engine::EndpointConfig config;
        config.flow = eRender;
        ASSERT_EQ(engine::write_config(kSpeaker, config), S_OK);
        engine::EndpointConfig mic;
        mic.flow = eCapture;
        ASSERT_EQ(engine::write_config(kMic, mic), S_OK);
    }
};

}  // namespace

TEST_F(WaveOutTest, DevicesAreTheRenderEndpoints) {
    ASSERT_EQ(waveOutGetNumDevs(), 1u);
    WAVEOUTCAPSW caps{};
    ASSERT_EQ(waveOutGetDevCapsW(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    // The field holds 32 characters including the terminator, which leaves 31 for the name.
    EXPECT_EQ(std::u16string(caps.szPname).size(), 31u);  // the name, cut to the field
    EXPECT_EQ(caps.wChannels, 2);
    EXPECT_EQ(waveOutGetDevCapsW(1, &caps, sizeof caps), MMSYSERR_BADDEVICEID);

    // A list function replaces the configured endpoints. Both entries lead to the same speaker and
    // differ only in name, so device 1, which was refused above, now answers as "Other".
    engine::set_wave_out_devices([] {
        return std::vector<engine::WaveOutDevice>{{win32::audio::endpoint_id(eRender, kSpeaker), u"Realtek Speaker"},
                                                  {win32::audio::endpoint_id(eRender, kSpeaker), u"Other"}};
    });
    EXPECT_EQ(waveOutGetNumDevs(), 2u);
    ASSERT_EQ(waveOutGetDevCapsW(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(caps.szPname), u"Other");
    // Takes the list function away again, so that the opens below do not depend on it.
    engine::set_wave_out_devices(nullptr);

    const WAVEFORMATEXTENSIBLE good = engine::to_waveformat(pcm(16, 2, 48000));
    WAVEFORMATEX bad = good.Format;
    // A plain PCM format with no extension and 12 bits a sample, which the query must refuse.
    bad.wFormatTag = WAVE_FORMAT_PCM;
    bad.cbSize = 0;
    bad.wBitsPerSample = 12;
    // A query only asks whether the format would be accepted. It opens nothing, so no place for a
    // handle is needed.
    EXPECT_EQ(waveOutOpen(nullptr, 0, &good.Format, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutOpen(nullptr, 0, &bad, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(nullptr, 3, &good.Format, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_BADDEVICEID);
    HWAVEOUT hwo = nullptr;
    // Window callbacks are refused. No device was opened, so the close that follows reports an
    // invalid handle.
    EXPECT_EQ(waveOutOpen(&hwo, 0, &good.Format, 0, 0, CALLBACK_WINDOW), MMSYSERR_INVALFLAG);
    EXPECT_EQ(waveOutClose(hwo), MMSYSERR_INVALHANDLE);
}

// A buffer marked as the whole loop plays dwLoops times, then comes back with WOM_DONE.
TEST_F(WaveOutTest, PlaysALoopedBufferTheRightNumberOfTimes) {
    const SampleFormat format = pcm(16, 2, 48000);
    auto pattern = noise(format, 1000);  // not a multiple of the period
    Calls calls;
    WAVEFORMATEX wf = engine::to_waveformat(format).Format;
    // Only the Format part was copied out of the larger structure, so the tag and cbSize must say
    // that no extension follows it.
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.cbSize = 0;
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, 0, &wf, reinterpret_cast<DWORD_PTR>(&on_wave), reinterpret_cast<DWORD_PTR>(&calls),
                          CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(pattern.data());
    header.dwBufferLength = static_cast<DWORD>(pattern.size());
    // Both flags on one header make it the start and the end of the loop. The count is the total
    // number of plays, so 3 means three passes and not three repeats after the first.
    header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    header.dwLoops = 3;
    EXPECT_EQ(waveOutWrite(hwo, &header, sizeof header), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(hwo, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(hwo, &header, sizeof header), MMSYSERR_NOERROR);
    // The header is still queued, so its preparation cannot be undone yet.
    EXPECT_EQ(waveOutUnprepareHeader(hwo, &header, sizeof header), WAVERR_STILLPLAYING);
    // A period is 480 frames. Six periods hold 2880 frames and the seventh takes the last 120, so
    // the eighth is spare and plays silence.
    run_periods(8);  // 3000 frames take 7 periods
    // Waits for the callback before the header's flags are read.
    ASSERT_EQ(WaitForSingleObject(calls.finished, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(header.dwFlags & WHDR_DONE);

    std::vector<float> sink;
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, nullptr), S_OK);
    std::vector<float> expected;
    for (int i = 0; i < 3; ++i) {
        const auto once = decoded(format, pattern);
        expected.insert(expected.end(), once.begin(), once.end());
    }
    ASSERT_GE(sink.size(), expected.size());
    // The comparison is exact: the device was opened with 48000 Hz stereo, and each sample must
    // reach the sink unchanged. Both sides are interleaved floats.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.begin()));
    EXPECT_TRUE(std::all_of(sink.begin() + static_cast<std::ptrdiff_t>(expected.size()), sink.end(), [](float v) { return v == 0; }));

    EXPECT_EQ(waveOutUnprepareHeader(hwo, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    std::lock_guard lock(calls.lock);
    // Three passes still give a single WOM_DONE, because the header comes back only after its last
    // one.
    EXPECT_EQ(calls.messages, (std::vector<UINT>{WOM_OPEN, WOM_DONE, WOM_CLOSE}));
    EXPECT_EQ(calls.done, (std::vector<WAVEHDR*>{&header}));
}

// A loop over two headers repeats both; a reset returns what is still queued.
TEST_F(WaveOutTest, LoopsSpanHeadersAndResetReturnsTheQueue) {
    const SampleFormat format = pcm(16, 1, 48000);
    // Different seeds make the three buffers distinguishable. The first two last exactly one
    // period each, and the third lasts a second, so it is still playing when the test resets the
    // device.
    auto a = noise(format, 480, 1), b = noise(format, 480, 2), c = noise(format, 48000, 3);
    Calls calls;
    const WAVEFORMATEXTENSIBLE wf = engine::to_waveformat(format);
    HWAVEOUT hwo = nullptr;
    ASSERT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &wf.Format, reinterpret_cast<DWORD_PTR>(&on_wave),
                          reinterpret_cast<DWORD_PTR>(&calls), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // The loop count stands on the header that begins the loop; the one that ends it carries only
    // the flag.
    WAVEHDR ha{reinterpret_cast<LPSTR>(a.data()), static_cast<DWORD>(a.size()), 0, 0, WHDR_BEGINLOOP, 2, nullptr, 0};
    WAVEHDR hb{reinterpret_cast<LPSTR>(b.data()), static_cast<DWORD>(b.size()), 0, 0, WHDR_ENDLOOP, 0, nullptr, 0};
    WAVEHDR hc{reinterpret_cast<LPSTR>(c.data()), static_cast<DWORD>(c.size()), 0, 0, 0, 0, nullptr, 0};
    for (WAVEHDR* h : {&ha, &hb, &hc}) {
        ASSERT_EQ(waveOutPrepareHeader(hwo, h, sizeof *h), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(hwo, h, sizeof *h), MMSYSERR_NOERROR);
    }
    run_periods(5);  // a b a b, then the long header begins
    std::vector<float> sink;
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, nullptr), S_OK);
    // Five periods of 480 frames with two channels make 4800 samples, although the source is mono.
    ASSERT_EQ(sink.size(), 5u * 480 * 2);
    const auto fa = decoded(format, a), fb = decoded(format, b);
    // The first pass is checked on the left channel and the second on the right, which also shows
    // that the mono source reaches both. The second pass of the first buffer starts at frame 960,
    // after one pass of 480 + 480 frames.
    for (std::size_t i = 0; i < 480; ++i) {
        ASSERT_EQ(sink[2 * i], fa[i]);
        ASSERT_EQ(sink[2 * (480 + i)], fb[i]);
        ASSERT_EQ(sink[2 * (960 + i) + 1], fa[i]);
        ASSERT_EQ(sink[2 * (1440 + i) + 1], fb[i]);
    }
    // The long header is still queued, so closing fails and the handle stays usable. The reset
    // hands that header back, after which the close succeeds.
    EXPECT_EQ(waveOutClose(hwo), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
    std::lock_guard lock(calls.lock);
    // The looped headers are returned once each despite playing twice, and the order is that of
    // the queue.
    EXPECT_EQ(calls.done, (std::vector<WAVEHDR*>{&ha, &hb, &hc}));
    EXPECT_TRUE(hc.dwFlags & WHDR_DONE);
    EXPECT_FALSE(hc.dwFlags & WHDR_INQUEUE);
}

// Joining a task raises the thread's priority, and leaving it has to restore the earlier
// scheduling exactly. The state is captured before, during and after for that comparison.
TEST(EngineScheduler, ThreadsJoinAndLeaveTasks) {
    DWORD index = 0;
    const win32::Scheduling before = win32::current_scheduling();
    // An index of zero asks for a new task, and the call stores that task's index in its place.
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
    ASSERT_NE(task, nullptr);
    EXPECT_NE(index, 0u);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    // In the task the thread runs in real time where the process may, as it was where not.
    const win32::Scheduling during = win32::current_scheduling();
    if (during.policy != before.policy || during.level != before.level) {
        EXPECT_EQ(during.policy, SCHED_FIFO);
        EXPECT_EQ(during.level, win32::kMultimediaLevel);
    }
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    const win32::Scheduling after = win32::current_scheduling();
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.level, before.level);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    // The handle was used up by the first revert, so a second one fails and sets the last error.
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(task));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Karaoke", &index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
    // Each timeBeginPeriod is matched by a timeEndPeriod with the same value. A period of zero is
    // out of range and is refused.
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
}

}  // namespace engine_waveout_test
