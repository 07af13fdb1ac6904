// Settings operations that are not built yet: each one fails, so that its request completes
// with STATUS_INTERNAL_ERROR. An operation leaves this file when it is built.
#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "settings.h"
#include "settings_cache.h"
#include "testing.h"

namespace {

std::mutex g_calls_lock;
std::vector<std::string> g_calls;

DWORD NotBuilt(const char* name) {
    std::lock_guard lock(g_calls_lock);
    g_calls.emplace_back(name);
    return ERROR_CALL_NOT_IMPLEMENTED;
}

std::function<DWORD(PDEVICE_CONTEXT)> g_init_override;

}  // namespace

void driver_testing::SetInitOverride(std::function<DWORD(PDEVICE_CONTEXT)> init) {
    std::lock_guard lock(g_calls_lock);
    g_init_override = std::move(init);
}

// Retried by the bring-up thread every second, so its calls are not logged.
DWORD Init(PDEVICE_CONTEXT context) {
    std::function<DWORD(PDEVICE_CONTEXT)> init;
    {
        std::lock_guard lock(g_calls_lock);
        init = g_init_override;
    }
    return init ? init(context) : ERROR_CALL_NOT_IMPLEMENTED;
}

std::vector<std::string> driver_testing::TakePendingOperationCalls() {
    std::lock_guard lock(g_calls_lock);
    return std::exchange(g_calls, {});
}

DWORD SetAll_SP(PDEVICE_CONTEXT, const msy::SpeakerRecord&) { return NotBuilt("SetAll_SP"); }
DWORD SetAll_MIC(PDEVICE_CONTEXT, const msy::SpeakerRecord&) { return NotBuilt("SetAll_MIC"); }
DWORD Reset_SP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Reset_SP"); }
DWORD SetAll_HP(PDEVICE_CONTEXT, const msy::HeadphoneRecord&) { return NotBuilt("SetAll_HP"); }
DWORD Reset_HP(PDEVICE_CONTEXT, DWORD, DWORD) { return NotBuilt("Reset_HP"); }
DWORD SetAll_ISP(PDEVICE_CONTEXT, const msy::IspRecord&) { return NotBuilt("SetAll_ISP"); }
DWORD Reset_ISP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Reset_ISP"); }
DWORD SetAll_SSO(PDEVICE_CONTEXT, const msy::SoundPresetRecord&) { return NotBuilt("SetAll_SSO"); }
DWORD SetSSOConfig(PDEVICE_CONTEXT, const msy::PresetConfigRecord&) { return NotBuilt("SetSSOConfig"); }
DWORD SetSSOSettingNo(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetSSOSettingNo"); }
DWORD SetDEQEffect(PDEVICE_CONTEXT, DWORD, DWORD) { return NotBuilt("SetDEQEffect"); }
DWORD SetLastDeviceID(PDEVICE_CONTEXT, const WCHAR*) { return NotBuilt("SetLastDeviceID"); }
DWORD SetVelPlayerVersin(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetVelPlayerVersin"); }
DWORD SetAutoExit_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAutoExit_MTG"); }
DWORD SetVolUniform_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetVolUniform_MTG"); }
DWORD SetSpkDeviceID(PDEVICE_CONTEXT, const WCHAR*) { return NotBuilt("SetSpkDeviceID"); }
DWORD SetMicDeviceID(PDEVICE_CONTEXT, const WCHAR*) { return NotBuilt("SetMicDeviceID"); }
DWORD SetAutoMute_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAutoMute_MTG"); }
DWORD SetLevDet_MTG(PDEVICE_CONTEXT, const BYTE*) { return NotBuilt("SetLevDet_MTG"); }
DWORD SetKeyCancel_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetKeyCancel_MTG"); }
DWORD SetKeyCancel_UI_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetKeyCancel_UI_MTG"); }
DWORD SetBeamforming_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetBeamforming_MTG"); }
DWORD SetBeamforming_UI_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetBeamforming_UI_MTG"); }
DWORD SetAispeechenhance_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAispeechenhance_MTG"); }
DWORD SetAispeechenhanceWAV_MTG(PDEVICE_CONTEXT, const WCHAR*) { return NotBuilt("SetAispeechenhanceWAV_MTG"); }
DWORD SetAispeechenhanceWAV_FOLDER_MTG(PDEVICE_CONTEXT, const WCHAR*) { return NotBuilt("SetAispeechenhanceWAV_FOLDER_MTG"); }
DWORD SetAispeechenhancePMODEL_MTG(PDEVICE_CONTEXT, const WCHAR*) { return NotBuilt("SetAispeechenhancePMODEL_MTG"); }
DWORD SetAispeechenhancePMODEL_FOLDER_MTG(PDEVICE_CONTEXT, const WCHAR*) { return NotBuilt("SetAispeechenhancePMODEL_FOLDER_MTG"); }
DWORD SetAispeechenhance_MODELNO_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAispeechenhance_MODELNO_MTG"); }
DWORD SetAispeechenhance_Registration_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAispeechenhance_Registration_MTG"); }
DWORD SetAispeechenhance_SetAiModel_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAispeechenhance_SetAiModel_MTG"); }
DWORD SetAispeechenhance_UI_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAispeechenhance_UI_MTG"); }
DWORD SetAispeechenhance_UI_SetAiModel_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAispeechenhance_UI_SetAiModel_MTG"); }
DWORD SetAispeechenhance_RegDialog_Open_MTG(PDEVICE_CONTEXT, DWORD) { return NotBuilt("SetAispeechenhance_RegDialog_Open_MTG"); }
DWORD Apply_SP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_SP"); }
DWORD Apply_HP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_HP"); }
DWORD Apply_ISP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_ISP"); }
DWORD Apply_MIC(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_MIC"); }
DWORD Reset_SPSSO(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Reset_SPSSO"); }
