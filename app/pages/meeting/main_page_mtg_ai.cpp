// The meeting page's AI section: the AI noise switch, the registration switch and button, the
// effective AI state sent to the driver, the registration probe, and the registration dialog's
// opening with the microphone level raised while it is open.
#include <cstring>

#include "content_dialog_mtg.h"
#include "endpoint_keys.h"
#include "main_page_mtg.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Media::Audio;
using winrt::Windows::Devices::Enumeration::DeviceClass;
using winrt::Windows::Storage::ApplicationData;
using winrt::Windows::Storage::CreationCollisionOption;
using winrt::Windows::Storage::Streams::Buffer;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_ai_detail {

using kit::Show;

// A check box counts as checked unless it is unchecked (an unset state is checked) ...
bool NotUnchecked(std::shared_ptr<xaml::CheckBox> const& box) { return box && box->IsChecked() != xaml::NullableBool(false); }
// ... or, where the rule says so, only when it is checked.
bool Checked(std::shared_ptr<xaml::CheckBox> const& box) { return box && box->IsChecked() == xaml::NullableBool(true); }
// A missing box counts as disabled here and as not checked in the two tests above, so callers need
// no null check of their own.
bool Enabled(std::shared_ptr<xaml::CheckBox> const& box) { return box && box->IsEnabled(); }
void Enable(std::shared_ptr<xaml::CheckBox> const& box, bool enabled) {
    if (box) box->IsEnabled(enabled);
}

// The match is a case-sensitive substring search; an empty part is found at position 0 of any
// name.
bool NameHolds(hstring const& name, hstring const& part) {
    return std::u16string_view(name).find(std::u16string_view(part)) != std::u16string_view::npos;
}

}  // namespace main_page_mtg_ai_detail

using namespace main_page_mtg_ai_detail;

// ---- Requests ----------------------------------------------------------------------------------------
// Only on an AI-capable page with a tunnel; a failure leaves the page as it was.

IAsyncAction MainPage_MTG::SetAISpeechEnhance(bool state) {
    // Keeps the page alive across the awaits, since a member coroutine otherwise holds only the
    // raw this pointer.
    auto self = shared_from_this();
    if (!IsAiCapable()) co_return;
    if (co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_MTG, WordBuffer(state ? 1 : 0),
                                  &m_IBufferInputAISpeechEnhanceMtg))
        m_bAispeechenhance = state;
}

IAsyncAction MainPage_MTG::SetAISpeechEnhanceUI(bool state) {
    auto self = shared_from_this();
    if (!IsAiCapable()) co_return;
    if (co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_UI_MTG, WordBuffer(state ? 1 : 0),
                                  &m_IBufferInputAISpeechEnhanceMtg))
        m_bAispeechenhance = state;
}

IAsyncAction MainPage_MTG::SetAISpeechEnhanceSetAiModel(bool state) {
    if (!IsAiCapable()) co_return;
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, WordBuffer(state ? 1 : 0),
                              &m_IBufferInputAISpeechEnhanceSetAiModelMtg);
}

// The running count rises at both ends of a write: from 4 it goes to 5 when the request starts and
// to 6 when it ends, so a count noted before the write no longer matches during or after it. Two
// overlapping writes also give 6 while both are still out; the separate in-flight count, then 2,
// tells that apart from one finished write.
IAsyncAction MainPage_MTG::SetAISpeechEnhanceSetAiModelUI(bool state) {
    auto self = shared_from_this();
    if (!IsAiCapable() || !m_CustomDevice()) co_return;
    ++m_uSetAiModelUIWrites;
    ++m_uSetAiModelUIWritesInFlight;
    // The closing counts sit in a destructor so that they run when the send throws as well as when
    // it succeeds. The object is declared after self and so is destroyed before it, while the page
    // is still held.
    struct Landed {
        MainPage_MTG& page;
        ~Landed() {
            --page.m_uSetAiModelUIWritesInFlight;
            ++page.m_uSetAiModelUIWrites;
        }
    } landed{*this};
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, WordBuffer(state ? 1 : 0),
                              &m_IBufferInputAISpeechEnhanceSetAiModelMtg);
}

// Shared by the four getters below. An empty result means that nothing was learned: the page is
// not AI-capable, there is no device, the request threw, or the reply was too short. A word of
// exactly 1 reads as true, and any other value, such as 0 or 2, as false.
IAsyncOperation<std::optional<bool>> MainPage_MTG::GetAiWord(winrt::Windows::Devices::Custom::IOControlCode code, Buffer* field) {
    auto self = shared_from_this();
    if (!IsAiCapable() || !m_CustomDevice()) co_return std::nullopt;
    try {
        co_await Request(code, nullptr, 4, nullptr, field);
        // Must come before ReadWord, which needs four bytes to read from.
        if (!*field || field->Length() < 4) co_return std::nullopt;
        co_return ReadWord(*field, 0) == 1;
    } catch (...) {
    }
    co_return std::nullopt;
}

IAsyncAction MainPage_MTG::GetAISpeechEnhance() {
    auto self = shared_from_this();
    // The condition tests whether a reading arrived, not its value: a reading of false still
    // stores false, while an empty result leaves the flag as it was.
    if (auto v = co_await GetAiWord(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_MTG, &m_IBufferOutputAISpeechEnhanceMtg))
        m_bAispeechenhance = *v;
}

IAsyncAction MainPage_MTG::GetAISpeechEnhanceUI() {
    auto self = shared_from_this();
    if (auto v = co_await GetAiWord(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_UI_MTG, &m_IBufferOutputAISpeechEnhanceMtg))
        m_bAispeechenhanceUI = *v;
}

IAsyncAction MainPage_MTG::GetAISpeechEnhanceSetAiModel() {
    auto self = shared_from_this();
    if (auto v = co_await GetAiWord(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, &m_IBufferOutputAISpeechEnhanceSetAiModelMtg))
        m_bAispeechenhanceSetAIModel = *v;
}

IAsyncAction MainPage_MTG::GetAISpeechEnhanceSetAiModelUI() {
    auto self = shared_from_this();
    if (auto v = co_await GetAiWord(UmdfDriverAccess::MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, &m_IBufferOutputAISpeechEnhanceSetAiModelMtg))
        m_bAispeechenhanceSetAiModelUI = *v;
}

// Sends the same file name that SelectOutputFile_enhance creates; the folder goes separately
// through SetAISpeechEnhanceWavFolder.
IAsyncAction MainPage_MTG::SetAISpeechEnhanceWav() {
    if (!IsAiCapable()) co_return;
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_WAV_MTG,
                              ContentDialogMtg::DriverTextField(RegistrationFileName), &m_IBufferInputAISpeechEnhanceWavMtg);
}

IAsyncAction MainPage_MTG::SetAISpeechEnhanceWavFolder() {
    auto self = shared_from_this();
    if (!IsAiCapable() || !m_CustomDevice()) co_return;
    // The folder lookup is inside the try as well, so a path that cannot be obtained ends like a
    // failed request, with the page unchanged.
    try {
        Buffer field = ContentDialogMtg::DriverTextField(TemporaryFolderPath());
        if (!field) co_return;  // longer than the field: not sent
        co_await Request(UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, field, 0, &m_IBufferInputAISpeechEnhanceWavFolderMtg, nullptr);
    } catch (...) {
    }
}

// A non-empty test path replaces the folder sent to the driver. CheckEnhanceFile and
// SelectOutputFile_enhance do not go through this method and keep using the application's
// temporary folder.
hstring MainPage_MTG::TemporaryFolderPath() const {
    if (!m_TemporaryFolderPathForTest.empty()) return m_TemporaryFolderPathForTest;
    return ApplicationData::Current().TemporaryFolder().Path();
}

IAsyncAction MainPage_MTG::SetAISpeechEnhanceRegDialogOpen(bool state) {
    if (!IsAiCapable()) co_return;
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, WordBuffer(state ? 1 : 0),
                              &m_IBufferInputAISpeechEnhanceRegDialogOpenMtg);
}

// The cast keeps the bit pattern, so a negative number such as -1 is passed on as 0xFFFFFFFF.
IAsyncAction MainPage_MTG::SetAISpeechEnhanceModelNo(std::int32_t state) {
    if (!IsAiCapable()) co_return;
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_AISPEECHENHANCE_MODELNO, WordBuffer(static_cast<std::uint32_t>(state)),
                              &m_IBufferInputAISpeechEnhanceModelNoMtg);
}

// ---- The effective state -------------------------------------------------------------------------

IAsyncAction MainPage_MTG::CheckDeviceAndAISpeechEnhanceSet() {
    // Turns the switches, the mode and the headphone state into the two settings sent to the
    // driver. The order of the branches matters: the headphone case comes first and so applies
    // even outside meeting mode. With the headphone off and meeting mode on, a mode that no branch
    // names sends nothing.
    auto self = shared_from_this();
    if (!IsAiCapable()) co_return;
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    const bool ai = Checked(mtg_ai_noize_switch);
    // A disabled registration switch may keep its check mark, so both are required. For example,
    // with the headphone on, AI checked and registration checked but disabled, the driver gets 1
    // for AI and 0 for the model, provided MicDeviceControl_enhance is set.
    const bool registration = Checked(mtg_reg_speech_switch) && Enabled(mtg_reg_speech_switch);
    if (m_uHeadphone == HEADPHONE_ON) {
        co_await SetAISpeechEnhance(ai);
        // Without MicDeviceControl_enhance the model setting is not sent at all, so the driver
        // keeps its previous value rather than receiving 0.
        if (MicDeviceControl_enhance) co_await SetAISpeechEnhanceSetAiModel(registration);
    } else if (!m_bIsMeetingMode) {
        co_await SetAISpeechEnhance(false);
        co_await SetAISpeechEnhanceSetAiModel(false);
    } else if (mode == eMulti || mode == eMultiRC) {
        co_await SetAISpeechEnhance(ai);
        // The multi modes turn the model off whatever the registration switch says; the AI setting
        // still follows its own switch.
        co_await SetAISpeechEnhanceSetAiModel(false);
    } else if (mode == ePersonal || mode == eSingleRC) {
        co_await SetAISpeechEnhance(ai);
        if (MicDeviceControl_enhance) co_await SetAISpeechEnhanceSetAiModel(registration);
    }
}

// ---- The switches --------------------------------------------------------------------------------

IAsyncAction MainPage_MTG::mtg_AiNoise_term_switch_Click_Body() {
    auto self = shared_from_this();
    if (!(m_uFunctionMic & ENABLE_CAP_TARGETSPEAKER_EMPHASIS)) co_return;
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreUI);
    guard.Held();
    co_await SetAISpeechEnhanceUI(NotUnchecked(mtg_ai_noize_switch));
    // Read after the semaphore wait, so it reflects a mode change made while this click was
    // waiting.
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    // RegSwichControl only starts its body and returns nothing to await, so the steps below do not
    // wait for its file lookups.
    if (m_uHeadphone == HEADPHONE_ON || mode == ePersonal || mode == eSingleRC) RegSwichControl();
    co_await CheckDeviceAndAISpeechEnhanceSet();
    co_await illustAndTextChange(m_bIsMeetingMode, m_uHeadphone, mode);
}

IAsyncAction MainPage_MTG::mtg_RegSpeech_term_switch_Click_Body() {
    auto self = shared_from_this();
    if (!(m_uFunctionMic & ENABLE_CAP_TARGETSPEAKER_EMPHASIS)) co_return;
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    // Only an explicit unchecked state takes the off path; a missing box or an unset state goes on
    // to the registration path below.
    if (mtg_reg_speech_switch && mtg_reg_speech_switch->IsChecked() == xaml::NullableBool(false)) {
        co_await SetAISpeechEnhanceSetAiModelUI(false);
        co_await m_SemaphoreUI.WaitAsync();
        SemaphoreGuard guard(m_SemaphoreUI);
        guard.Held();
        RegSpeechVisible(eOff);
        RegSwichControl();
        co_await CheckDeviceAndAISpeechEnhanceSet();
        co_await illustAndTextChange(m_bIsMeetingMode, m_uHeadphone, mode);
        co_return;
    }
    // The choice is sent before the model file is looked for. If there is no model, the
    // registration dialog opens, and enhancebtn_Click_Body sends false again when it closes
    // without one.
    co_await SetAISpeechEnhanceSetAiModelUI(true);
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreUI);
    guard.Held();
    if (co_await CheckEnhanceFile()) {
        RegSpeechVisible(eOn);
        RegSwichControl();
        co_await CheckDeviceAndAISpeechEnhanceSet();
        co_await illustAndTextChange(m_bIsMeetingMode, m_uHeadphone, mode);
    } else {
        // No model yet: the registration dialog opens at once.
        RegSpeechbtnIsEnabled = true;
        // The flag must be set before the click, because enhancebtn_Click_Body returns at once
        // while it is false.
        ButtonExtensions::PerformClick(btn_reg_speech_start);
    }
}

void MainPage_MTG::RegSwichControl() {
    kit::StartBody(shared_from_this(), [this] { return RegSwichControl_Body(); });
}

// Works out whether the registration switch and button can be used. It starts from the off look
// and turns the button on only at the end, when the microphone, the AI switch, the mode, the
// recorder state, the registration switch and the model file all allow it.
IAsyncAction MainPage_MTG::RegSwichControl_Body() {
    auto self = shared_from_this();
    Enable(mtg_ai_noize_switch, true);
    if (!MicDeviceControl_enhance) {
        Enable(mtg_reg_speech_switch, false);
        RegSpeechbtnIsEnabled = false;
        RegSpeechVisible(eOff);
        co_return;
    }
    // Drawn off first so that the early returns below leave the button off. While the pointer is
    // over the button this call does nothing, not even to RegSpeechbtnIsEnabled, which is why
    // later branches also clear that flag themselves.
    RegSpeechVisible(eOff);
    if (!Checked(mtg_ai_noize_switch)) {
        Enable(mtg_reg_speech_switch, false);
        RegSpeechVisible(eOff);
        RegSpeechbtnIsEnabled = false;
        co_return;
    }
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    if (!(mode == ePersonal || mode == eSingleRC || m_uHeadphone == HEADPHONE_ON)) co_return;
    // During recording or playback the switch is enabled only if a model already exists. Without
    // one its enabled state is left alone.
    if (RecState == eRec || RecState == ePlay) {
        if (co_await CheckEnhanceFile()) Enable(mtg_reg_speech_switch, true);
    } else {
        Enable(mtg_reg_speech_switch, true);
    }
    // The rest changes the button and may uncheck the switch, so it runs only when the recorder is
    // stopped or finished.
    if (RecState != eStop && RecState != eRecStateEnd) co_return;
    if (!Checked(mtg_reg_speech_switch)) {
        RegSpeechVisible(eOff);
        RegSpeechbtnIsEnabled = false;
        co_return;
    }
    if (co_await CheckEnhanceFile()) {
        RegSpeechVisible(eOn);
        RegSpeechbtnIsEnabled = true;
    } else {
        // A checked switch without a model file is not allowed to stand: the check mark is removed
        // and the driver is told as well, so that the two agree.
        RegSpeechVisible(eOff);
        if (mtg_reg_speech_switch) mtg_reg_speech_switch->IsChecked(false);
        RegSpeechbtnIsEnabled = false;
        co_await SetAISpeechEnhanceSetAiModelUI(false);
    }
    // Comes last so that losing the microphone overrides whatever was decided above. Clearing
    // MicDeviceControl_enhance makes later calls stop at the first test until the probe sets it
    // again.
    if (!MicDeviceControl) {
        RegSpeechVisible(eOff);
        Enable(mtg_reg_speech_switch, false);
        RegSpeechbtnIsEnabled = false;
        MicDeviceControl_enhance = false;
    }
}

// eOnHl: highlighted, eOn: enabled, eOff: disabled; nothing changes while the pointer is over it.
void MainPage_MTG::RegSpeechVisible(eCtrlState look) {
    // This return also skips the updates of RegSpeechbtnIsEnabled, so callers that need the flag
    // changed regardless must set it themselves.
    if (regSpeechbtnPointerEntered) return;
    bool hilight = false, enable = false, off = false;
    switch (look) {
        // The chained assignment picks the layer and sets the enabled flag together. One of the
        // three flags ends up true, so one button and title pair is shown and the other two are
        // hidden.
        case eOnHl: hilight = RegSpeechbtnIsEnabled = true; break;
        case eOn: enable = RegSpeechbtnIsEnabled = true; break;
        case eOff:
            off = true;
            RegSpeechbtnIsEnabled = false;
            break;
        default: return;
    }
    Show(btn_reg_hilight_Speechenhance, hilight);
    Show(title_reg_hilight_Speechenhance, hilight);
    Show(btn_reg_enable_Speechenhance, enable);
    Show(title_reg_enable_Speechenhance, enable);
    Show(btn_reg_off_Speechenhance, off);
    Show(title_reg_off_Speechenhance, off);
}

// GetFileAsync throws when the file is absent, and that or any other failure reads as no model.
// Only presence is tested, not the contents.
IAsyncOperation<bool> MainPage_MTG::CheckEnhanceFile() {
    try {
        co_await ApplicationData::Current().TemporaryFolder().GetFileAsync(EnhanceFileName);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

// ---- The registration probe ------------------------------------------------------------------------

IAsyncAction MainPage_MTG::CreateAudioGraphRec_enhance() {
    // Tries to build a recording graph on the chosen endpoints. The returns before the input node
    // is requested leave MicDeviceControl_enhance at its earlier value; only the outcome of that
    // request changes it.
    auto self = shared_from_this();
    AudioGraphSettings settings(winrt::Windows::Media::Render::AudioRenderCategory::Media);
    settings.QuantumSizeSelectionMode(QuantumSizeSelectionMode::LowestLatency);
    if (!outputDevices) co_return;
    // The endpoints are found by the placeholder texts (an empty one matches every endpoint).
    const hstring speaker = comboBoxSpeaker ? comboBoxSpeaker->PlaceholderText() : hstring();
    bool matched = false;
    // The loop does not stop at a match, so the last matching endpoint is used. With the text
    // "Speakers" and endpoints "Speakers (A)" and "Speakers (B)", the second is chosen.
    for (auto const& info : *outputDevices)
        if (NameHolds(info.Name(), speaker)) {
            settings.PrimaryRenderDevice(info);
            matched = true;
        }
    if (!matched) co_return;
    const CreateAudioGraphResult created = co_await AudioGraph::CreateAsync(settings);
    if (created.Status() != AudioGraphCreationStatus::Success) co_return;
    // Stored in the page at once, so that CheckMicrophoneAccess_enhance can close the graph even
    // after one of the returns below.
    graphRec_enhance = created.Graph();
    if (!inputDevices || inputDevices->empty()) co_return;
    const hstring mic = comboBoxMic ? comboBoxMic->PlaceholderText() : hstring();
    winrt::Windows::Devices::Enumeration::DeviceInformation device{nullptr};
    for (auto const& info : *inputDevices)
        if (NameHolds(info.Name(), mic)) device = info;
    if (!device) co_return;
    if (!deviceAccessInformation)
        deviceAccessInformation = winrt::Windows::Devices::Enumeration::DeviceAccessInformation::CreateFromId(device.Id());
    // This is the actual microphone test: the node cannot be created if access is denied or the
    // device is unavailable. The node takes the graph's own encoding.
    const CreateAudioDeviceInputNodeResult node = co_await graphRec_enhance.CreateDeviceInputNodeAsync(
        winrt::Windows::Media::Capture::MediaCategory::Other, graphRec_enhance.EncodingProperties(), device);
    if (node.Status() != AudioDeviceNodeCreationStatus::Success) {
        // Closed and cleared here so that the caller's closing step finds no graph to close a
        // second time.
        graphRec_enhance.Close();
        graphRec_enhance = nullptr;
        MicDeviceControl_enhance = false;
        co_return;
    }
    MicDeviceControl_enhance = true;
    deviceInputNodeRec_enhance = node.DeviceInputNode();
}

IAsyncAction MainPage_MTG::SelectOutputFile_enhance() {
    auto self = shared_from_this();
    try {
        // ReplaceExisting discards an earlier file of the same name, so a leftover file cannot
        // make the creation fail.
        auto file = co_await ApplicationData::Current().TemporaryFolder().CreateFileAsync(RegistrationFileName,
                                                                                          CreationCollisionOption::ReplaceExisting);
        if (!file) {
            MicDeviceControl_enhance = false;
            co_return;
        }
        const CreateAudioFileOutputNodeResult node =
            co_await graphRec_enhance.CreateFileOutputNodeAsync(file, CreateMediaEncodingProfile(file));
        // Leaves fileOutputNodeRec_enhance unset, which the caller reads as no trial file made;
        // MicDeviceControl_enhance stays true.
        if (node.Status() != AudioFileNodeCreationStatus::Success) co_return;
        fileOutputNodeRec_enhance = node.FileOutputNode();
        if (deviceInputNodeRec_enhance) deviceInputNodeRec_enhance.AddOutgoingConnection(fileOutputNodeRec_enhance);
    } catch (...) {
    }
}

// Probes by building the graph and its file output and then taking them down again. The graph is
// never started here, so nothing is recorded; what remains is MicDeviceControl_enhance and, on
// failure, a button that is turned off.
IAsyncAction MainPage_MTG::CheckMicrophoneAccess_enhance() {
    auto self = shared_from_this();
    co_await CreateAudioGraphRec_enhance();
    bool madeFile = false;
    if (!MicDeviceControl_enhance) {
        RegSpeechbtnIsEnabled = false;
        RegSpeechVisible(eOff);
    } else if (graphRec_enhance) {
        co_await SelectOutputFile_enhance();
        if (MicDeviceControl_enhance) {
            graphRec_enhance.ResetAllNodes();
            // Noted before the node is dropped, because the node is the only sign that there is a
            // trial file to delete.
            madeFile = static_cast<bool>(fileOutputNodeRec_enhance);
            fileOutputNodeRec_enhance = nullptr;
        } else {
            RegSpeechbtnIsEnabled = false;
            RegSpeechVisible(eOff);
        }
    }
    // The graph is closed before the file is deleted, since its output node would otherwise still
    // be using the file.
    if (graphRec_enhance) {
        graphRec_enhance.Close();
        graphRec_enhance = nullptr;
    }
    deviceInputNodeRec_enhance = nullptr;
    // The trial file is the probe's own; the microphone test's recording is left alone.
    if (madeFile) co_await ContentDialogMtg::FileDelete();
}

// ---- The registration button ----------------------------------------------------------------------

IAsyncOperation<bool> MainPage_MTG::SetupAudio(float data) {
    // Returns true only if the old level was read and the new one set, which tells the caller that
    // there is a level to restore.
    auto self = shared_from_this();
    try {
        auto capture = co_await OpenChosenMicrophone();
        if (!capture) co_return false;
        auto controller = capture->AudioDeviceController();
        // Must be read before the next line. With a level of 60 and data of 100, 60 is kept for
        // UnsetupAudio; read afterwards, it would be 100 and the user's level would be lost.
        m_VolumePercent = controller.VolumePercent();
        controller.VolumePercent(data);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

// Finds and opens the microphone anew, as SetupAudio keeps no capture object. Call it only after
// SetupAudio returned true, otherwise m_VolumePercent does not hold this session's level.
IAsyncAction MainPage_MTG::UnsetupAudio() {
    auto self = shared_from_this();
    try {
        auto capture = co_await OpenChosenMicrophone();
        if (capture) capture->AudioDeviceController().VolumePercent(m_VolumePercent);
    } catch (...) {
    }
}

// Returns the first matching microphone, ready for use, or null when none matches. A failed
// initialization is thrown to the caller; SetupAudio and UnsetupAudio both catch it.
IAsyncOperation<std::shared_ptr<winrt::Windows::Media::Capture::MediaCapture>> MainPage_MTG::OpenChosenMicrophone() {
    auto self = shared_from_this();
    auto capture = std::make_shared<winrt::Windows::Media::Capture::MediaCapture>();
    const auto devices = co_await winrt::Windows::Devices::Enumeration::DeviceInformation::FindAllAsync(DeviceClass::AudioCapture);
    const hstring mic = comboBoxMic ? comboBoxMic->PlaceholderText() : hstring();
    for (auto const& info : devices) {
        if (!NameHolds(info.Name(), mic)) continue;
        winrt::Windows::Media::Capture::MediaCaptureInitializationSettings settings;
        // The default mode captures video as well, which would bring the camera into a task that
        // needs only the microphone.
        settings.StreamingCaptureMode(winrt::Windows::Media::Capture::StreamingCaptureMode::Audio);
        settings.AudioDeviceId(info.Id());
        co_await capture->InitializeAsync(settings);
        co_return capture;
    }
    co_return nullptr;
}

IAsyncAction MainPage_MTG::enhancebtn_Click_Body() {
    auto self = std::static_pointer_cast<MainPage_MTG>(shared_from_this());
    if (m_bIsSecondCall || !RegSpeechbtnIsEnabled) co_return;
    RegSpeechVisible(eOn);
    // The body is suspended while the dialog is open, so a second click can arrive then; this flag
    // keeps it from opening another dialog.
    if (RegSpeechbtnIsActive) co_return;
    RegSpeechbtnIsActive = true;
    // The level is saved before the dialog opens, and given back only when it was saved.
    const bool saved = co_await SetupAudio(100);
    co_await SetAISpeechEnhanceRegDialogOpen(true);
    // A dialog that cannot be made or shown counts as closed: the page is put back below.
    std::exception_ptr failed;
    try {
        auto dialog = ContentDialogMtg::Create(self);
        activeDialog = dialog;
        co_await dialog->ShowAsync();
    } catch (...) {
        // The exception is kept because co_await is not allowed inside a catch block, and the
        // restoring steps below have to await. It is thrown again once they are done.
        failed = std::current_exception();
    }
    activeDialog = nullptr;
    co_await SetAISpeechEnhanceRegDialogOpen(false);
    if (saved) co_await UnsetupAudio();

    // The outcome is judged by the model file and not by how the dialog was closed, so cancelling
    // with an earlier model in place still counts as registered.
    const bool model = co_await CheckEnhanceFile();
    // With a model but no usable microphone neither branch runs, and the switch and the driver
    // settings stay as they are.
    if (model && MicDeviceControl_enhance) {
        if (mtg_reg_speech_switch) mtg_reg_speech_switch->IsChecked(true);
        RegSpeechbtnIsEnabled = true;
        co_await SetAISpeechEnhanceSetAiModelUI(true);
        const std::uint32_t mode = m_LockedRegAllParams().Mode;
        // The multi modes do not use the model, so the button stays disabled there even though the
        // switch is checked.
        if (mode == eMulti || mode == eMultiRC) RegSpeechbtnIsEnabled = false;
        else RegSpeechVisible(eOn);
    } else if (!model) {
        if (mtg_reg_speech_switch) mtg_reg_speech_switch->IsChecked(false);
        co_await SetAISpeechEnhanceSetAiModel(false);
        RegSpeechbtnIsEnabled = false;
        co_await SetAISpeechEnhanceSetAiModelUI(false);
        RegSpeechVisible(eOff);
    }

    RegSpeechbtnIsActive = false;
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    // Taken only for the final redraw. Holding it while the dialog was open would keep the two
    // switch handlers waiting until the dialog closed.
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreUI);
    guard.Held();
    co_await illustAndTextChange(m_bIsMeetingMode, m_uHeadphone, mode);
    m_bMicDeviceChange = m_bSpeakerDeviceChange = true;
    if (failed) std::rethrow_exception(failed);
}

void MainPage_MTG::CloseActiveDialog() {
    // The member is emptied first, so a repeated call finds nothing to close. The registration
    // dialog is closed through its own close handler, any other dialog is simply hidden, and null
    // does nothing.
    auto dialog = std::exchange(activeDialog, nullptr);
    if (auto registration = std::dynamic_pointer_cast<ContentDialogMtg>(dialog)) registration->Closebtn_Click(nullptr, {});
    else if (dialog) dialog->Hide();
}

// ---- Pointer ----------------------------------------------------------------------------------------

IAsyncAction MainPage_MTG::regSpeechbtn_PointerEntered_Body() {
    auto self = shared_from_this();
    if (m_bIsSecondCall || RecState == eRec || RecState == ePlay || !MicDeviceControl_enhance ||
        !Checked(mtg_reg_speech_switch) || !Enabled(mtg_reg_speech_switch))
        co_return;
    const bool model = co_await CheckEnhanceFile();
    // Drawn before the flag is set, because RegSpeechVisible ignores calls while
    // regSpeechbtnPointerEntered is true.
    RegSpeechVisible(model ? eOnHl : eOff);
    regSpeechbtnPointerEntered = true;
}

IAsyncAction MainPage_MTG::regSpeechbtn_PointerExited_Body() {
    auto self = shared_from_this();
    if (m_bIsSecondCall || RecState == eRec || RecState == ePlay) co_return;
    // Cleared before any drawing below, for otherwise RegSpeechVisible would ignore it and the
    // highlight would stay.
    regSpeechbtnPointerEntered = false;
    if (!MicDeviceControl_enhance || !Checked(mtg_reg_speech_switch) || !Enabled(mtg_reg_speech_switch)) co_return;
    if (!m_bIsMeetingMode) {
        RegSpeechVisible(eOff);
        co_return;
    }
    // The closure is a local of this coroutine and is awaited here, so its captured this outlives
    // the inner coroutine's suspensions.
    auto followAi = [this]() -> IAsyncAction {
        auto keep = shared_from_this();
        if (!Checked(mtg_ai_noize_switch)) {
            Enable(mtg_reg_speech_switch, false);
        } else if (Checked(mtg_reg_speech_switch)) {
            if (co_await CheckEnhanceFile()) RegSpeechVisible(eOn);
        }
    };
    // With no headphone value the mode decides, and the button is drawn off first so that it turns
    // on again only in a personal mode with a model. Otherwise the mode is not consulted.
    if (m_uTempHeadphone == 0) {
        const std::uint32_t mode = m_LockedRegAllParams().Mode;
        RegSpeechVisible(eOff);
        if (mode == eMulti || mode == eMultiRC) Enable(mtg_reg_speech_switch, false);
        else if (mode == ePersonal || mode == eSingleRC) co_await followAi();
    } else {
        co_await followAi();
    }
}

IAsyncAction MainPage_MTG::Canvas_PointerPressed_Body(IInspectable sender, PointerRoutedEventArgs e) {
    auto self = shared_from_this();
    if (e.Pointer().PointerDeviceType() != xaml::PointerDeviceType::Mouse) co_return;
    if (!e.GetCurrentPoint(sender).Properties().IsLeftButtonPressed()) co_return;
    // Goes on only when the registration switch is disabled for want of a microphone while AI is
    // not switched off; the press then serves as a request to try the microphone again.
    if (!m_bIsMeetingMode || !NotUnchecked(mtg_ai_noize_switch) || MicDeviceControl_enhance || Enabled(mtg_reg_speech_switch))
        co_return;
    co_await CheckMicrophoneAccess();
    if (MicDeviceControl) {
        FeedbackIsEnabled = true;
        BtnActionRecOn();
        // Awaited before RegSwichControl, which reads the MicDeviceControl_enhance that this probe
        // sets.
        co_await CheckMicrophoneAccess_enhance();
        RegSwichControl();
    } else {
        co_await MicAccessMessageDialog();
    }
}

}  // namespace MarlowSyStore
