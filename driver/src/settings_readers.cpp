// The settings readers that answer straight from the effect property stores: words, texts and
// the blocks the meeting and visual-effect requests report.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/effect_keys.h"
#include "fx_params.h"
#include "fx_store.h"
#include "settings.h"
#include "trace.h"

namespace {

// The property store a reader asks. Passing it as a value lets one word reader and one text reader
// serve both stores.
enum class ReadSide { Render, Capture };

// Both branches write straight into the caller's word and hand back the store's own result.
DWORD ReadWordOf(ReadSide side, const PROPERTYKEY& key, DWORD* value) {
    return side == ReadSide::Render ? ReadWord(key, value) : ReadCaptureWord(key, value);
}

// Clears the word, then reads it; the read's result is the result.
DWORD WordReader(const char* name, PDEVICE_CONTEXT context, ReadSide side, const PROPERTYKEY& key, DWORD* value) {
    Trace("%s_In.", name);
    // Checked after the entry trace, so a refused call still shows up in the trace under its own
    // name.
    if (!context || !value) {
        Trace("%s_Argument_Failed.", name);
        return ERROR_BAD_ARGUMENTS;
    }
    // Every read failure reaches the caller here, unlike in TextReader, which turns most of them
    // into an empty text.
    const DWORD result = ReadWordOf(side, key, value);
    if (result != ERROR_SUCCESS) Trace("%s_GetFxPropertiesValue_Failed. hr = 0x%08x", name, result);
    return result;
}

// Reads a text into `chars` characters. A stored text that does not fit is refused and leaves
// the buffer empty; other failures leave it empty too.
DWORD ReadTextOf(ReadSide side, const PROPERTYKEY& key, WCHAR* text, std::size_t chars) {
    // Needs a non-null `text` with room for at least one character; TextReader, GetDeviceID and
    // GetLastDeviceID check that before they call.
    text[0] = 0;
    // Capped before the cast, since a plain narrowing would turn a count of 0x100000001 into 1.
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(chars, 0xFFFFFFFFu));
    const DWORD result = side == ReadSide::Render ? GetFxPropertiesValue(&key, text, &size)
                                              : GetFxCapturePropertiesValue(&key, text, &size);
    // Drops whatever a failed read may have put into the buffer, so callers can rely on an empty
    // text without looking at the error.
    if (result != ERROR_SUCCESS) text[0] = 0;
    return result;
}

// A failed read leaves the text empty and still succeeds, except for a text too long for the
// caller's buffer.
DWORD TextReader(const char* name, PDEVICE_CONTEXT context, ReadSide side, const PROPERTYKEY& key, WCHAR* text,
                 std::size_t chars) {
    Trace("%s_In.", name);
    // A zero `chars` has to be refused here because ReadTextOf writes the first character
    // unconditionally.
    if (!context || !text || chars == 0) {
        Trace("%s_Argument_Failed.", name);
        return ERROR_BAD_ARGUMENTS;
    }
    const DWORD result = ReadTextOf(side, key, text, chars);
    if (result == ERROR_SUCCESS) return result;
    Trace("%s_GetFxPropertiesValue_Failed. hr = 0x%08x", name, result);
    // A value that cannot be found therefore reads as an empty text with ERROR_SUCCESS. Only
    // ERROR_INSUFFICIENT_BUFFER is passed on, which tells the caller that a text exists and a
    // larger buffer may get it.
    return result == ERROR_INSUFFICIENT_BUFFER ? result : ERROR_SUCCESS;
}

// Counted in bytes, not floats: GetVisualEffect adds it to a BYTE pointer. The four words it
// copies fill bytes 1124 to 1139 of the block.
constexpr std::size_t kVisualEffectOffset = 1124;

}  // namespace

// Defines one complete reader function. `#Op` makes the function's name its trace name too, so the
// two cannot drift apart, and the key expression is evaluated anew on each call.
#define MSY_WORD_READER(Op, side, key) \
    DWORD Op(PDEVICE_CONTEXT context, DWORD* value) { return WordReader(#Op, context, side, key, value); }
// The text counterpart of the word macro; `chars` is the caller's buffer size in characters, and
// the failure rules are those of TextReader.
#define MSY_TEXT_READER(Op, side, key)                                     \
    DWORD Op(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars) {    \
        return TextReader(#Op, context, side, key, text, chars);           \
    }

// One line for each request. The side must name the store that holds the key, and the compiler
// cannot check it: GetFunction and GetFunctionMic read the same PKEY_MSY_Function, one from the
// render store and the other from the capture store.
MSY_WORD_READER(GetAispeechenhance_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance)
MSY_WORD_READER(GetAispeechenhance_MODELNO_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_ModelNo)
MSY_WORD_READER(GetAispeechenhance_Registration_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_Registration)
MSY_WORD_READER(GetAispeechenhance_SetAiModel_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_SetAiModel)
MSY_WORD_READER(GetAispeechenhance_UI_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_UI)
MSY_WORD_READER(GetAispeechenhance_UI_SetAiModel_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_UI_SetAiModel)
MSY_WORD_READER(GetAispeechenhance_RegDialog_Open_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_RegDialog_Open)
MSY_WORD_READER(GetAll_SP_MTG, ReadSide::Render, PKEY_MSY_MTGSP_Mode)
MSY_WORD_READER(GetAutoExit_MTG, ReadSide::Render, PKEY_MSY_MTGSP_AutoExit)
MSY_WORD_READER(GetVolUniform_MTG, ReadSide::Render, PKEY_MSY_MTGSP_VolUniform)
MSY_WORD_READER(GetAutoMute_MTG, ReadSide::Capture, PKEY_KWT_MTGMIC_AutoMute)
MSY_WORD_READER(GetBeamforming_MTG, ReadSide::Capture, PKEY_KWT_MTGMIC_Beamforming)
MSY_WORD_READER(GetBeamforming_UI_MTG, ReadSide::Capture, PKEY_KWT_MTGMIC_Beamforming_UI)
MSY_WORD_READER(GetKeyCancel_MTG, ReadSide::Capture, PKEY_KWT_MTGMIC_KeyCancel)
MSY_WORD_READER(GetKeyCancel_UI_MTG, ReadSide::Capture, PKEY_KWT_MTGMIC_KeyCancel_UI)
MSY_WORD_READER(GetNs_LEVEL_MTG, ReadSide::Capture, PKEY_KWT_MTGMIC_NsLevel)
MSY_WORD_READER(GetLaunched_MTG, ReadSide::Render, PKEY_MSY_LaunchedMeeting)
MSY_WORD_READER(GetFunction, ReadSide::Render, PKEY_MSY_Function)
MSY_WORD_READER(GetFunctionMic, ReadSide::Capture, PKEY_MSY_Function)
MSY_WORD_READER(GetVelPlayerVersin, ReadSide::Render, PKEY_MSY_VelPlayerVersion)
MSY_WORD_READER(GetLaunched_VelP, ReadSide::Render, PKEY_MSY_LaunchedVelP)

MSY_TEXT_READER(GetAispeechenhanceWAV_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_Wav)
MSY_TEXT_READER(GetAispeechenhanceWAV_FOLDER_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_WavFolder)
MSY_TEXT_READER(GetAispeechenhancePMODEL_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_PModel)
MSY_TEXT_READER(GetAispeechenhancePMODEL_FOLDER_MTG, ReadSide::Capture, PKEY_MSY_Aispeechenhance_PModelFolder)
MSY_TEXT_READER(GetMicDeviceID, ReadSide::Capture, PKEY_MSY_MTG_DeviceID)  // empty: the default device
MSY_TEXT_READER(GetSpkDeviceID, ReadSide::Render, PKEY_MSY_MTG_DeviceID)

DWORD GetDEQEffect(PDEVICE_CONTEXT context, DWORD* value) {
    Trace("GetDEQEffect_In.");
    if (!context || !value) return ERROR_BAD_ARGUMENTS;
    // Read into a local, so that the caller's word keeps its old value when the read fails.
    DWORD word = 0;
    const DWORD result = ReadWord(PKEY_MSY_DEQEffect, &word);
    if (result != ERROR_SUCCESS) {
        Trace("GetDEQEffect_GetFxPropertiesValue_Failed. hr = 0x%08x", result);
        return result;
    }
    *value = word;
    return ERROR_SUCCESS;
}

// The device identifier's read failure is the result.
DWORD GetDeviceID(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars) {
    Trace("GetDeviceID_In.");
    if (!context || !text || chars == 0) return ERROR_BAD_ARGUMENTS;
    // Calls ReadTextOf directly and not TextReader, which would report most failures as success
    // with an empty text.
    const DWORD result = ReadTextOf(ReadSide::Render, REGKEY_DEVID, text, chars);
    if (result != ERROR_SUCCESS) Trace("GetDeviceID_GetFxPropertiesValue_Failed. hr = 0x%08x", result);
    return result;
}

// Without a stored identifier the answer is the placeholder address.
DWORD GetLastDeviceID(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars) {
    Trace("GetLastDeviceID_In.");
    if (!context || !text || chars == 0) return ERROR_BAD_ARGUMENTS;
    const DWORD result = ReadTextOf(ReadSide::Render, PKEY_MSY_LastDeviceID, text, chars);
    if (result == ERROR_SUCCESS) return result;
    Trace("GetLastDeviceID_GetFxPropertiesValue_Failed. hr = 0x%08x", result);
    // An identifier is stored but does not fit. Answering with the placeholder here would hide it,
    // so the caller gets the error and an empty text.
    if (result == ERROR_INSUFFICIENT_BUFFER) return result;
    static constexpr char16_t kNone[] = u"02:00:00:00:00:00";
    // std::size counts the terminator: the placeholder has 17 characters and needs room for 18. A
    // shorter buffer stays empty, as ReadTextOf left it.
    if (chars < std::size(kNone)) return ERROR_INSUFFICIENT_BUFFER;
    // The range includes the terminator, so none has to be added.
    std::copy(std::begin(kNone), std::end(kNone), text);
    return ERROR_SUCCESS;
}

// The array bound in the parameter is not enforced, as `block` is a plain pointer; the caller must
// supply kLevelDetectorBytes bytes.
DWORD GetLevDet_MTG(PDEVICE_CONTEXT context, BYTE block[msy::kLevelDetectorBytes]) {
    Trace("GetLevDet_MTG_In.");
    if (!context || !block) return ERROR_BAD_ARGUMENTS;
    // Cleared first, so that a failed read does not leave the caller's old bytes to be taken for
    // levels.
    std::memset(block, 0, msy::kLevelDetectorBytes);
    const DWORD result = ReadCaptureBlob(PKEY_KWT_MTGMIC_LevDet, block, msy::kLevelDetectorBytes);
    if (result != ERROR_SUCCESS) Trace("GetLevDet_MTG_GetFxPropertiesValue_Failed. hr = 0x%08x", result);
    return result;
}

// Returns four words from inside the SPSSO parameter block. The block is read whole into a
// temporary buffer, because the store is asked for a key's value and not for a part of it.
DWORD GetVisualEffect(PDEVICE_CONTEXT context, DWORD out[4]) {
    Trace("GetVisualEffect_In.");
    if (!context || !out) return ERROR_BAD_ARGUMENTS;
    // The size is spelled out because `sizeof out` would give the size of a pointer. After a
    // failure the caller finds four zeros.
    std::memset(out, 0, 4 * sizeof(DWORD));
    std::vector<BYTE> block(kParamSpSsoBytes);
    const DWORD result = ReadBlob(PKEY_MSY_Parameters_SPSSO, block.data(), kParamSpSsoBytes);
    if (result != ERROR_SUCCESS) {
        Trace("GetVisualEffect_GetFxPropertiesValue_Failed. hr = 0x%08x", result);
        return result;
    }
    // Copies 16 bytes from offset 1124, so kParamSpSsoBytes must stay at 1140 or more.
    std::memcpy(out, block.data() + kVisualEffectOffset, 4 * sizeof(DWORD));
    return ERROR_SUCCESS;
}
