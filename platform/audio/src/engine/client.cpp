// IAudioClient3, IAudioRenderClient and IAudioCaptureClient on the engine's streams.
#include <cstring>
#include <memory>
#include <mutex>

#include <audioclient.h>
#include <objbase.h>

#include "engine_internal.h"
#include "win32/fault.h"

namespace win32::audio::engine {
namespace {

// Answers the audio client interfaces for one shared-mode endpoint by checking arguments and call
// order and passing the work to a Stream. activate_client makes the client, Initialize builds and
// opens its stream, and until that succeeds the calls that need a stream fail with
// AUDCLNT_E_NOT_INITIALIZED. GetService then hands out a render or capture object that shares the
// stream and holds a reference on the client. One mutex guards the client's stream pointer and
// event mode.
constexpr DWORD kKnownFlags = AUDCLNT_STREAMFLAGS_CROSSPROCESS | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                              AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_RATEADJUST |
                              AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

// The copy belongs to the caller, who frees it with CoTaskMemFree. Null means the allocation
// failed, which the callers turn into E_OUTOFMEMORY.
WAVEFORMATEX* task_copy(const WAVEFORMATEXTENSIBLE& format) {
    auto* out = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof format));
    if (out) std::memcpy(out, &format, sizeof format);
    return reinterpret_cast<WAVEFORMATEX*>(out);
}

// A service object of an audio client: it keeps its client alive and works on its stream.
template <class I, const IID& kIid>
class Service : public win32::com::Object<I> {
public:
    // The reference taken here is given back in the destructor, so a program may release its
    // client first and go on using the service.
    Service(IUnknown* owner, std::shared_ptr<Stream> stream) : owner_(owner), stream_(std::move(stream)) {
        owner_->AddRef();
    }

protected:
    ~Service() override { owner_->Release(); }
    void* query(REFIID riid) override { return riid == kIid ? static_cast<I*>(this) : nullptr; }

    IUnknown* owner_;
    std::shared_ptr<Stream> stream_;
};

class RenderClient final : public Service<IAudioRenderClient, IID_IAudioRenderClient> {
public:
    using Service::Service;
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        if (!data) return E_POINTER;
        *data = nullptr;
        return stream_->render_get(frames, data);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
        // Silence is the one flag a render release accepts. Any other bit is refused before the
        // stream is called, so the buffer from GetBuffer is still held afterwards.
        if (flags & ~static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT)) return E_INVALIDARG;
        return stream_->render_release(frames, flags);
    }
};

class CaptureClient final : public Service<IAudioCaptureClient, IID_IAudioCaptureClient> {
public:
    using Service::Service;
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                        UINT64* qpc_position) override {
        if (!data || !frames || !flags) return E_POINTER;
        const HRESULT hr = stream_->capture_get(data, frames, flags, device_position);
        if (qpc_position) {
            LARGE_INTEGER now{};
            QueryPerformanceCounter(&now);
            *qpc_position = static_cast<UINT64>(now.QuadPart);
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override { return stream_->capture_release(frames); }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (!frames) return E_POINTER;
        *frames = stream_->next_packet();
        return S_OK;
    }
};

class AudioClient final : public win32::com::Object<IAudioClient3> {
public:
    AudioClient(const GUID& endpoint, EDataFlow flow) : endpoint_(endpoint), flow_(flow) {}

    // The periodicity and the session are ignored. The lock is held to the end, so of two racing
    // calls one builds the stream and the other finds it already there.
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override {
        if (!format) return E_POINTER;
        std::lock_guard lock(lock_);
        if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        if (mode != AUDCLNT_SHAREMODE_SHARED || duration < 0) return E_INVALIDARG;
        if (flags & ~kKnownFlags) return AUDCLNT_E_INVALID_STREAM_FLAG;
        if (auto e = win32::fault::check("IAudioClient::Initialize")) return HRESULT_FROM_WIN32(*e);
        const auto client = supported(format, (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0);
        if (!client) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // The buffer holds the requested duration, at least the frames of one engine period
        // (one more when the rate differs, since a period's share then varies by a frame). A
        // capture buffer has room for two: its client holds a packet while it works on it, and
        // an engine pass that ran late is followed by the next at once, so with room for one
        // period the next would be lost. A bigger capture buffer adds no latency; a render
        // buffer's size is how far ahead its client plays, so it stays as asked.
        auto frames = static_cast<std::size_t>((duration * client->rate + 9'999'999) / 10'000'000);
        // This division rounds up as well. With a 10 ms period, a client at 44100 Hz and a
        // different mix rate, it gives 441 frames and the extra one makes 442, so a capture buffer
        // holds at least 884.
        std::size_t period = (static_cast<std::size_t>(kPeriodFrames) * client->rate + kMixRate - 1) / kMixRate;
        if (client->rate != kMixRate) ++period;
        frames = std::max(frames, flow_ == eCapture ? 2 * period : period);
        auto stream = std::make_shared<Stream>(endpoint_, flow_, *client, frames);
        const HRESULT hr = stream->open();
        // ERROR_INVALID_DATA is what read_config returns for a malformed endpoint.conf; the client
        // sees it as a lost device. Other failures pass through unchanged.
        if (FAILED(hr)) return hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA) ? AUDCLNT_E_DEVICE_INVALIDATED : hr;
        event_mode_ = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        // The stream is published last, so a failure above leaves the client uninitialized and
        // Initialize may be called again.
        stream_ = std::move(stream);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (!frames) return E_POINTER;
        auto s = stream();
        if (!s) return AUDCLNT_E_NOT_INITIALIZED;
        *frames = static_cast<UINT32>(s->buffer_frames());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        if (!latency) return E_POINTER;
        if (!stream()) return AUDCLNT_E_NOT_INITIALIZED;
        *latency = kPeriod100ns;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        if (!frames) return E_POINTER;
        auto s = stream();
        if (!s) return AUDCLNT_E_NOT_INITIALIZED;
        *frames = s->padding();
        return S_OK;
    }
    // S_OK means the format streams without automatic conversion, and S_FALSE comes with a
    // suggestion in closest that the caller must free.
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override {
        if (!format) return E_POINTER;
        if (closest) *closest = nullptr;
        if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // The closest pointer is required in shared mode only; an exclusive request has already
        // returned, so it may pass null.
        if (mode != AUDCLNT_SHAREMODE_SHARED || !closest) return E_POINTER;
        // Conversion is left out of this first question. A format answered with S_FALSE can still
        // be streamed by giving Initialize the AUTOCONVERTPCM flag.
        const auto client = supported(format, false);
        if (client) return S_OK;
        // Something the engine can convert: the closest match is the mix format.
        if (supported(format, true)) {
            *closest = task_copy(mix_format(endpoint_));
            return *closest ? S_FALSE : E_OUTOFMEMORY;
        }
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // mix_format reads the endpoint's configuration on each call, so a changed channel count shows
    // up here without a new client.
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (!format) return E_POINTER;
        *format = task_copy(mix_format(endpoint_));
        return *format ? S_OK : E_OUTOFMEMORY;
    }
    // Either pointer may be null, but not both. The two periods are equal because the engine runs
    // at one fixed period.
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override {
        if (!default_period && !minimum_period) return E_POINTER;
        if (default_period) *default_period = kPeriod100ns;
        if (minimum_period) *minimum_period = kPeriod100ns;
        return S_OK;
    }
    // An event-driven client has to call Initialize, SetEventHandle and Start in that order. The
    // lock spans the running test and the start, so two concurrent calls on this client cannot
    // both get past the test.
    HRESULT STDMETHODCALLTYPE Start() override {
        std::lock_guard lock(lock_);
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (stream_->running()) return AUDCLNT_E_NOT_STOPPED;
        if (event_mode_ && !stream_->event()) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        stream_->start();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        std::lock_guard lock(lock_);
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        // Stopping a stream that is not running is a success code, not an error.
        if (!stream_->running()) return S_FALSE;
        stream_->stop();
        return S_OK;
    }
    // Unlike Start and Stop, this leaves the state checks to the stream, which refuses while it
    // runs or while a buffer is held.
    HRESULT STDMETHODCALLTYPE Reset() override {
        auto s = stream();
        if (!s) return AUDCLNT_E_NOT_INITIALIZED;
        return s->reset();
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        std::lock_guard lock(lock_);
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        // A handle is accepted only when Initialize was given the EVENTCALLBACK flag; without it
        // the client is expected to poll.
        if (!event_mode_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        if (!event || event == INVALID_HANDLE_VALUE) return E_INVALIDARG;
        stream_->set_event(event);
        return S_OK;
    }
    // Each successful call makes a new object on the same stream. It is handed out without an
    // AddRef, so the count it is created with is the caller's to release.
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto s = stream();
        if (!s) return AUDCLNT_E_NOT_INITIALIZED;
        if (riid == IID_IAudioRenderClient) {
            // The service has to match the direction the client was activated for, since a stream
            // either plays or records.
            if (flow_ != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            *out = static_cast<IAudioRenderClient*>(new RenderClient(static_cast<IAudioClient3*>(this), s));
            return S_OK;
        }
        if (riid == IID_IAudioCaptureClient) {
            if (flow_ != eCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            *out = static_cast<IAudioCaptureClient*>(new CaptureClient(static_cast<IAudioClient3*>(this), s));
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    // IAudioClient2
    HRESULT STDMETHODCALLTYPE IsOffloadCapable(AUDIO_STREAM_CATEGORY, BOOL* capable) override {
        if (!capable) return E_POINTER;
        *capable = FALSE;
        return S_OK;
    }
    // Properties must come before Initialize. Offload is refused, in line with IsOffloadCapable;
    // the other properties are accepted but not stored.
    HRESULT STDMETHODCALLTYPE SetClientProperties(const AudioClientProperties* properties) override {
        if (!properties) return E_POINTER;
        std::lock_guard lock(lock_);
        if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
        return properties->bIsOffload ? AUDCLNT_E_UNSUPPORTED_FORMAT : S_OK;
    }
    // The format is only tested for null, so the limits are the same whatever it describes.
    HRESULT STDMETHODCALLTYPE GetBufferSizeLimits(const WAVEFORMATEX* format, BOOL, REFERENCE_TIME* minimum,
                                                  REFERENCE_TIME* maximum) override {
        if (!format || !minimum || !maximum) return E_POINTER;
        *minimum = kPeriod100ns;
        *maximum = 20'000'000;  // 2 s
        return S_OK;
    }

    // IAudioClient3
    HRESULT STDMETHODCALLTYPE GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* default_period,
                                                        UINT32* fundamental, UINT32* minimum, UINT32* maximum) override {
        if (!format || !default_period || !fundamental || !minimum || !maximum) return E_POINTER;
        const auto f = supported(format, true);
        if (!f) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // The engine period in client frames, rounded down: 10 ms at 22050 Hz are 220.5 frames and
        // give 220. All four results are equal, which leaves the client a single period to choose.
        const UINT32 frames = static_cast<UINT32>(static_cast<std::uint64_t>(kPeriodFrames) * f->rate / kMixRate);
        *default_period = *fundamental = *minimum = *maximum = frames;
        return S_OK;
    }
    // The period is counted in frames of the mix format returned beside it, not of the client's
    // own format. It is written only once the format has been allocated.
    HRESULT STDMETHODCALLTYPE GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* period) override {
        if (!format || !period) return E_POINTER;
        *format = task_copy(mix_format(endpoint_));
        if (!*format) return E_OUTOFMEMORY;
        *period = kPeriodFrames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InitializeSharedAudioStream(DWORD flags, UINT32 period, const WAVEFORMATEX* format,
                                                          LPCGUID session) override {
        if (!format) return E_POINTER;
        const auto f = sample_format(format);
        // The period must be exactly the one GetSharedModeEnginePeriod reports, so both places
        // need the same rounding. A format that cannot be parsed skips this test and is left for
        // Initialize to refuse.
        if (f && period != static_cast<UINT32>(static_cast<std::uint64_t>(kPeriodFrames) * f->rate / kMixRate))
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        // One period is requested as the duration, and Initialize raises it to the smallest buffer
        // it allows for the flow.
        return Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kPeriod100ns, 0, format, session);
    }

private:
    ~AudioClient() override = default;
    void* query(REFIID riid) override {
        // IAudioClient3 derives from the two older interfaces, so one pointer serves all three
        // ids.
        if (riid == IID_IAudioClient || riid == IID_IAudioClient2 || riid == IID_IAudioClient3)
            return static_cast<IAudioClient3*>(this);
        return nullptr;
    }
    // Callers get their own reference and use the stream after the client's lock is released. An
    // empty pointer means Initialize has not succeeded yet.
    std::shared_ptr<Stream> stream() {
        std::lock_guard lock(lock_);
        return stream_;
    }
    // The client format when the engine streams it: any convertible format with automatic
    // conversion, otherwise one with the mix format's rate and channel count.
    std::optional<SampleFormat> supported(const WAVEFORMATEX* format, bool convert) const {
        auto f = sample_format(format);
        if (!f || convert) return f;
        const WAVEFORMATEXTENSIBLE mix = mix_format(endpoint_);
        // Only rate and channel count are compared, so a client may use another sample type than
        // the mix format even without automatic conversion.
        if (f->rate != mix.Format.nSamplesPerSec || f->channels != mix.Format.nChannels) return std::nullopt;
        return f;
    }

    const GUID endpoint_;
    const EDataFlow flow_;
    std::mutex lock_;
    // Empty until Initialize succeeds and never replaced afterwards; the service objects share it.
    std::shared_ptr<Stream> stream_;
    // Taken from the flags of Initialize; it decides whether SetEventHandle is allowed and whether
    // Start insists on an event.
    bool event_mode_ = false;
};

}  // namespace

HRESULT activate_client(std::u16string_view endpoint_id, EDataFlow flow, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const auto parsed = parse_endpoint_id(endpoint_id);
    // The direction given by the id must agree with the requested flow, and eAll is refused
    // because a client serves exactly one direction.
    if (!parsed || parsed->first != flow || (flow != eRender && flow != eCapture)) return E_INVALIDARG;
    if (riid != IID_IAudioClient && riid != IID_IAudioClient2 && riid != IID_IAudioClient3) return E_NOINTERFACE;
    *out = static_cast<IAudioClient3*>(new AudioClient(parsed->second, flow));
    return S_OK;
}

}  // namespace win32::audio::engine
