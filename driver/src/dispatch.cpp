// The control request table and the dispatcher of MainQueue.
#include "dispatch.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "browse.h"
#include "common/capabilities.h"
#include "common/ioctl.h"
#include "driver.h"
#include "events.h"
#include "remote.h"
#include "settings_cache.h"
#include "trace.h"
#include "wrappers.h"

namespace {

// One request being served: its retrieved buffers.
struct Call {
    // The buffers belong to the request, so they must not be used after it has been completed. The
    // lengths are those actually received, which can exceed the minimum in info.
    PDEVICE_CONTEXT context;
    const msy::IoctlInfo& info;
    BYTE* in = nullptr;
    size_t in_length = 0;
    BYTE* out = nullptr;
    size_t out_length = 0;

    // A word that does not lie wholly inside the input reads as 0: with 8 bytes, index 1 needs 8
    // and is read, index 2 needs 12 and is not. The copy by memcpy asks nothing of the buffer's
    // alignment.
    DWORD word(size_t index = 0) const {
        DWORD value = 0;
        if ((index + 1) * sizeof value <= in_length) std::memcpy(&value, in + index * sizeof value, sizeof value);
        return value;
    }
    // The counterpart of word(): a word that would pass the end of the output is dropped silently.
    void put_word(DWORD value, size_t index = 0) {
        if ((index + 1) * sizeof value <= out_length) std::memcpy(out + index * sizeof value, &value, sizeof value);
    }
    template <class Record>
    Record record() const {
        // The record starts zeroed and takes no more than its own size, so fields that a short
        // input leaves out are 0 and surplus bytes are ignored.
        Record r{};
        std::memcpy(&r, in, std::min(sizeof r, in_length));
        return r;
    }
    // The input's text: up to its null character, at most `max_chars` and never past the
    // received bytes.
    std::u16string text(size_t max_chars = MSY_STRING_CHARS, size_t offset = 0) const {
        std::u16string result;
        if (offset >= in_length) return result;
        // Whole characters only: 7 remaining bytes give 3 characters and the odd byte is dropped.
        // The sender need not end the text with a null character, since the limit stops the loop
        // too.
        const size_t chars = std::min((in_length - offset) / sizeof(WCHAR), max_chars);
        for (size_t i = 0; i < chars; ++i) {
            WCHAR c;
            std::memcpy(&c, in + offset + i * sizeof c, sizeof c);
            if (c == 0) break;
            result.push_back(c);
        }
        return result;
    }
};

using Handler = NTSTATUS (*)(Call&);

// Bits that a row combines, such as kG8 | kM4 = 9. A request must pass every gate that its row
// names.
enum Gate : unsigned { kNone = 0, kG8 = 1, kFV = 2, kM1 = 4, kM4 = 8, kM8 = 16 };

// Ties a control code to its gates and handler. The buffer sizes are not kept here; they come from
// the msy::IoctlInfo of the same code.
struct Row {
    DWORD code;
    unsigned gates;
    Handler handler;
};

// --- Row shapes ---------------------------------------------------------------------------------
template <NTSTATUS (*Op)(PDEVICE_CONTEXT, DWORD)>
NTSTATUS SetWord(Call& c) {
    // The operation is a template argument, so each instance is a plain function that fits in a
    // Row without any stored state.
    return Op(c.context, c.word());
}

template <NTSTATUS (*Op)(PDEVICE_CONTEXT, DWORD*)>
NTSTATUS GetWord(Call& c) {
    DWORD value = 0;
    const NTSTATUS status = Op(c.context, &value);
    // The output is written only on success; after a failure Serve completes the request with no
    // bytes.
    if (NT_SUCCESS(status)) c.put_word(value);
    return status;
}

template <NTSTATUS (*Op)(PDEVICE_CONTEXT, const WCHAR*)>
NTSTATUS SetText(Call& c) {
    // The copy always ends with a null character, even when the received text did not, so the
    // operation gets a proper string.
    const std::u16string text = c.text();
    return Op(c.context, text.c_str());
}

// Reads a 260-character text into a zero-filled buffer.
template <NTSTATUS (*Op)(PDEVICE_CONTEXT, WCHAR*, std::size_t)>
NTSTATUS ReadText(Call& c, WCHAR (&text)[MSY_STRING_CHARS]) {
    // The callers copy the whole array out, so it is cleared first: what the operation leaves
    // unwritten is then zero and not old stack content. The last character is forced to null to
    // end the text in any case.
    std::memset(text, 0, sizeof text);
    const NTSTATUS status = Op(c.context, text, MSY_STRING_CHARS);
    text[MSY_STRING_CHARS - 1] = 0;
    return status;
}

template <NTSTATUS (*Op)(PDEVICE_CONTEXT, WCHAR*, std::size_t)>
NTSTATUS GetText(Call& c) {
    WCHAR text[MSY_STRING_CHARS];
    const NTSTATUS status = ReadText<Op>(c, text);
    // Copies the full 260 characters, 520 bytes, without looking at out_length. The output_size of
    // a row that uses this must therefore be at least that large.
    if (NT_SUCCESS(status)) std::memcpy(c.out, text, sizeof text);
    return status;
}

template <NTSTATUS (*Op)(PDEVICE_CONTEXT, DWORD, DWORD)>
NTSTATUS SetTwoWords(Call& c) {
    return Op(c.context, c.word(0), c.word(1));
}

// A setting followed by a direct SERVICE command.
template <NTSTATUS (*Row)(Call&), DWORD Command>
NTSTATUS WithCommand(Call& c) {
    // The command completes the held SERVICE request, and goes out only once the setting has been
    // accepted. The row's own status is what the sender gets, whatever happens to the command.
    const NTSTATUS status = Row(c);
    if (NT_SUCCESS(status)) CompleteHeldRequestWithCommand(EventSlot::Service, Command);
    return status;
}

template <class Record, NTSTATUS (*Op)(PDEVICE_CONTEXT, Record&)>
NTSTATUS GetRecord(Call& c) {
    Record record{};
    const NTSTATUS status = Op(c.context, record);
    // The last DWORD is not copied, so the row's output_size needs to cover the record only up to
    // that field.
    if (NT_SUCCESS(status)) std::memcpy(c.out, &record, sizeof record - sizeof(DWORD));  // without inFade
    return status;
}

template <NTSTATUS (*Op)(PDEVICE_CONTEXT, DWORD, DWORD*)>
NTSTATUS GetInfoPair(Call& c) {
    // The input word is read before the output is written, so the result is right even if both
    // buffers are the same memory.
    DWORD pair[2] = {};
    const NTSTATUS status = Op(c.context, c.word(), pair);
    if (NT_SUCCESS(status)) std::memcpy(c.out, pair, sizeof pair);
    return status;
}

// The pushes to the remote-control services; skipped while a service object is missing.
template <class F>
void PushText(std::u16string_view text, F&& push) {
    // The COM string lives only for the duration of the push, so the callee must not keep the
    // pointer. If it cannot be made, the push is left out without an error.
    if (auto s = ComString::make(text)) push(s->get());
}

// Tells the remote service the number of stored settings and the selected one, for use after a
// change to the list. The caller's status is replaced by that of the number query, so a request
// whose change succeeded still fails when the number cannot be read.
void PushSettingCountAndNumber(Call& c, NTSTATUS& status) {
    DWORD count = 0, number = 0;
    MarlowSyDeviceGetSSOSettingCnt(c.context, &count);
    if (auto sy = RemoteService(pSyService)) sy->SetSSOSettingCountInt(count);
    status = MarlowSyDeviceGetSSOSettingNo(c.context, &number);
    if (auto sy = RemoteService(pSyService); NT_SUCCESS(status) && sy) sy->SetSSOSettingNoInt(number);
}

// The microphone add-on of four setting rows, after their main operation succeeded.
template <NTSTATUS (*Main)(Call&), NTSTATUS (*AddOn)(Call&)>
NTSTATUS WithMicAddOn(Call& c) {
    // The add-on runs with the same Call, so it reads the same input as the main operation. If the
    // main operation fails, the microphone is left untouched.
    const NTSTATUS status = Main(c);
    if (!NT_SUCCESS(status)) return status;
    DWORD generation, mic_generation;
    {
        // Both words are copied under one lock, so they belong together. The lock is released
        // before the add-on runs.
        std::lock_guard lock(SettingsModelLock());
        generation = c.context->m_dwGeneration;
        mic_generation = c.context->m_dwMICGeneration;
    }
    Trace("MIC Generation(0x%04x).", static_cast<unsigned>(mic_generation));
    // Without a microphone generation the request still succeeds: the main setting is in place and
    // only the add-on is skipped.
    if (mic_generation == 0) {
        // Skips six characters, the length of "IOCTL_".
        Trace("%s MIC Generation error.", c.info.name.data() + 6);
        return STATUS_SUCCESS;
    }
    // Generation 9 is left out: 8 and 10 run the add-on, while 7 and 9 succeed without it. A
    // failed add-on turns the whole request into an internal error although the main setting was
    // made.
    if (generation == 8 || generation >= 10) {
        if (!NT_SUCCESS(AddOn(c))) {
            Trace("IOCTL_MSY_SET_ALL_MIC_Failed.");
            return STATUS_INTERNAL_ERROR;
        }
    }
    return STATUS_SUCCESS;
}

// --- Derived remote requests -------------------------------------------------------------------
bool PlayerBank(const DEVICE_CONTEXT& c) { return c.m_dwGeneration >= 8 && c.m_dwLaunched_VelP != 0; }

NTSTATUS SetDerivedSpeaker(Call& c, msy::SpeakerRecord record) { return MarlowSyDeviceSetAll_SP(c.context, record); }
NTSTATUS SetDerivedHeadphone(Call& c, msy::HeadphoneRecord record) { return MarlowSyDeviceSetAll_HP(c.context, record); }
NTSTATUS SetDerivedIsp(Call& c, msy::IspRecord record) { return MarlowSyDeviceSetAll_ISP(c.context, record); }

// Changes one value through the full set-all path: it takes the record of the bank in use,
// replaces the mode and sends everything back, so the levels and power keep their values. Word 0
// selects the speaker when it is 0 and the headphone otherwise.
NTSTATUS SyMode(Call& c) {
    const DWORD device = c.word(0), mode = c.word(1);
    if (device == 0) {
        auto record = BankSpeakerRecord(*c.context);
        record.Mode = mode;
        // Mode changes send 2 in inFade; level, power and headphone type changes send 0.
        record.inFade = 2;
        return SetDerivedSpeaker(c, record);
    }
    auto record = BankHeadphoneRecord(*c.context);
    record.Mode = mode;
    record.inFade = 2;
    return SetDerivedHeadphone(c, record);
}

// The request carries only the mode, so the headphone type is filled in from the bank in use.
NTSTATUS SyHpSel(Call& c) { return MarlowSyDeviceSetHpMode(c.context, c.word(), BankHeadphoneRecord(*c.context).HPType); }

NTSTATUS SyIspMode(Call& c) {
    auto record = BankIspRecord(*c.context);
    record.ISP_Mode = c.word();
    record.inFade = 2;
    return SetDerivedIsp(c, record);
}

// The words are device, mode, level index and value. The addressed mode also becomes the current
// one: setting a level in mode 2 while mode 1 is active switches to mode 2.
NTSTATUS SyLevel(Call& c) {
    const DWORD device = c.word(0), mode = c.word(1), param = c.word(2), level = c.word(3);
    if (device == 0) {
        auto record = BankSpeakerRecord(*c.context);
        // Range errors end the request here, with the stored settings unchanged, since only the
        // local copy of the record was to be edited.
        if (const DWORD e = SetLevel(record.Levels, msy::kLevelModes, msy::kLevelsPerMode, mode, param, level))
            return ToRequestStatus(e);
        record.Mode = mode;
        record.inFade = 0;
        return SetDerivedSpeaker(c, record);
    }
    auto record = BankHeadphoneRecord(*c.context);
    if (const DWORD e = SetLevel(record.Levels, msy::kLevelModes, msy::kLevelsPerMode, mode, param, level))
        return ToRequestStatus(e);
    record.Mode = mode;
    record.inFade = 0;
    return SetDerivedHeadphone(c, record);
}

// Has no device word, so the mode, level index and value sit one place earlier than in SyLevel.
NTSTATUS SyIspLevel(Call& c) {
    const DWORD mode = c.word(0), param = c.word(1), level = c.word(2);
    auto record = BankIspRecord(*c.context);
    if (const DWORD e = SetLevel(record.Levels, msy::kIspModes, msy::kIspLevelsPerMode, mode, param, level))
        return ToRequestStatus(e);
    record.ISP_Mode = mode;
    record.inFade = 0;
    return SetDerivedIsp(c, record);
}

// For a device other than 0 the power goes to the headphone and then to the ISP, because the model
// keeps one power word for both.
NTSTATUS SyPower(Call& c) {
    const DWORD device = c.word(0), power = c.word(1);
    if (device == 0) {
        auto record = BankSpeakerRecord(*c.context);
        record.Power = power;
        record.inFade = 0;
        return SetDerivedSpeaker(c, record);
    }
    auto headphone = BankHeadphoneRecord(*c.context);
    headphone.Power = power;
    headphone.inFade = 0;
    const NTSTATUS status = SetDerivedHeadphone(c, headphone);
    // A failed headphone change stops before the ISP is touched.
    if (!NT_SUCCESS(status)) return status;
    auto isp = BankIspRecord(*c.context);
    isp.Power = power;
    isp.inFade = 0;
    return SetDerivedIsp(c, isp);
}

NTSTATUS SyHpType(Call& c) {
    auto record = BankHeadphoneRecord(*c.context);
    record.HPType = c.word();
    record.inFade = 0;
    return SetDerivedHeadphone(c, record);
}

// --- Rows with their own steps -----------------------------------------------------------------
NTSTATUS SetAllSp(Call& c) { return MarlowSyDeviceSetAll_SP(c.context, c.record<msy::SpeakerRecord>()); }
// Reads the input as a speaker record because it serves as the add-on of the speaker row, whose
// input it shares.
NTSTATUS SetAllMic(Call& c) { return MarlowSyDeviceSetAll_MIC(c.context, c.record<msy::SpeakerRecord>()); }
NTSTATUS SetAllHp(Call& c) { return MarlowSyDeviceSetAll_HP(c.context, c.record<msy::HeadphoneRecord>()); }
NTSTATUS SetAllIsp(Call& c) { return MarlowSyDeviceSetAll_ISP(c.context, c.record<msy::IspRecord>()); }

NTSTATUS GetInfo2(Call& c) {
    DWORD pair[2] = {};
    const NTSTATUS status = MarlowSyDeviceGetInfo(c.context, pair);
    if (NT_SUCCESS(status)) std::memcpy(c.out, pair, sizeof pair);
    return status;
}

NTSTATUS GetRltkDeviceId(Call& c) {
    char id[msy::kCodecDeviceIdChars] = {};
    const NTSTATUS status = ToRequestStatus(MarlowVelPlayer_GetRltkDeviceId(c.context, id));
    if (!NT_SUCCESS(status)) return status;
    // Sends one DWORD per character and stops at the null. The casts extend the sign: 'A' becomes
    // 0x00000041, and a byte 0x80 would become 0xFFFFFF80.
    for (size_t i = 0; i < msy::kCodecDeviceIdChars && id[i] != 0; ++i)
        c.put_word(static_cast<DWORD>(static_cast<LONG>(static_cast<signed char>(id[i]))), i);
    return status;
}

NTSTATUS SetAllSso(Call& c) {
    auto record = c.record<msy::SoundPresetRecord>();
    // The name comes from the sender and may fill its array, so the end is forced before the
    // record is used.
    record.Name[msy::kPresetNameChars - 1] = 0;
    NTSTATUS status = MarlowSyDeviceSetAll_SSO(c.context, record);
    // Only a record with a name leads to the pushes. Their number query can then replace the
    // status.
    if (NT_SUCCESS(status) && record.Name[0] != 0) PushSettingCountAndNumber(c, status);
    return status;
}

NTSTATUS SetSsoConfig(Call& c) { return MarlowSyDeviceSetSSOConfig(c.context, c.record<msy::PresetConfigRecord>()); }

NTSTATUS GetSsoSettingString(Call& c) {
    // Zeroed, because the whole array goes to the sender, not just the characters of the name.
    WCHAR name[msy::kSettingNameChars] = {};
    const NTSTATUS status = MarlowSyDeviceGetSSOSettingString(c.context, c.word(), name, msy::kSettingNameChars);
    if (NT_SUCCESS(status)) std::memcpy(c.out, name, sizeof name);
    return status;
}

NTSTATUS DeleteSsoSetting(Call& c) {
    NTSTATUS status = MarlowSyDeviceDeleteSSOSetting(c.context, c.word());
    // A deletion can change both the count and the selected number, so both are pushed again.
    if (NT_SUCCESS(status)) PushSettingCountAndNumber(c, status);
    return status;
}

NTSTATUS SetSsoSettingNo(Call& c) {
    const NTSTATUS status = MarlowSyDeviceSetSSOSettingNo(c.context, c.word());
    // Selecting a setting leaves the count alone, so the number is enough. A missing service does
    // not fail the request.
    if (auto sy = RemoteService(pSyService); NT_SUCCESS(status) && sy) sy->SetSSOSettingNoInt(c.word());
    return status;
}

// Two rows share this handler and differ only in the fade value, 2 or 0. The remote service is
// told the new word only after the setting was accepted.
template <DWORD Fade>
NTSTATUS SetDeqEffect(Call& c) {
    const NTSTATUS status = MarlowSyDeviceSetDEQEffect(c.context, c.word(), Fade);
    if (auto sy = RemoteService(pSyService); NT_SUCCESS(status) && sy) sy->SetSSOPowerInt(c.word());
    return status;
}

NTSTATUS NetEventCancel(Call& c) {
    // Lets go of the held network request and its queue before the remote service is called.
    ReleaseHeldRequestAndQueue(EventSlot::Net);
    // The pairing reset goes out after the event lock is released.
    WCHAR device_id[MSY_STRING_CHARS];
    const NTSTATUS status = ReadText<MarlowSyDeviceGetLastDeviceID>(c, device_id);
    if (!NT_SUCCESS(status)) {
        Trace("IOCTL_MSY_NET_EVENT_CANCELD_PAIRING_Failed.");
        // A failed read is not the end: the push still takes place, with an empty text, and the
        // sender gets the status of the read.
        device_id[0] = 0;
    }
    if (auto s = ComString::make(device_id)) {
        if (auto sy = RemoteService(pSyService)) sy->SetSyPairedDeviceInt(s->get());
    } else {
        Trace("IOCTL_MSY_NET_EVENT_CANCELD_PAIRING_Failed.");
    }
    return status;
}

NTSTATUS ServiceEventCancel(Call&) {
    ReleaseHeldRequestAndQueue(EventSlot::Service);
    return STATUS_SUCCESS;
}

NTSTATUS CdBrowse(Call& c) {
    // Each text is read from its own offset, limited by the length of its field and by the bytes
    // received, so an unterminated identity cannot run on into the result.
    const std::u16string identity = c.text(msy::kRequestIdentityChars, offsetof(msy::BrowseAnswerRecord, RequestIdentity));
    const std::u16string result = c.text(msy::kBrowseResultChars, offsetof(msy::BrowseAnswerRecord, Result));
    // Turns a byte offset into a word index, so the field has to start at a multiple of 4: offset
    // 8 is word 2.
    const auto record_word = [&](size_t offset) { return c.word(offset / sizeof(DWORD)); };
    std::string narrow = win32::utf16_to_utf8(identity);
    auto identity_string = ComString::make(identity);
    auto result_string = ComString::make(result);
    auto cds = RemoteService(pCDSService);
    // The answer needs the service and both strings. If one is missing the request still succeeds,
    // but nobody is signalled and the waiting handler gets no answer from this call.
    if (!cds || !identity_string || !result_string) {
        Trace("IOCTL_MSY_CD_BROWSE_Failed. RequestIdentity=%s", narrow.c_str());
        return STATUS_SUCCESS;
    }
    cds->MsyCDS_BrowseRspInt(identity_string->get(), result_string->get(),
                             static_cast<LONG>(record_word(offsetof(msy::BrowseAnswerRecord, NumberReturned))),
                             static_cast<LONG>(record_word(offsetof(msy::BrowseAnswerRecord, TotalMatches))),
                             static_cast<LONG>(record_word(offsetof(msy::BrowseAnswerRecord, UpdateID))));
    // Signalled after the answer has been handed to the service, because the waiting handler may
    // run as soon as the event is set.
    SignalBrowseAnswer(identity);
    Trace("!!![IOCTL_MSY_CD_BROWSE] Completed. RequestIdentity=%s", narrow.c_str());
    return STATUS_SUCCESS;
}

NTSTATUS CdUpdateId(Call& c) {
    // Succeeds whether or not the service exists: the update is a notice, and the sender cannot
    // act on its absence.
    if (auto cds = RemoteService(pCDSService)) cds->MsyCDS_SetSystemUpdateIDInt(static_cast<LONG>(c.word()));
    return STATUS_SUCCESS;
}

NTSTATUS CdSortCriteria(Call& c) {
    PushText(c.text(msy::kSortCriteriaChars), [](BSTR s) {
        if (auto cds = RemoteService(pCDSService)) cds->MsyCDS_SetCurrentSortCriteriaInt(s);
    });
    return STATUS_SUCCESS;
}

// The setter is a template argument, so the state, status, play mode and track rows share one
// body. Its HRESULT is not passed on, and without the service nothing is sent.
template <HRESULT (IMsyAVTransportService::*Setter)(DWORD)>
NTSTATUS TpWord(Call& c) {
    if (auto avt = RemoteService(pAVTService)) (avt.get()->*Setter)(c.word());
    return STATUS_SUCCESS;
}

// Like TpWord, for setters that take a time as three words in the order received.
template <HRESULT (IMsyAVTransportService::*Setter)(DWORD, DWORD, DWORD)>
NTSTATUS TpTime(Call& c) {
    if (auto avt = RemoteService(pAVTService)) (avt.get()->*Setter)(c.word(0), c.word(1), c.word(2));
    return STATUS_SUCCESS;
}

NTSTATUS TpTrackUri(Call& c) {
    // The service is looked up inside the callback, after the string has been made, so a failed
    // string costs no lookup.
    PushText(c.text(msy::kTrackUriChars), [](BSTR s) {
        if (auto avt = RemoteService(pAVTService)) avt->MsyAVT_SetCurrentTrackURIInt(s);
    });
    return STATUS_SUCCESS;
}

NTSTATUS PlayPlayerOff(Call&) { return DeliverPlayerOff(); }

NTSTATUS GetSsoConfigParam(Call& c) {
    DWORD words[msy::kPresetAnalysisWords] = {};
    const NTSTATUS status = MarlowSyDeviceGetSSOConfigParam(c.context, words);
    if (NT_SUCCESS(status)) std::memcpy(c.out, words, sizeof words);
    return status;
}

NTSTATUS GetAllSso(Call& c) {
    // The name is copied before the operation runs and before the output is written, so the
    // parameters cannot overwrite it even in a shared buffer.
    const std::u16string name = c.text(msy::kSettingNameChars);
    float parameters[msy::kPresetFloats] = {};
    const NTSTATUS status = MarlowSyDeviceGetAll_SSO(c.context, name.c_str(), parameters);
    if (NT_SUCCESS(status)) std::memcpy(c.out, parameters, sizeof parameters);
    return status;
}

void PushPairedDevice(std::u16string_view device_id) {
    PushText(device_id, [](BSTR s) {
        if (auto sy = RemoteService(pSyService)) sy->SetSyPairedDeviceInt(s);
    });
}

NTSTATUS SetLastDeviceId(Call& c) {
    const std::u16string text = c.text();
    const NTSTATUS status = MarlowSyDeviceSetLastDeviceID(c.context, text.c_str());
    // Only an identifier that was stored is announced, so the service does not show a pairing that
    // the settings do not have.
    if (NT_SUCCESS(status)) PushPairedDevice(text);
    return status;
}

NTSTATUS GetLastDeviceId(Call& c) {
    WCHAR text[MSY_STRING_CHARS];
    const NTSTATUS status = ReadText<MarlowSyDeviceGetLastDeviceID>(c, text);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(c.out, text, sizeof text);
    // The array converts to a view that ends at the first null character, which ReadText
    // guarantees, so only the text is pushed and not all 260 characters. Reading the identifier
    // thus refreshes the service too.
    PushPairedDevice(text);
    return status;
}

NTSTATUS GetSyDriverVersion(Call& c) {
    DWORD version = 0;
    const NTSTATUS status = MarlowSyDeviceGetSyDriverVersin(c.context, &version);
    // Needs no status check, because the version wrapper builds its answer from a constant and
    // returns success in every case.
    c.put_word(version);
    if (auto sy = RemoteService(pSyService)) sy->SetSyModuleVersionInt(version);
    return status;
}

NTSTATUS SetVelPlayerVersion(Call& c) {
    const NTSTATUS status = MarlowSyDeviceSetVelPlayerVersin(c.context, c.word());
    if (auto sy = RemoteService(pSyService); NT_SUCCESS(status) && sy) sy->SetVelPlayerVersionInt(c.word());
    return status;
}

NTSTATUS GetVelPlayerVersion(Call& c) {
    DWORD version = 0;
    const NTSTATUS status = MarlowSyDeviceGetVelPlayerVersin(c.context, &version);
    if (!NT_SUCCESS(status)) return status;
    c.put_word(version);
    // A version of 0 is returned to the sender but not announced to the remote service.
    if (auto sy = RemoteService(pSyService); version != 0 && sy) sy->SetVelPlayerVersionInt(version);
    return status;
}

NTSTATUS GetVisualEffect(Call& c) {
    DWORD words[4] = {};
    const NTSTATUS status = MarlowSyDeviceGetVisualEffect(c.context, words);
    if (NT_SUCCESS(status)) std::memcpy(c.out, words, sizeof words);
    return status;
}

NTSTATUS SetAutoMute(Call& c) {
    const NTSTATUS status = MarlowSyDeviceSetAutoMute_MTG(c.context, c.word());
    // Only the word 1 sends the on command; every other value sends off. Nothing is sent when the
    // setting fails.
    if (NT_SUCCESS(status))
        CompleteHeldRequestWithCommand(EventSlot::Service, c.word() == 1 ? MSYDRV_CMD_AUTOMUTE_ON : MSYDRV_CMD_AUTOMUTE_OFF);
    return status;
}

NTSTATUS SetLevDet(Call& c) {
    BYTE block[msy::kLevelDetectorBytes];
    // Copies a fixed size without looking at in_length, so the input_size of this row must be at
    // least kLevelDetectorBytes.
    std::memcpy(block, c.in, sizeof block);
    return MarlowSyDeviceSetLevDet_MTG(c.context, block);
}

NTSTATUS GetLevDet(Call& c) {
    // Cleared first, so that bytes the operation does not fill go out as zero.
    BYTE block[msy::kLevelDetectorBytes] = {};
    const NTSTATUS status = MarlowSyDeviceGetLevDet_MTG(c.context, block);
    if (NT_SUCCESS(status)) std::memcpy(c.out, block, sizeof block);
    return status;
}

// --- The table -------------------------------------------------------------------------------
constexpr Row kRows[] = {
    {IOCTL_MSY_SET_ALL_SP, kNone, WithMicAddOn<SetAllSp, SetAllMic>},
    {IOCTL_MSY_GET_ALL_SP, kNone, GetRecord<msy::SpeakerRecord, MarlowSyDeviceGetAll_SP>},
    {IOCTL_MSY_RESET_SP, kNone, SetWord<MarlowSyDeviceReset_SP>},
    {IOCTL_MSY_SET_ALL_HP, kNone, SetAllHp},
    {IOCTL_MSY_GET_ALL_HP, kNone, GetRecord<msy::HeadphoneRecord, MarlowSyDeviceGetAll_HP>},
    {IOCTL_MSY_RESET_HP, kNone, SetTwoWords<MarlowSyDeviceReset_HP>},
    {IOCTL_MSY_GET_INFO, kNone, GetInfo2},
    {IOCTL_MSY_GET_RLTK_INFO, kNone, GetInfoPair<MarlowSyDeviceGetRltkInfo>},
    {IOCTL_MSY_GET_VELPLAYERS_API, kNone, GetWord<MarlowVelPlayer_GetApi>},
    {IOCTL_MSY_GET_RLTK_DEVICE_ID, kNone, GetRltkDeviceId},
    {IOCTL_MSY_GET_SYDRV_GENERATION, kNone, GetWord<MarlowVelPlayer_GetSydrvGeneration>},
    {IOCTL_MSY_GET_HP_MODE, kNone, GetWord<MarlowSyDeviceGetHpMode>},
    {IOCTL_MSY_SET_ALL_ISP, kNone, SetAllIsp},
    {IOCTL_MSY_GET_ALL_ISP, kNone, GetRecord<msy::IspRecord, MarlowSyDeviceGetAll_ISP>},
    {IOCTL_MSY_RESET_ISP, kNone, SetWord<MarlowSyDeviceReset_ISP>},
    {IOCTL_MSY_SET_HP_MODE, kNone, SetTwoWords<MarlowSyDeviceSetHpMode>},
    {IOCTL_MSY_SY_MODE, kNone, SyMode},
    {IOCTL_MSY_SY_HP_SEL, kNone, SyHpSel},
    {IOCTL_MSY_SY_ISP_MODE, kNone, SyIspMode},
    {IOCTL_MSY_SY_LEVEL, kNone, SyLevel},
    {IOCTL_MSY_SY_POWER, kNone, SyPower},
    {IOCTL_MSY_SY_HP_TYPE, kNone, SyHpType},
    {IOCTL_MSY_SY_ISP_LEVEL, kNone, SyIspLevel},
    {IOCTL_MSY_SY_SET_ALL_SSO, kNone, SetAllSso},
    {IOCTL_MSY_SY_SET_SSO_CONFG, kNone, SetSsoConfig},
    {IOCTL_MSY_SY_GET_SSO_SETTING_STRING, kNone, GetSsoSettingString},
    {IOCTL_MSY_SY_DELETE_SSO_SETTING, kNone, DeleteSsoSetting},
    {IOCTL_MSY_SY_SET_SSO_SETTING_NO, kNone, SetSsoSettingNo},
    {IOCTL_MSY_SY_GET_SSO_SETTING_NO, kNone, GetWord<MarlowSyDeviceGetSSOSettingNo>},
    {IOCTL_MSY_SY_GET_SSO_SETTING_CNT, kNone, GetWord<MarlowSyDeviceGetSSOSettingCnt>},
    {IOCTL_MSY_SY_GET_DEQ_EFFECT, kNone, GetWord<MarlowSyDeviceGetDEQEffect>},
    {IOCTL_MSY_SY_SET_DEQ_EFFECT, kNone, SetDeqEffect<2>},
    {IOCTL_MSY_NET_EVENT_CANCEL, kNone, NetEventCancel},
    {IOCTL_MSY_CD_BROWSE, kNone, CdBrowse},
    {IOCTL_MSY_CD_UPDATE_ID, kNone, CdUpdateId},
    {IOCTL_MSY_CD_SORT_CRITERIA, kNone, CdSortCriteria},
    {IOCTL_MSY_TP_STATE, kNone, TpWord<&IMsyAVTransportService::MsyAVT_SetTransportStateInt>},
    {IOCTL_MSY_TP_STATUS, kNone, TpWord<&IMsyAVTransportService::MsyAVT_SetTransportStatusInt>},
    {IOCTL_MSY_TP_PLAY_MODE, kNone, TpWord<&IMsyAVTransportService::MsyAVT_SetCurrentPlayModeInt>},
    {IOCTL_MSY_TP_TRACK_DURATION, kNone, TpTime<&IMsyAVTransportService::MsyAVT_SetCurrentTrackDurationInt>},
    {IOCTL_MSY_TP_TRACK, kNone, TpWord<&IMsyAVTransportService::MsyAVT_SetCurrentTrackInt>},
    {IOCTL_MSY_TP_TRACK_URI, kNone, TpTrackUri},
    {IOCTL_MSY_TP_ABS_TIME_POS, kNone, TpTime<&IMsyAVTransportService::MsyAVT_SetAbsoluteTimePositionInt>},
    {IOCTL_MSY_PLAY_PLAYER_OFF, kNone, PlayPlayerOff},
    {IOCTL_MSY_SERVICE_EVENT_CANCEL, kNone, ServiceEventCancel},
    {IOCTL_MSY_GET_DEVICEID, kNone, GetText<MarlowSyDeviceGetDeviceID>},
    {IOCTL_MSY_SY_GET_SSO_CONFIGPARAM, kNone, GetSsoConfigParam},
    {IOCTL_MSY_SY_GET_ALL_SSO, kNone, GetAllSso},
    {IOCTL_MSY_SET_LAST_DEVICEID, kNone, SetLastDeviceId},
    {IOCTL_MSY_GET_LAST_DEVICEID, kNone, GetLastDeviceId},
    {IOCTL_MSY_GET_SYDRIVER_VER, kNone, GetSyDriverVersion},
    {IOCTL_MSY_SET_VELPLAYER_VER, kNone, SetVelPlayerVersion},
    {IOCTL_MSY_GET_VELPLAYER_VER, kNone, GetVelPlayerVersion},
    {IOCTL_MSY_GET_SPHP_INFO, kNone, GetInfoPair<MarlowSyDeviceHPSPGetInfo>},
    {IOCTL_MSY_GET_VISUAL_EFFECT, kNone, GetVisualEffect},
    {IOCTL_MSY_SY_SET_DEQ_EFFECT_NFADE, kNone, SetDeqEffect<0>},
    {IOCTL_MSY_SET_LAUNCHED_VELP, kNone, SetWord<MarlowSyDeviceSetLaunched_VelP>},
    {IOCTL_MSY_GET_LAUNCHED_VELP, kNone, GetWord<MarlowSyDeviceGetLaunched_VelP>},
    {IOCTL_MSY_SET_LAUNCHED_MTG, kNone,
     WithMicAddOn<SetWord<MarlowSyDeviceSetLaunched_MTG>, SetWord<MarlowSyDeviceSetLaunched_MIC_MTG>>},
    {IOCTL_MSY_GET_LAUNCHED_MTG, kNone, GetWord<MarlowSyDeviceGetLaunched_MTG>},
    {IOCTL_MSY_SET_ALL_SP_MTG, kG8, WithMicAddOn<SetWord<MarlowSyDeviceSetALL_SP_MTG>, SetWord<MarlowSyDeviceSetALL_MIC_MTG>>},
    {IOCTL_MSY_GET_ALL_SP_MTG, kNone, GetWord<MarlowSyDeviceGetAll_SP_MTG>},
    {IOCTL_MSY_SET_AUTO_EXIT_MTG, kG8, SetWord<MarlowSyDeviceSetAutoExit_MTG>},
    {IOCTL_MSY_GET_AUTO_EXIT_MTG, kG8, GetWord<MarlowSyDeviceGetAutoExit_MTG>},
    {IOCTL_MSY_GET_FUNCTION, kG8, GetWord<MarlowSyDeviceGetFunction>},
    {IOCTL_MSY_SET_VOL_UNIFORM_MTG, kG8 | kFV, SetWord<MarlowSyDeviceSetVolUniform_MTG>},
    {IOCTL_MSY_GET_VOL_UNIFORM_MTG, kG8 | kFV, GetWord<MarlowSyDeviceGetVolUniform_MTG>},
    {IOCTL_MSY_SET_DEV_SPK_MTG, kNone, WithCommand<SetText<MarlowSyDeviceSetSpkDeviceID>, MSYDRV_CMD_DEV_SPK>},
    {IOCTL_MSY_GET_DEV_SPK_MTG, kNone, GetText<MarlowSyDeviceGetSpkDeviceID>},
    {IOCTL_MSY_SET_DEV_MIC_MTG, kNone, WithCommand<SetText<MarlowSyDeviceSetMicDeviceID>, MSYDRV_CMD_DEV_MIC>},
    {IOCTL_MSY_GET_DEV_MIC_MTG, kNone, GetText<MarlowSyDeviceGetMicDeviceID>},
    {IOCTL_MSY_SET_AUTO_MUTE_MTG, kG8 | kM1, SetAutoMute},
    {IOCTL_MSY_GET_AUTO_MUTE_MTG, kG8 | kM1, GetWord<MarlowSyDeviceGetAutoMute_MTG>},
    {IOCTL_MSY_SET_ALL_HP_MTG, kNone, SetWord<MarlowSyDeviceSetALL_HP_MTG>},
    {IOCTL_MSY_GET_FUNCTION_MIC, kG8, GetWord<MarlowSyDeviceGetFunctionMic>},
    {IOCTL_MSY_GET_GENERATION_MIC, kNone, GetWord<MarlowSyDeviceGetMicGeneration>},
    {IOCTL_MSY_SET_MODE_MTG, kNone, SetWord<MarlowSyDeviceSet_MODE_MTG>},
    {IOCTL_MSY_SET_2ndLAUNCHED_MTG, kNone,
     WithMicAddOn<SetWord<MarlowSyDeviceSet2ndLaunched_MTG>, SetWord<MarlowSyDeviceSetLaunched_MIC_MTG>>},
    {IOCTL_MSY_SET_LEVDET_MTG, kG8, SetLevDet},
    {IOCTL_MSY_GET_LEVDET_MTG, kG8, GetLevDet},
    {IOCTL_MSY_SET_KEYCANSEL_MTG, kG8, SetWord<MarlowSyDeviceSetKeyCancel_MTG>},
    {IOCTL_MSY_GET_KEYCANSEL_MTG, kG8, GetWord<MarlowSyDeviceGetKeyCancel_MTG>},
    {IOCTL_MSY_SET_KEYCANSEL_UI_MTG, kG8, SetWord<MarlowSyDeviceSetKeyCancel_UI_MTG>},
    {IOCTL_MSY_GET_KEYCANSEL_UI_MTG, kG8, GetWord<MarlowSyDeviceGetKeyCancel_UI_MTG>},
    {IOCTL_MSY_SET_BEAMFORMING_MTG, kG8, WithCommand<SetWord<MarlowSyDeviceSetBeamforming_MTG>, MSYDRV_CMD_BEAMFORMING>},
    {IOCTL_MSY_GET_BEAMFORMING_MTG, kG8, GetWord<MarlowSyDeviceGetBeamforming_MTG>},
    {IOCTL_MSY_SET_BEAMFORMING_UI_MTG, kG8,
     WithCommand<SetWord<MarlowSyDeviceSetBeamforming_UI_MTG>, MSYDRV_CMD_BEAMFORMING>},
    {IOCTL_MSY_GET_BEAMFORMING_UI_MTG, kG8, GetWord<MarlowSyDeviceGetBeamforming_UI_MTG>},
    {IOCTL_MSY_SET_NS_LEVEL_MTG, kG8 | kM4, SetWord<MarlowSyDeviceSetNs_LEVEL_MTG>},
    {IOCTL_MSY_GET_NS_LEVEL_MTG, kG8 | kM4, GetWord<MarlowSyDeviceGetNs_LEVEL_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_MTG, kG8 | kM8, SetWord<MarlowSyDeviceSetAispeechenhance_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_MTG, kG8 | kM8, GetWord<MarlowSyDeviceGetAispeechenhance_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG, kG8 | kM8, SetText<MarlowSyDeviceSetAispeechenhanceWAV_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG, kG8 | kM8, GetText<MarlowSyDeviceGetAispeechenhanceWAV_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, kG8 | kM8, SetText<MarlowSyDeviceSetAispeechenhanceWAV_FOLDER_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG, kG8 | kM8, GetText<MarlowSyDeviceGetAispeechenhanceWAV_FOLDER_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_MTG, kG8 | kM8, SetText<MarlowSyDeviceSetAispeechenhancePMODEL_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_MTG, kG8 | kM8, GetText<MarlowSyDeviceGetAispeechenhancePMODEL_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, kG8 | kM8,
     SetText<MarlowSyDeviceSetAispeechenhancePMODEL_FOLDER_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, kG8 | kM8,
     GetText<MarlowSyDeviceGetAispeechenhancePMODEL_FOLDER_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO, kG8 | kM8, SetWord<MarlowSyDeviceSetAispeechenhance_MODELNO_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO, kG8 | kM8, GetWord<MarlowSyDeviceGetAispeechenhance_MODELNO_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, kG8 | kM8,
     SetWord<MarlowSyDeviceSetAispeechenhance_Registration_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, kG8 | kM8,
     GetWord<MarlowSyDeviceGetAispeechenhance_Registration_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, kG8 | kM8, SetWord<MarlowSyDeviceSetAispeechenhance_SetAiModel_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, kG8 | kM8, GetWord<MarlowSyDeviceGetAispeechenhance_SetAiModel_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_UI_MTG, kG8 | kM8, SetWord<MarlowSyDeviceSetAispeechenhance_UI_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, kG8 | kM8, GetWord<MarlowSyDeviceGetAispeechenhance_UI_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, kG8 | kM8,
     SetWord<MarlowSyDeviceSetAispeechenhance_UI_SetAiModel_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, kG8 | kM8,
     GetWord<MarlowSyDeviceGetAispeechenhance_UI_SetAiModel_MTG>},
    {IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, kG8 | kM8,
     SetWord<MarlowSyDeviceSetAispeechenhance_RegDialog_Open_MTG>},
    {IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, kG8 | kM8,
     GetWord<MarlowSyDeviceGetAispeechenhance_RegDialog_Open_MTG>},
};

// Searches in table order: if a code appeared twice, only its first row would be used. An unknown
// code gives null, which the dispatcher turns into an invalid request.
const Row* FindRow(DWORD code) {
    for (const Row& row : kRows)
        if (row.code == code) return &row;
    return nullptr;
}

// Whether the row's gates let the request through; a refusal is traced.
bool PassesGates(const Row& row, const msy::IoctlInfo& info, const DEVICE_CONTEXT& c) {
    // The caller must hold the settings model lock, as the capability words may change meanwhile.
    // The gates are tested in a fixed order and the first that refuses is the one traced: on a
    // generation below MSY_GENERATION_MEETING the function bits are not looked at.
    if ((row.gates & kG8) && c.m_dwGeneration < MSY_GENERATION_MEETING) {
        Trace("%s_NumSydrvGeneration7_Failed.", info.name.data() + 6);
        return false;
    }
    if ((row.gates & kFV) && !(c.m_dwFunction & MSY_FUNCTION_VOLUME_UNIFORM)) {
        Trace("NoFunction VOLUME UNIFORM.");
        return false;
    }
    if ((row.gates & kM1) && !(c.m_dwFunctionMIC & MSY_FUNCTION_MIC_AUTO_MUTE)) {
        Trace("NoFunction AUTO MUTE.");
        return false;
    }
    if ((row.gates & kM4) && !(c.m_dwFunctionMIC & MSY_FUNCTION_MIC_NS_LEVEL)) {
        Trace(info.output_size ? "NoFunction Ns Level." : "NoFunction Beamforming Level.");
        return false;
    }
    if ((row.gates & kM8) && !(c.m_dwFunctionMIC & MSY_FUNCTION_MIC_AI_SPEECH_ENHANCE)) {
        Trace("NoFunction Aispeechenhance.");
        return false;
    }
    return true;
}

// Takes a request from its buffers through the gates to the handler. Each path completes the
// request exactly once, and handlers must not complete it themselves.
void Serve(WDFQUEUE Queue, WDFREQUEST Request, const Row& row, const msy::IoctlInfo& info) {
    const char* name = info.name.data();
    Trace("%s_Called.", name);
    Call call{DeviceGetContext(WdfIoQueueGetDevice(Queue)), info};
    if (info.input_size) {
        void* buffer = nullptr;
        // Asks for at least input_size bytes and fails on a shorter buffer, which is what lets
        // handlers copy fixed sizes. in_length receives the real length. A row without input keeps
        // a null pointer and length 0, so word() gives 0.
        const NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, info.input_size, &buffer, &call.in_length);
        if (!NT_SUCCESS(status)) {
            Trace("%s_WdfRequestRetrieveInputBuffer_Failed.", name);
            return WdfRequestCompleteWithInformation(Request, status, 0);
        }
        call.in = static_cast<BYTE*>(buffer);
    }
    if (info.output_size) {
        void* buffer = nullptr;
        // The same minimum applies to the output, so a handler may write up to output_size bytes
        // without a check of its own.
        const NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, info.output_size, &buffer, &call.out_length);
        if (!NT_SUCCESS(status)) {
            Trace("%s_WdfRequestRetrieveOutputBuffer_Failed.", name);
            return WdfRequestCompleteWithInformation(Request, status, 0);
        }
        call.out = static_cast<BYTE*>(buffer);
    }
    // Only the decision is made under the lock. It is released before the handler runs, because
    // the wrappers and bank readers take the same lock themselves.
    bool passes;
    {
        std::lock_guard lock(SettingsModelLock());  // the capability words may be being read
        passes = PassesGates(row, info, *call.context);
    }
    // A refused request is completed as a success with no bytes, so a sender that asked for data
    // sees the refusal only in the length of 0.
    if (!passes) return WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
    const NTSTATUS status = row.handler(call);
    if (!NT_SUCCESS(status)) {
        Trace("%s_Failed.", name);
        return WdfRequestCompleteWithInformation(Request, status, 0);
    }
    Trace("%s_Success.", name);
    WdfRequestCompleteWithInformation(Request, status, info.output_size ? call.out_length : 0);
}

}  // namespace

// --- Settings banks ----------------------------------------------------------------------------
msy::SpeakerRecord BankSpeakerRecord(const DEVICE_CONTEXT& c) {
    // Held for the whole copy, so that mode, levels and power come from the same moment and, with
    // the bank chosen once, from the same bank.
    std::lock_guard lock(SettingsModelLock());
    const bool player = PlayerBank(c);
    // Zeroed, so inFade is 0 until a caller sets it.
    msy::SpeakerRecord r{};
    r.Mode = player ? c.m_dwVelPSP_Mode : c.m_dwMode_SP;
    // Copies the whole table of modes at once; the size is that of the record's array, so both
    // banks must keep the same layout.
    std::memcpy(r.Levels, player ? &c.m_dwVelPLevel_SP[0][0] : &c.m_dwLevel_SP[0][0], sizeof r.Levels);
    r.Power = player ? c.m_dwVelPSP_SyPower : c.m_bOnOff_SP;
    return r;
}

msy::HeadphoneRecord BankHeadphoneRecord(const DEVICE_CONTEXT& c) {
    std::lock_guard lock(SettingsModelLock());
    // The bank is chosen anew at each call, so a player launched between two requests changes
    // which values the next one starts from.
    const bool player = PlayerBank(c);
    msy::HeadphoneRecord r{};
    r.Mode = player ? c.m_dwVelPHP_Mode : c.m_dwMode_HP;
    // All modes are copied, not just the active one: a derived request sends back the full record
    // and would otherwise clear the levels of the other modes.
    std::memcpy(r.Levels, player ? &c.m_dwVelPLevel_HP[0][0] : &c.m_dwLevel_HP[0][0], sizeof r.Levels);
    r.HPType = player ? c.m_dwVelPHP_HPType : c.m_HPType;
    r.Power = player ? c.m_dwVelPHP_SyPower : c.m_bOnOff_HP;
    return r;
}

msy::IspRecord BankIspRecord(const DEVICE_CONTEXT& c) {
    std::lock_guard lock(SettingsModelLock());
    const bool player = PlayerBank(c);
    msy::IspRecord r{};
    r.ISP_Mode = player ? c.m_dwVelPISP_Mode : c.m_dwMode_ISP;
    // Uses the ISP's own dimensions, which SyIspLevel also passes to SetLevel.
    std::memcpy(r.Levels, player ? &c.m_dwVelPLEVEL_ISP[0][0] : &c.m_dwLevel_ISP[0][0], sizeof r.Levels);
    // The internal speaker has no power word of its own: it follows the headphone effect's.
    r.Power = player ? c.m_dwVelPHP_SyPower : c.m_bOnOff_HP;
    return r;
}

// Treats the table as one flat array, row after row. With 6 levels per mode, mode 2 and level 3
// address element 6 * 2 + 3 = 15.
DWORD SetLevel(DWORD levels[], std::size_t modes, std::size_t per_mode, DWORD mode, DWORD param, DWORD level) {
    // Both indexes are checked separately: a level index that is too large could still land inside
    // the array, but in another mode's row. Being unsigned, they need no test below zero.
    if (mode >= modes || param >= per_mode) {
        Trace("SetLevel: mode %u or level %u out of range.", static_cast<unsigned>(mode), static_cast<unsigned>(param));
        return ERROR_INVALID_PARAMETER;
    }
    levels[per_mode * mode + param] = level;
    return ERROR_SUCCESS;
}

// --- Wrappers that answer from the context ------------------------------------------------------
NTSTATUS MarlowSyDeviceInit(PDEVICE_CONTEXT context) {
    Trace("MarlowSyDeviceInit.");
    // The bring-up thread depends on the difference between the results: an internal error is
    // retried, STATUS_UNSUCCESSFUL ends the thread because the generation is too low, and success
    // leads on to its next phase.
    if (Init(context) != 0) return STATUS_INTERNAL_ERROR;
    return context->m_dwGeneration < MSY_GENERATION_SOUND_PRESETS ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// The speaker reset of the form of the model that the initialisation chose.
NTSTATUS MarlowSyDeviceReset_SP(PDEVICE_CONTEXT context, DWORD mode) {
    Trace("MarlowSyDeviceReset_SP.");
    // Held over the test and the reset, so the model cannot change its form between them.
    std::lock_guard lock(SettingsModelLock());
    return ToRequestStatus(context->m_bSSOEnable ? Reset_SPSSO(context, mode) : Reset_SP(context, mode));
}

NTSTATUS MarlowSyDeviceGetSSOSettingCnt(PDEVICE_CONTEXT context, DWORD* count) {
    Trace("MarlowSyDeviceGetSSOSettingCnt.");
    // The count is read under the lock, as the bring-up thread may still be loading the model.
    std::lock_guard lock(SettingsModelLock());
    *count = context->m_dwSSOSettingCnt;
    return STATUS_SUCCESS;
}

NTSTATUS MarlowSyDeviceGetMicGeneration(PDEVICE_CONTEXT context, DWORD* generation) {
    Trace("MarlowSyDeviceGetMicGeneration.");
    std::lock_guard lock(SettingsModelLock());
    *generation = context->m_dwMICGeneration;
    return STATUS_SUCCESS;
}

// Reads the generation from the live context, unlike the form without a context, which returns the
// saved one.
NTSTATUS MarlowVelPlayer_GetSydrvGeneration(PDEVICE_CONTEXT context, DWORD* generation) {
    Trace("MarlowVelPlayer_GetSydrvGeneration.");
    std::lock_guard lock(SettingsModelLock());
    *generation = context->m_dwGeneration;
    return STATUS_SUCCESS;
}

NTSTATUS MarlowVelPlayer_GetApi(PDEVICE_CONTEXT, DWORD* api) {
    Trace("MarlowVelPlayer_GetApi.");
    *api = 100;
    return STATUS_SUCCESS;
}

NTSTATUS MarlowSyDeviceGetSyDriverVersin(PDEVICE_CONTEXT, DWORD* version) {
    Trace("MarlowSyDeviceGetSyDriverVersin.");
    int parts[4] = {};
    // Packs each part into one byte, written as two hex digits: 16, 0, 7, 0 becomes the text
    // "10000700" and so the value 0x10000700. The masks keep a part to two digits, so the text has
    // 8 characters and fits the buffer; a part of 256 would wrap to 00.
    std::sscanf("16.0.7.0", "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", parts[0] & 0xFF, parts[1] & 0xFF, parts[2] & 0xFF,
                  parts[3] & 0xFF);
    unsigned value = 0;
    std::sscanf(text, "%x", &value);
    *version = value;
    return STATUS_SUCCESS;
}

// --- The dispatcher ------------------------------------------------------------------------------
void MarlowSyDriverEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode) {
    Trace("<<<MarlowSyDriverEvtIoDeviceControl>>> Queue: 0x%p, IOCTRL: %x, Request: 0x%p Called",
          static_cast<void*>(Queue), static_cast<unsigned>(IoControlCode), static_cast<void*>(Request));
    // A held request whose sender has gone is released first, so that every rule below, the
    // event queues' "one held request" rule included, sees its slot free.
    ReleaseCancelledServiceRequest();
    // Notification requests are not answered here. They move to a queue of their own to be held
    // there, since a request kept pending in the sequential MainQueue would block all later ones.
    if (IoControlCode == IOCTL_MSY_NET_EVENT_NOTIFY || IoControlCode == IOCTL_MSY_SERVICE_EVENT_NOTIFY) {
        const WDFQUEUE holder = IoControlCode == IOCTL_MSY_NET_EVENT_NOTIFY ? SubQueue : SubQueue2;
        const NTSTATUS status = WdfRequestForwardToIoQueue(Request, holder);
        // After a failed forward the request still belongs to this function and must be completed
        // here; after a successful one it must not be touched again.
        if (!NT_SUCCESS(status)) WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }
    // The handler and the buffer sizes come from two tables, and a code needs an entry in both. A
    // new request added to kRows alone would be refused as invalid.
    const Row* row = FindRow(IoControlCode);
    const msy::IoctlInfo* info = msy::find_ioctl(IoControlCode);
    if (!row || !info) {
        Trace("IOCTL_ --- Default case.");
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
    } else {
        Serve(Queue, Request, *row, *info);
    }
    Trace("<<<MarlowSyDriverEvtIoDeviceControl>>> Queue: 0x%p, IOCTRL: %x, Request: 0x%p Complete",
          static_cast<void*>(Queue), static_cast<unsigned>(IoControlCode), static_cast<void*>(Request));
}
