// MarlowSyService's audio control: the one CAudioControl, bound to the service at static
// initialisation, before wWinMain runs.
#include "audio_link.h"
#include "soundry/audio/audio_control.h"

// Passes the service's audio calls on to one global control through an interface, so that callers
// holding the interface need not name the control's class. The adapter below has no state of its
// own: each call goes straight through on the caller's thread, with no lock and no check, and
// results come back unchanged. The control is defined ahead of the adapter because objects in one
// source file are constructed in order of definition and destroyed in reverse, so it exists for
// the adapter's whole life.
CAudioControl m_AudioControl;

namespace {

class AudioControlLink final : public IServiceAudio {
public:
    // Only hands over the pointer; no method of the control is called this early.
    AudioControlLink() { BindAudioControl(this); }

    // Gives out the address of the control's own handles, not a copy, so a write through it
    // changes what the control uses.
    HANDLE* ChangeEvents() override { return m_AudioControl.m_hEvent; }
    void Start() override { m_AudioControl.Start(); }
    void Stop() override { m_AudioControl.Stop(); }
    // All four arguments are DWORDs, so a swapped pair would still compile; keep the order.
    void SetGenAndFunction(DWORD g, DWORD f, DWORD gm, DWORD fm) override { m_AudioControl.SetGenAndFunction(g, f, gm, fm); }
    void SetMuteWindow(HWND w) override { m_AudioControl.SetMuteWindow(w); }
    void SetEndpointId(EDataFlow flow, LPCWSTR id, BOOL force) override { m_AudioControl.SetEndpointId(flow, id, force); }
    void DeviceChange(WPARAM w, LPARAM l) override { m_AudioControl.DeviceChange(w, l); }
    void ChangeKeyCancelState(bool s) override { m_AudioControl.ChangeKeyCancelState(s); }
    void ChangeBeamFormingKeyCancelState(bool s) override { m_AudioControl.ChangeBeamFormingKeyCancelState(s); }
    void ChangeBeamFormingState(bool s) override { m_AudioControl.ChangeBeamFormingState(s); }
    void ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool s) override {
        m_AudioControl.ChangeAISpeechEnhanceBeamFormingKeyCancelState(s);
    }
    void ChangeAISpeechEnhanceBeamFormingState(bool s) override { m_AudioControl.ChangeAISpeechEnhanceBeamFormingState(s); }
    void ChangeAISpeechEnhanceState(bool s) override { m_AudioControl.ChangeAISpeechEnhanceState(s); }
    void ChangeAISpeechEnhanceSetAiModelState(bool s) override { m_AudioControl.ChangeAISpeechEnhanceSetAiModelState(s); }
    void UpdateKeyCancelState(bool s) override { m_AudioControl.UpdateKeyCancelState(s); }
    void UpdateBeamFormingKeyCancelState(bool s) override { m_AudioControl.UpdateBeamFormingKeyCancelState(s); }
    void UpdateBeamFormingState(bool s) override { m_AudioControl.UpdateBeamFormingState(s); }
    HRESULT CheckDeviceName(LPCWSTR name) override { return m_AudioControl.CheckDeviceName(name); }
    // The leading :: is needed: without it the name would find this method itself, and the call
    // would recurse without end.
    LONG GetFxCapturePropertiesValue(const PROPERTYKEY* key, void* data, const DWORD* size) override {
        return ::GetFxCapturePropertiesValue(key, data, size);
    }
    HRESULT SetMute(BOOL mute) override { return m_AudioControl.SetMute(mute); }
    // The pointer goes on as it came; no copy of the text is made here.
    void SetAISpeechEnhancePmodel(const char* path) override { m_AudioControl.SetAISpeechEnhancePmodel(path); }
    HRESULT SetAISpeechEnhanceOpen() override { return m_AudioControl.SetAISpeechEnhanceOpen(); }
    HRESULT SetAISpeechEnhanceClose() override { return m_AudioControl.SetAISpeechEnhanceClose(); }
    void SetAISpeechEnhanceModelNo(DWORD n) override { m_AudioControl.SetAISpeechEnhanceModelNo(n); }
    void SetAISpeechEnhanceWavFile(const char* path) override { m_AudioControl.SetAISpeechEnhanceWavFile(path); }
    DWORD MakeAISpeechEnhanceModel() override { return m_AudioControl.MakeAISpeechEnhanceModel(); }
    DWORD QuitAISpeechEnhanceModel() override { return m_AudioControl.QuitAISpeechEnhanceModel(); }
    void UpdateAISpeechEnhanceState(bool s) override { m_AudioControl.UpdateAISpeechEnhanceState(s); }
    BOOL UpdateAISpeechEnhanceSetAiModelState(bool s) override {
        return m_AudioControl.UpdateAISpeechEnhanceSetAiModelState(s);
    }
    void UpdateAISpeechEnhanceBeamFormingState(bool s) override { m_AudioControl.UpdateAISpeechEnhanceBeamFormingState(s); }
    void UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool s) override {
        m_AudioControl.UpdateAISpeechEnhanceBeamFormingKeyCancelState(s);
    }
};

// Nothing else names this object: its constructor does the binding, so removing it as unused would
// leave the control unbound.
AudioControlLink g_link;

}  // namespace
