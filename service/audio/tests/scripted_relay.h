// A relay wave device for tests that answers from a script: the format it reports (and how many
// bytes of it), transfers completed at once with a chosen byte count, the feedback values it
// was sent. Published like the relay ("MaRelay", KSCATEGORY_AUDIO) or as the test asks.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mmreg.h>

#include "common/outside_devices.h"
#include "win32/device_server.h"

namespace audio_fixture {

class ScriptedRelay : public win32::device::Device {
public:
    WAVEFORMATEXTENSIBLE format{};
    DWORD format_bytes = sizeof(WAVEFORMATEXTENSIBLE);
    bool format_pends = false;  // WAIT_FORMAT pends until the handle closes
    DWORD transfer_bytes = ~0u; // bytes a read transfer reports (~0: the whole buffer)
    BYTE transfer_fill = 0x5A;

    std::vector<std::u16string> opened() {
        std::lock_guard lock(lock_);
        return opened_;
    }
    std::vector<LONG> feedback() {
        std::lock_guard lock(lock_);
        return feedback_;
    }

    NTSTATUS on_open(const win32::device::OpenInfo& info) override {
        std::lock_guard lock(lock_);
        opened_.push_back(info.file_name);
        return STATUS_SUCCESS;
    }
    void on_request(const win32::device::RequestPtr& request) override {
        if (request->code() == IOCTL_VADRV_WAIT_FORMAT) {
            if (format_pends) {
                std::lock_guard lock(lock_);
                pending_.push_back(request);
                request->set_cancel_routine([](win32::device::Request&) {});
                return;
            }
            const std::size_t n = std::min<std::size_t>(format_bytes, request->output_length());
            std::memcpy(request->output().data(), &format, std::min(n, sizeof format));
            request->complete(STATUS_SUCCESS, n);
        } else if (request->code() == IOCTL_VADRV_TRANSFER) {
            auto out = request->output();
            std::memset(out.data(), transfer_fill, out.size());
            request->complete(STATUS_SUCCESS, std::min<std::size_t>(transfer_bytes, out.size()));
        } else if (request->code() == IOCTL_VADRV_SET_FEEDBACK && request->input().size() == 4) {
            LONG value;
            std::memcpy(&value, request->input().data(), 4);
            {
                std::lock_guard lock(lock_);
                feedback_.push_back(value);
            }
            request->complete(STATUS_SUCCESS);
        } else {
            request->complete(STATUS_INVALID_PARAMETER);
        }
    }

private:
    std::mutex lock_;
    std::vector<std::u16string> opened_;
    std::vector<LONG> feedback_;
    std::vector<win32::device::RequestPtr> pending_;
};

// 16-bit stereo 48 kHz unless told otherwise.
inline WAVEFORMATEXTENSIBLE PcmFormat(WORD channels = 2, DWORD rate = 48000, WORD bits = 16) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// Publishes `device` with the relay's two interfaces under `instance` and `service`.
inline std::unique_ptr<win32::device::Publication> PublishRelayLike(std::shared_ptr<win32::device::Device> device,
                                                                    std::u16string instance, std::u16string service,
                                                                    std::vector<std::u16string> references = {
                                                                        u"WaveMicIn", u"WaveSpeaker"}) {
    win32::device::DeviceSpec spec;
    spec.instance_id = std::move(instance);
    for (auto& r : references) spec.interfaces.push_back({KSCATEGORY_AUDIO, r});
    spec.properties[SPDRP_SERVICE] = win32::device::Property::string(service);
    return win32::device::publish(std::move(device), std::move(spec));
}

}  // namespace audio_fixture
