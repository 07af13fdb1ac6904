// waveOut: wave headers played through an engine render stream, callbacks on a thread per
// device.
#include <mmsystem.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "engine_internal.h"
#include "win32/fault.h"
#include "win32/synch.h"

using namespace win32::audio::engine;
using win32::audio::parse_endpoint_id;

// Implements the waveOut calls on top of Stream. waveOutOpen creates the device behind the handle,
// waveOutWrite appends the caller's headers to its queue, and the stream calls feed to take frames
// from them. Finished headers turn into messages, which run_callbacks delivers in posting order.
// The device's own lock guards the queue, the loop position and the messages, while devices_lock
// guards the set of handles that the calls accept. Headers have to be prepared before they are
// written, and the queue has to be empty before the device is closed.
struct HWAVEOUT__ {
    std::shared_ptr<Stream> stream;
    SampleFormat format;
    DWORD callback_type = CALLBACK_NULL;
    DWORD_PTR callback = 0;
    DWORD_PTR instance = 0;

    // Headers written and not yet done, in order; the play position and the loop in progress.
    std::mutex lock;
    std::deque<WAVEHDR*> queue;
    std::size_t cursor = 0;          // index in queue of the header playing
    std::size_t offset = 0;          // bytes of it handed to the stream
    std::size_t loop_start = SIZE_MAX;
    DWORD loops_left = 0;

    // Messages for the callback thread.
    win32::clock::Condition messages_ready;
    std::deque<std::pair<UINT, DWORD_PTR>> messages;
    bool closing = false;
    std::thread callbacks;

    void post(UINT message, DWORD_PTR param) {  // with `lock` held
        messages.emplace_back(message, param);
        messages_ready.notify_all();
    }

    // Marks the first `count` queued headers done (lock held).
    void complete(std::size_t count) {
        // Count must not exceed the queue's length: feed passes the header just finished plus
        // those before it, waveOutReset the whole queue.
        for (std::size_t i = 0; i < count; ++i) {
            WAVEHDR* h = queue.front();
            queue.pop_front();
            // The flags change before the message is posted, so the callback already sees the
            // header as done.
            h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
            post(WOM_DONE, reinterpret_cast<DWORD_PTR>(h));
        }
        // Both indexes count from the front of the queue, so they shift with it: after two
        // removals, cursor 2 becomes 0.
        cursor -= std::min(cursor, count);
        if (loop_start != SIZE_MAX) loop_start = loop_start >= count ? loop_start - count : SIZE_MAX;
    }

    // One engine period: hand the stream what it has room for (stream lock held).
    void feed(Stream& s) {
        // The order is stream lock, then device lock. Code that holds the device lock must not
        // call anything that takes the stream lock.
        std::lock_guard guard(lock);
        const unsigned block = format.block_align();
        while (cursor < queue.size() && s.render_free() > 0) {
            WAVEHDR* h = queue[cursor];
            // Loop state is set up only when no loop is active. Otherwise each jump back to this
            // header would reload the count and the loop would never end.
            if (offset == 0 && (h->dwFlags & WHDR_BEGINLOOP) && loop_start == SIZE_MAX) {
                loop_start = cursor;
                loops_left = std::max<DWORD>(h->dwLoops, 1);
            }
            // Only whole blocks are played: 10 bytes with a block of 4 count as 8. A header
            // shorter than one block has no frames and is passed over at once.
            const std::size_t length = h->dwBufferLength / block * block;
            const std::size_t frames = (length - offset) / block;
            const std::size_t taken = frames ? s.queue_render(reinterpret_cast<const std::uint8_t*>(h->lpData) + offset, frames) : 0;
            offset += taken * block;
            // The offset stays, so the next period resumes inside this header.
            if (offset < length) break;  // the stream is full
            offset = 0;
            const bool ends_loop = (h->dwFlags & WHDR_ENDLOOP) && loop_start != SIZE_MAX;
            // loops_left includes the pass that just ended: with dwLoops 3 it goes from 3 to 2 to
            // 1, jumping back twice, and the third pass falls through to completion.
            if (ends_loop && loops_left > 1) {
                --loops_left;
                cursor = loop_start;
            } else if (ends_loop || loop_start == SIZE_MAX) {
                loop_start = SIZE_MAX;
                // Incrementing turns the index into a count that includes this header, so all
                // headers of a finished loop are completed together. Done means handed to the
                // stream, which may still have to play it.
                complete(++cursor);
            } else {
                ++cursor;  // inside a loop: done when its last pass has gone
            }
        }
    }

    void run_callbacks() {
        std::unique_lock guard(lock);
        for (;;) {
            messages_ready.wait(guard, [&] { return !messages.empty() || closing; });
            // Pending messages are delivered even while closing; the thread leaves here only when
            // none remain.
            if (messages.empty()) return;
            const auto [message, param] = messages.front();
            messages.pop_front();
            // The callback runs without the lock, so it can call waveOutWrite and other functions
            // that take it.
            guard.unlock();
            if (callback_type == CALLBACK_FUNCTION && callback) {
                reinterpret_cast<WAVEOUTPROC>(callback)(this, message, instance, param, 0);
            } else if (callback_type == CALLBACK_EVENT && callback) {
                // An event carries no message, so opening, a finished header and closing all
                // signal it alike.
                SetEvent(reinterpret_cast<HANDLE>(callback));
            }
            guard.lock();
            if (message == WOM_CLOSE) return;
        }
    }
};

namespace {

std::mutex devices_lock;
// The reference may only be used with devices_lock held.
std::set<HWAVEOUT>& open_devices() {
    static std::set<HWAVEOUT> set;
    return set;
}

// Compares the pointer without dereferencing it, so a handle that was already closed can be
// tested.
bool valid(HWAVEOUT hwo) {
    std::lock_guard lock(devices_lock);
    return open_devices().count(hwo) != 0;
}

// WAVE_MAPPER selects the first device; an id past the end gives nullopt.
std::optional<WaveOutDevice> device(UINT id) {
    const auto devices = wave_out_devices();
    if (devices.empty()) return std::nullopt;
    if (id == WAVE_MAPPER) return devices.front();
    if (id >= devices.size()) return std::nullopt;
    return devices[id];
}

}  // namespace

UINT WINAPI waveOutGetNumDevs() { return static_cast<UINT>(wave_out_devices().size()); }

MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc) {
    if (!pwoc || cbwoc == 0) return MMSYSERR_INVALPARAM;
    // Narrowing keeps WAVE_MAPPER recognizable when it arrives as a pointer-sized -1.
    const auto dev = device(static_cast<UINT>(uDeviceID));
    if (!dev) return MMSYSERR_BADDEVICEID;
    WAVEOUTCAPSW caps{};
    caps.vDriverVersion = 0x0100;
    // Leaves the last of the 32 characters zero as the terminator.
    const std::size_t n = std::min<std::size_t>(dev->name.size(), 31);
    std::copy_n(dev->name.begin(), n, caps.szPname);
    caps.dwFormats = 0x000FFFFF;  // every standard PCM rate, width and channel count
    caps.wChannels = static_cast<WORD>(mix_format(parse_endpoint_id(dev->endpoint_id).value_or(std::pair{eRender, GUID_NULL}).second)
                                           .Format.nChannels);
    // A caller with a smaller structure gets just its leading part.
    std::memcpy(pwoc, &caps, std::min<std::size_t>(cbwoc, sizeof caps));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                            DWORD_PTR dwInstance, DWORD fdwOpen) {
    // Cleared first, so every failure below leaves a null handle.
    if (phwo) *phwo = nullptr;
    if (auto e = win32::fault::check("waveOutOpen")) return MMSYSERR_NOMEM;
    if (!pwfx) return MMSYSERR_INVALPARAM;
    const DWORD type = fdwOpen & CALLBACK_TYPEMASK;
    if ((type != CALLBACK_NULL && type != CALLBACK_FUNCTION && type != CALLBACK_EVENT) ||
        (fdwOpen & ~(CALLBACK_TYPEMASK | WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC | WAVE_MAPPED)))
        return MMSYSERR_INVALFLAG;
    const auto dev = device(uDeviceID);
    if (!dev) return MMSYSERR_BADDEVICEID;
    const auto endpoint = parse_endpoint_id(dev->endpoint_id);
    if (!endpoint || endpoint->first != eRender) return MMSYSERR_NODRIVER;
    const auto format = sample_format(pwfx, sizeof(WAVEFORMATEX) + pwfx->cbSize);
    if (!format) return WAVERR_BADFORMAT;
    // A query ends before anything is created and needs no phwo.
    if (fdwOpen & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    if (!phwo) return MMSYSERR_INVALPARAM;

    auto* hwo = new HWAVEOUT__;
    hwo->format = *format;
    hwo->callback_type = type;
    hwo->callback = dwCallback;
    // The room is rounded up to whole frames plus one; at a rate equal to kMixRate it is
    // kPeriodFrames + 1.
    hwo->instance = dwInstance;
    // One engine period of room (a frame more when the rate differs), refilled every period.
    const std::size_t frames = (static_cast<std::size_t>(kPeriodFrames) * format->rate + kMixRate - 1) / kMixRate + 1;
    hwo->stream = std::make_shared<Stream>(endpoint->second, eRender, *format, frames);
    // No callback thread exists yet, so the device can simply be deleted.
    if (FAILED(hwo->stream->open())) {
        delete hwo;
        return MMSYSERR_NODRIVER;
    }
    // The feeder holds a raw pointer, so the stream has to end before the device is deleted.
    hwo->stream->set_render_feeder([hwo](Stream& s) { hwo->feed(s); });
    {
        // Posted before the thread and the stream start, which makes WOM_OPEN the first message.
        std::lock_guard lock(hwo->lock);
        hwo->post(WOM_OPEN, 0);
    }
    hwo->callbacks = std::thread([hwo] { hwo->run_callbacks(); });
    {
        std::lock_guard lock(devices_lock);
        open_devices().insert(hwo);
    }
    hwo->stream->start();
    *phwo = hwo;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    if (!valid(hwo)) return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR) || !pwh->lpData) return MMSYSERR_INVALPARAM;
    pwh->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    if (!valid(hwo)) return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    // feed changes dwFlags under this lock.
    std::lock_guard lock(hwo->lock);
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    pwh->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    if (!valid(hwo)) return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    std::lock_guard lock(hwo->lock);
    if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (pwh->dwFlags & WHDR_INQUEUE) return MMSYSERR_INVALPARAM;  // already queued
    pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    // The queue stores the caller's pointer, so the header and its data must stay valid until
    // WHDR_DONE is set. The running stream picks it up in a later period.
    hwo->queue.push_back(pwh);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT hwo) {
    if (!valid(hwo)) return MMSYSERR_INVALHANDLE;
    // The stream first, so no period feeds it while the queue empties.
    hwo->stream->stop();
    {
        std::lock_guard lock(hwo->lock);
        hwo->loop_start = SIZE_MAX;
        // Every queued header is returned as done, played or not, with one WOM_DONE each.
        hwo->complete(hwo->queue.size());
        hwo->cursor = hwo->offset = 0;
    }
    hwo->stream->reset();
    // Started again so that headers written later play without reopening.
    hwo->stream->start();
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT hwo) {
    if (!valid(hwo)) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard lock(hwo->lock);
        if (!hwo->queue.empty()) return WAVERR_STILLPLAYING;
    }
    {
        // Removed first, so further calls with this handle get MMSYSERR_INVALHANDLE.
        std::lock_guard lock(devices_lock);
        open_devices().erase(hwo);
    }
    // After this nothing calls feed, so no WOM_DONE can follow WOM_CLOSE.
    hwo->stream.reset();  // ends the stream's thread
    {
        std::lock_guard lock(hwo->lock);
        hwo->post(WOM_CLOSE, 0);
        hwo->closing = true;
    }
    // Waits until the WOM_CLOSE callback has returned, since that thread still uses the device. A
    // thread can't join itself, so closing belongs on a thread other than the callback one.
    hwo->callbacks.join();
    delete hwo;
    return MMSYSERR_NOERROR;
}
