// Internal: endpoint notifications (IMMNotificationClient) for every process of the machine.
#pragma once

#include "audio/core.h"

namespace win32::audio {

HRESULT register_client(IMMNotificationClient* client);
HRESULT unregister_client(IMMNotificationClient* client);

}  // namespace win32::audio

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/volume.h"

namespace win32::audio {

// Hands a volume state to this process's engine streams of the endpoint.
void apply_to_engine(std::u16string_view id, const VolumeState& state);
// Gives the engine the endpoint's volume now and follows later changes from any process.
HRESULT follow_endpoint(std::u16string_view id);

// Volume callbacks of an endpoint (called on the notification thread).
HRESULT register_volume_callback(const std::u16string& id, IAudioEndpointVolumeCallback* callback);
HRESULT unregister_volume_callback(const std::u16string& id, IAudioEndpointVolumeCallback* callback);

// IAudioEndpointVolume of one endpoint.
class EndpointVolume : public com::Object<IAudioEndpointVolume> {
public:
    explicit EndpointVolume(std::u16string id);
    HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override;
    HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override;
    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* n) override;
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float db, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float level, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float* db) override;
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* level) override;
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT channel, float db, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT channel, float level, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT channel, float* db) override;
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT channel, float* level) override;
    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override;
    HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* step, UINT* count) override;
    HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override;
    HRESULT STDMETHODCALLTYPE GetVolumeRange(float* min, float* max, float* step) override;

private:
    ~EndpointVolume() override;
    void* query(REFIID iid) override;
    HRESULT change(LPCGUID context, const std::function<void(VolumeState&)>& edit);

    std::u16string id_;
    std::mutex lock_;
    std::vector<IAudioEndpointVolumeCallback*> callbacks_;  // registered through this object
};

}  // namespace win32::audio
