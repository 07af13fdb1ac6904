/*
 * Carries out the soundry-sim audio commands, which build a fixed set of endpoints on the
 * simulated machine and then inspect or change them. run_audio chooses by the first word: create,
 * caps, layout and list need no endpoint, while the others first resolve their second word through
 * find_endpoint, which searches what list_endpoints reads from the COM device enumerator. For
 * echo, source and sink the identifier is split into a flow, which decides whether the command
 * fits, and a GUID, which leads to the engine's data. The COM calls rely on the Apartment that
 * run_audio holds until it returns.
 */
#include "sim/audio.h"

#include <mmdeviceapi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio/engine.h"
#include "audio/engine_wav.h"
#include "audio/volume.h"
#include "sim/factory.h"
#include "win32/guid.h"
#include "win32/registry.h"

namespace sim {

// Written whole to the error stream on a usage error, both by run_audio and by run_volume, so a
// new command or option has to be described here to be found.
const char* const kAudioHelp =
    "usage: soundry-sim audio create [factory [--mic kc|bf|ai] [--remote]] [10|11]\n"
    "       soundry-sim audio list\n"
    "       soundry-sim audio state ENDPOINT active|disabled|notpresent|unplugged\n"
    "       soundry-sim audio plug|unplug ENDPOINT\n"
    "       soundry-sim audio default ENDPOINT [console|multimedia|communications|all]\n"
    "       soundry-sim audio layout 10|11\n"
    "       soundry-sim audio source ENDPOINT silence|tone HZ AMPLITUDE|noise AMPLITUDE [SEED]|file WAV [loop]\n"
    "       soundry-sim audio sink ENDPOINT\n"
    "       soundry-sim audio volume ENDPOINT [0-100] [mute|unmute]\n"
    "       soundry-sim audio echo MIC SPEAKER DELAY_MS GAIN_DB [TAIL_MS] | echo MIC off\n"
    "       soundry-sim audio caps [--generation N] [--function X] [--mic-generation N] [--mic-function X]\n"
    "       soundry-sim audio plot IN.wav OUT.wav [--marks FILE] PLOT.png\n"
    "\n"
    "create   makes the codec notebook's endpoints (render: Realtek Speaker, Realtek Audio Jack\n"
    "         headphones, Realtek High Definition Audio digital output; capture: Realtek\n"
    "         Microphone, Realtek Audio Jack, the デジタルマイク向けインテル microphone array and\n"
    "         an external (外付け) one, a USB headset) with the speaker and the array as defaults,\n"
    "         and chooses the effect-store layout (Windows 11 unless 10 is given)\n"
    "         factory: the factory notebook, the same endpoints with the control driver's effect\n"
    "         values as a factory-installed notebook has them: driver generation 8 (speaker\n"
    "         function 0xA: volume uniform, no network remote control), microphone generation 2\n"
    "         (function 0xF), modes, levels, power words, the presets of every mode, the\n"
    "         headphone-type presets, sound-preset slot 0 \"Default\", the meeting and\n"
    "         microphone settings and presets, the level detector and the remote device name,\n"
    "         and the audio driver's processing blocks (keyboard-noise cancel, beamforming\n"
    "         presets, echo canceller on, AI strength 1.0)\n"
    "  --mic  the factory notebook's microphone: kc generation 2 (function 0xF, the default),\n"
    "         bf generation 3 (function 0x7), ai generation 5 (function 0xF)\n"
    "  --remote the factory notebook with the network remote control (speaker function 0x2),\n"
    "         so that the control driver registers its remote-control device\n"
    "caps     writes the notebook's capability words (PKEY_MSY_Generation, PKEY_MSY_Function) into\n"
    "         the speaker's and the microphones' effect stores; only the words given; each a\n"
    "         32-bit number, decimal or 0x hexadecimal. The control driver reads them when it\n"
    "         starts: run it before the driver host\n"
    "list     prints identifier, flow, state and friendly name of every endpoint\n"
    "source   sets the signal a capture endpoint picks up (its streams opened from then on)\n"
    "sink     shows what a render endpoint has played: frames, channels, peak and RMS level\n"
    "volume   sets an endpoint's master volume (percent) and mute as an application does (its\n"
    "         volume callbacks are told); prints the volume and mute afterwards\n"
    "echo     the microphone MIC also hears what SPEAKER plays, DELAY_MS (0 to 1000) later\n"
    "         through a fixed synthetic room (a decaying noise response of TAIL_MS, default 10,\n"
    "         0 a plain delay; unit energy) at GAIN_DB (-120 to 20), added to its source; the\n"
    "         speaker may play in another process. Such a microphone is captured 20 ms behind\n"
    "         the wall clock. off: no echo\n"
    "plot     draws IN.wav (a microphone's input) against OUT.wav (what was recorded from it) over\n"
    "         time into PLOT.png: both waveforms (first channel) and their level per 20 ms\n"
    "         window in dBFS. FILE marks times, a line each: \"key SECONDS\" (a keystroke) or\n"
    "         \"click SECONDS [TEXT]\" (an action, labelled TEXT); empty lines and # comments are\n"
    "         skipped\n"
    "ENDPOINT an endpoint identifier, or a part of a friendly name (the first endpoint whose\n"
    "         name holds it)\n";

namespace {

// One row of the notebook's endpoint table. flow and guid together give the endpoint its
// identifier; state is the one it has right after creation.
struct Machine {
    EDataFlow flow;
    GUID guid;
    const char16_t* name;
    const char16_t* description;
    DWORD form_factor;
    DWORD state;
    bool mic_candidate;  // carries the codec driver's microphone type
    bool effects;        // the control driver keeps its settings in its effect values
};

// Puts n into the low byte of the first field and into the last byte: guid(13) starts 0x5D0E1A0D
// and ends in 0x0D. Being constant, the identifiers are the same on each creation, so other code
// can compute them without asking the machine.
constexpr GUID guid(BYTE n) { return GUID{0x5D0E1A00u + n, 0x2F4B, 0x4C1D, {0x9A, 0x6E, 0x3B, 0x1F, 0x7C, 0x50, 0x00, n}}; }

// Render rows use 1 to 4 and capture rows 11 to 15. create_codec_notebook names guid(1) and
// guid(13) again as the defaults, so those two rows must stay, with their flows, or the defaults
// would point at endpoints that were not added.
const Machine kEndpoints[] = {
    {eRender, guid(1), u"スピーカー (Realtek Speaker)", u"スピーカー", Speakers, DEVICE_STATE_ACTIVE, false, true},
    {eRender, guid(2), u"ヘッドフォン (Realtek Audio Jack)", u"ヘッドフォン", Headphones, DEVICE_STATE_UNPLUGGED, false, true},
    {eRender, guid(3), u"Realtek Digital Output (Realtek High Definition Audio)", u"Realtek Digital Output", SPDIF,
     DEVICE_STATE_ACTIVE, false, true},
    {eRender, guid(4), u"ヘッドセット イヤフォン (USB Headset)", u"ヘッドセット イヤフォン", Headset, DEVICE_STATE_ACTIVE,
     false, false},
    {eCapture, guid(11), u"マイク (Realtek Microphone)", u"マイク", Microphone, DEVICE_STATE_ACTIVE, false, true},
    {eCapture, guid(12), u"マイク (Realtek Audio Jack)", u"マイク", Microphone, DEVICE_STATE_UNPLUGGED, false, true},
    {eCapture, guid(13), u"マイク配列 (デジタルマイク向けインテル® スマート・サウンド・テクノロジー)", u"マイク配列",
     Microphone, DEVICE_STATE_ACTIVE, true, true},
    {eCapture, guid(14), u"外付けマイク (デジタルマイク向けインテル® スマート・サウンド・テクノロジー)", u"外付けマイク",
     Microphone, DEVICE_STATE_ACTIVE, true, false},
    {eCapture, guid(15), u"ヘッドセット マイク (USB Headset)", u"ヘッドセット マイク", Headset, DEVICE_STATE_ACTIVE,
     false, false},
};

// {3BA0CD54-830F-4551-A6EB-F3EAB68E3700},17: the codec driver's microphone type.
constexpr PROPERTYKEY kMicType{{0x3BA0CD54, 0x830F, 0x4551, {0xA6, 0xEB, 0xF3, 0xEA, 0xB6, 0x8E, 0x37, 0x00}}, 17};

// A plain copy of what the enumerator tells about an endpoint, so that callers hold no COM
// pointers.
struct Endpoint {
    std::u16string id;
    EDataFlow flow;
    DWORD state;
    std::u16string name;
};

// Carries one hr through the whole chain: each step runs only while the earlier ones succeeded,
// and the releases at the end test for null. On failure `out` may hold a part of the list, so
// callers use it only after success.
HRESULT list_endpoints(std::vector<Endpoint>& out) {
    out.clear();
    IMMDeviceEnumerator* e = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&e));
    IMMDeviceCollection* all = nullptr;
    // Asks for every state, not just active endpoints; otherwise a disabled or unplugged one could
    // not be found again to be activated.
    if (SUCCEEDED(hr)) hr = e->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &all);
    UINT n = 0;
    if (SUCCEEDED(hr)) hr = all->GetCount(&n);
    for (UINT i = 0; SUCCEEDED(hr) && i < n; ++i) {
        IMMDevice* d = nullptr;
        hr = all->Item(i, &d);
        if (FAILED(hr)) break;
        Endpoint ep{};
        LPWSTR id = nullptr;
        IPropertyStore* props = nullptr;
        IMMEndpoint* endpoint = nullptr;
        if (SUCCEEDED(hr = d->GetId(&id))) {
            ep.id = id;
            // GetId hands over a string allocated for the caller; ep.id has its own copy by now.
            CoTaskMemFree(id);
        }
        if (SUCCEEDED(hr)) hr = d->GetState(&ep.state);
        if (SUCCEEDED(hr)) hr = d->QueryInterface(IID_IMMEndpoint, reinterpret_cast<void**>(&endpoint));
        if (SUCCEEDED(hr)) {
            endpoint->GetDataFlow(&ep.flow);
            endpoint->Release();
            hr = d->OpenPropertyStore(STGM_READ, &props);
        }
        if (SUCCEEDED(hr)) {
            PROPVARIANT pv;
            // A friendly name of another type than a string leaves ep.name empty; the endpoint is
            // listed all the same and can still be chosen by its identifier.
            if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &pv)) && pv.vt == VT_LPWSTR) ep.name = pv.pwszVal;
            PropVariantClear(&pv);
            props->Release();
        }
        d->Release();
        // Also reached when a step above failed, with the fields read so far; the loop condition
        // then sees hr and ends the listing.
        out.push_back(std::move(ep));
    }
    if (all) all->Release();
    if (e) e->Release();
    return hr;
}

// These words are both what list prints and what the state command accepts, because state_from
// compares against them.
const char* state_name(DWORD state) {
    switch (state) {
        case DEVICE_STATE_ACTIVE: return "active";
        case DEVICE_STATE_DISABLED: return "disabled";
        case DEVICE_STATE_NOTPRESENT: return "notpresent";
        case DEVICE_STATE_UNPLUGGED: return "unplugged";
        // Covers a value that is not exactly one of the four state bits. state_from does not try
        // this word, so it cannot be given as a state.
        default: return "unknown";
    }
}

// Inverts state_name by trying the four states, so the words are spelled in one place only. The
// comparison is exact: "Active" gives no state.
std::optional<DWORD> state_from(const std::string& name) {
    for (DWORD s : {DEVICE_STATE_ACTIVE, DEVICE_STATE_DISABLED, DEVICE_STATE_NOTPRESENT, DEVICE_STATE_UNPLUGGED})
        if (name == state_name(s)) return s;
    return std::nullopt;
}

// Returns the exit code 1 so that a caller can report and leave in one statement. The code is
// printed as eight hexadecimal digits, E_INVALIDARG as 0x80070057; the cast keeps a negative
// HRESULT from being formatted as a signed value.
int failed(std::ostream& err, const std::string& what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
    err << "soundry-sim audio: " << what << " failed (" << code << ")\n";
    return 1;
}

// Joins and leaves the multithreaded apartment around a command.
struct Apartment {
    // S_FALSE, for a thread that had already joined, counts as success and needs its matching
    // CoUninitialize too. A failed call, such as one on a thread in another apartment model, must
    // not be balanced, hence the test in the destructor.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~Apartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// volume ENDPOINT [0-100] [mute|unmute]: through the endpoint-volume object, as an application
// sets it, so that the endpoint's volume callbacks hear of it.
int run_volume(const std::u16string& id, const Arguments& rest, std::ostream& out, std::ostream& err) {
    // An empty optional means that the setting is left alone. With neither given, the command only
    // reads and prints.
    std::optional<unsigned> percent;
    std::optional<bool> mute;
    for (const std::string& a : rest) {
        // A second mute word does not enter here; it falls through to the number parsing, fails
        // there and ends as a usage error. Volume and mute may come in either order.
        if ((a == "mute" || a == "unmute") && !mute) {
            mute = a == "mute";
            continue;
        }
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), value);
        // Refuses a second number, text that is no number, a number with something after it
        // ("50%") and anything above 100. The arguments are all checked before the endpoint is
        // touched, so a usage error changes nothing.
        if (percent || ec != std::errc{} || end != a.data() + a.size() || value > 100) {
            err << kAudioHelp;
            return kUsageError;
        }
        percent = value;
    }
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (SUCCEEDED(hr)) hr = enumerator->GetDevice(id.c_str(), &device);
    if (SUCCEEDED(hr))
        hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
    // Names the step under way. It is updated before each later call, so the one check after the
    // releases can report which step failed.
    const char* step = "opening the endpoint's volume";
    if (SUCCEEDED(hr) && percent) {
        step = "setting the volume";
        // The scalar runs from 0 to 1, so 45 percent is passed as 0.45. It goes before the mute;
        // if it fails, the mute is not changed.
        hr = volume->SetMasterVolumeLevelScalar(static_cast<float>(*percent) / 100.0f, nullptr);
    }
    if (SUCCEEDED(hr) && mute) {
        step = "setting the mute";
        hr = volume->SetMute(*mute ? TRUE : FALSE, nullptr);
    }
    float level = 0;
    BOOL muted = FALSE;
    // Reads both values back even when nothing was set, so the printed line shows what the
    // endpoint reports and not what was asked for.
    if (SUCCEEDED(hr)) {
        step = "reading the volume";
        hr = volume->GetMasterVolumeLevelScalar(&level);
        if (SUCCEEDED(hr)) hr = volume->GetMute(&muted);
    }
    // Released here on success and failure alike, the last obtained first; a pointer is still null
    // when its step was not reached.
    if (volume) volume->Release();
    if (device) device->Release();
    if (enumerator) enumerator->Release();
    if (FAILED(hr)) return failed(err, step, hr);
    // Rounds because the level has been through a float: 0.4499 prints as 45, where cutting off
    // would give 44.
    out << "volume " << std::lround(level * 100.0f) << (muted ? " muted" : " unmuted") << "\n";
    return 0;
}

}  // namespace

// Searches in two passes, so a full identifier wins over a name fragment wherever it stands in the
// list. A failed listing and a search without a match both give an empty result. It joins no
// apartment itself; the caller must have done so.
std::optional<std::u16string> find_endpoint(const std::string& what) {
    std::vector<Endpoint> all;
    if (FAILED(list_endpoints(all))) return std::nullopt;
    const std::u16string text = win32::utf8_to_utf16(what);
    // Returns the identifier as the machine spells it, even if the user typed it in another case.
    for (const auto& e : all)
        if (e.id == text || win32::equals_ignore_case(e.id, text)) return e.id;
    // Part of a name, case-sensitive, first match in enumeration order: "USB Headset" fits both a
    // render and a capture endpoint, so a longer fragment is needed to pick one. Empty text is
    // excluded because find would match it in any name.
    for (const auto& e : all)
        if (!text.empty() && e.name.find(text) != std::u16string::npos) return e.id;
    return std::nullopt;
}

// Works from the table and not from the machine, so it answers before the endpoints have been
// created. eRender gives guid(1) to guid(3) and eCapture guid(11) to guid(13); the USB headset and
// the external microphone are left out.
std::vector<std::u16string> codec_notebook_effect_endpoints(EDataFlow flow) {
    std::vector<std::u16string> ids;
    for (const auto& m : kEndpoints)
        if (m.flow == flow && m.effects) ids.push_back(win32::audio::endpoint_id(m.flow, m.guid));
    return ids;
}

void create_codec_notebook(bool windows11) {
    win32::registry::Batch batch;  // one registry transaction for the whole machine
    win32::audio::set_layout(windows11 ? win32::audio::Layout::windows11 : win32::audio::Layout::windows10);
    for (const auto& m : kEndpoints) {
        std::u16string id;
        win32::audio::add_endpoint({m.flow, m.guid, m.name, m.description, m.form_factor, m.state}, &id);
        // Applies to the rows guid(13) and guid(14). The endpoint has to be added first, since
        // RegOpenKeyExW opens an existing key and does not create one.
        if (m.mic_candidate) {
            HKEY props = nullptr;
            const std::u16string path = win32::audio::endpoint_key(m.flow, m.guid) + u"\\Properties";
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &props) == ERROR_SUCCESS) {
                PROPVARIANT pv;
                PropVariantInit(&pv);
                // A VT_UI4 value owns no memory, so pv needs no PropVariantClear after it is
                // written.
                pv.vt = VT_UI4;
                pv.ulVal = 1;
                win32::audio::write_property(props, kMicType, pv);
                RegCloseKey(props);
            }
        }
    }
    // The three roles are consecutive, eConsole 0 to eCommunications 2. The defaults are set after
    // the loop that adds the endpoints they refer to.
    for (int role = eConsole; role <= eCommunications; ++role) {
        win32::audio::set_default_endpoint(win32::audio::endpoint_id(eRender, guid(1)), static_cast<ERole>(role));
        win32::audio::set_default_endpoint(win32::audio::endpoint_id(eCapture, guid(13)), static_cast<ERole>(role));
    }
}

namespace {

// A 32-bit word as decimal digits or 0x and hexadecimal digits, nothing else.
std::optional<DWORD> parse_caps_word(const std::string& text) {
    // Needs at least one character after the prefix. A bare "0x" is therefore read as decimal,
    // stops at the x and is refused below.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // Skips the prefix because from_chars does not accept "0x" even in base 16.
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    DWORD value = 0;
    // "0xF" and "15" both give 15, "010" gives 10 since there is no octal, and 4294967296 is out
    // of range for a DWORD. A minus sign is refused because the type is unsigned.
    const auto [stop, ec] = std::from_chars(begin, end, value, hex ? 16 : 10);
    if (begin == end || ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

// Returns 0 on success, 1 when an operation fails or an endpoint is not found, and kUsageError for
// arguments that do not fit. A usage error in create or caps is found before anything is written.
int run_audio(const Arguments& args, std::ostream& out, std::ostream& err) {
    auto usage = [&] {
        err << kAudioHelp;
        return kUsageError;
    };
    if (args.empty()) return usage();
    // Declared ahead of the branches so that it outlives the COM pointers they use; it leaves the
    // apartment on whichever return is taken.
    Apartment apartment;
    const std::string& op = args[0];
    // True stands for Windows 11 and false for Windows 10; an empty result is a word that is
    // neither.
    auto layout_arg = [](const std::string& a) -> std::optional<bool> {
        if (a == "10") return false;
        if (a == "11") return true;
        return std::nullopt;
    };
    if (op == "create") {
        // create [factory] [10|11] [--mic kc|bf|ai] [--remote] (the options only with factory)
        Arguments rest(args.begin() + 1, args.end());
        std::optional<MicMachine> mic;
        bool remote = false;
        // Options may stand anywhere after create. erase returns the following element, so the
        // iterator moves on by itself only past words that are kept. "factory --mic ai 10" leaves
        // {factory, 10} with mic set to ai.
        for (auto it = rest.begin(); it != rest.end();) {
            if (*it == "--remote") {
                if (remote) return usage();
                remote = true;
                it = rest.erase(it);
                continue;
            }
            if (*it != "--mic") {
                ++it;
                continue;
            }
            // Refuses a repeated --mic, and one at the end with no value, before the next element
            // is read.
            if (mic || it + 1 == rest.end()) return usage();
            // Refers into rest, so it must not be used after the erase that ends this pass.
            const std::string& name = *(it + 1);
            if (name == "kc") mic = MicMachine::kc;
            else if (name == "bf") mic = MicMachine::bf;
            else if (name == "ai") mic = MicMachine::ai;
            else return usage();
            it = rest.erase(it, it + 2);
        }
        // Only the first remaining word counts. For "10 factory" this is false, and the two words
        // left are then too many.
        const bool factory = !rest.empty() && rest[0] == "factory";
        if ((mic || remote) && !factory) return usage();
        // Index of the optional layout word: 1 after "factory", otherwise 0. "factory 10" has two
        // words and reads rest[1]; "factory" alone has one and takes the Windows 11 default.
        const std::size_t layout_at = factory ? 1 : 0;
        if (rest.size() > layout_at + 1) return usage();
        const auto win11 = rest.size() == layout_at + 1 ? layout_arg(rest[layout_at]) : std::optional<bool>(true);
        // Tests whether a value is there, not the value: false is a valid choice, Windows 10, and
        // is read with *win11 below.
        if (!win11) return usage();
        if (!factory) {
            create_codec_notebook(*win11);
        } else if (HRESULT hr = create_factory_notebook(*win11, mic.value_or(MicMachine::kc), remote); FAILED(hr)) {
            return failed(err, "seeding the effect values", hr);
        }
        out << (factory ? "factory" : "codec") << " notebook created (Windows " << (*win11 ? "11" : "10")
            << " layout)\n";
        return 0;
    }
    if (op == "caps") {
        CapabilityWords words;
        // The command word plus option and value pairs make an odd count of at least 3;
        // "--generation" without a number makes 2 and is refused.
        if (args.size() < 3 || args.size() % 2 == 0) return usage();
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            // Points at the field the option fills, or is null for an unknown option.
            std::optional<DWORD>* word = args[i] == "--generation"       ? &words.generation
                                         : args[i] == "--function"       ? &words.function
                                         : args[i] == "--mic-generation" ? &words.mic_generation
                                         : args[i] == "--mic-function"   ? &words.mic_function
                                                                         : nullptr;
            const auto value = parse_caps_word(args[i + 1]);
            // The null test has to come first, as word is dereferenced next. A field that already
            // has a value means the option was repeated.
            if (!word || word->has_value() || !value) return usage();
            *word = *value;
        }
        // Called once after the whole line has been parsed, so a mistake in a later pair leaves
        // the stores as they were.
        if (HRESULT hr = set_capability_words(words); FAILED(hr)) return failed(err, "writing the capability words", hr);
        out << "capability words written\n";
        return 0;
    }
    if (op == "layout") {
        const auto win11 = args.size() == 2 ? layout_arg(args[1]) : std::nullopt;
        if (!win11) return usage();
        win32::audio::set_layout(*win11 ? win32::audio::Layout::windows11 : win32::audio::Layout::windows10);
        return 0;
    }
    if (op == "list") {
        if (args.size() != 1) return usage();
        std::vector<Endpoint> all;
        if (HRESULT hr = list_endpoints(all); FAILED(hr)) return failed(err, "listing the endpoints", hr);
        for (const auto& e : all)
            out << win32::utf16_to_utf8(e.id) << "\t" << (e.flow == eCapture ? "capture" : "render") << "\t"
                << state_name(e.state) << "\t" << win32::utf16_to_utf8(e.name) << "\n";
        return 0;
    }
    // Unknown commands are turned away before the lookup, so that a misspelled command gets the
    // help text and not a message about a missing endpoint. A new endpoint command must be added
    // here as well as below.
    if (op != "state" && op != "plug" && op != "unplug" && op != "default" && op != "source" && op != "sink" &&
        op != "echo" && op != "volume")
        return usage();
    if (args.size() < 2) return usage();
    const auto id = find_endpoint(args[1]);
    if (!id) {
        err << "soundry-sim audio: no endpoint \"" << args[1] << "\"\n";
        return 1;
    }
    // first is the flow and second the GUID, by which the engine's functions know the endpoint.
    const auto parsed = win32::audio::parse_endpoint_id(*id);
    if (op == "echo") {
        if (parsed->first != eCapture || args.size() < 3) return usage();
        // Stays empty for "off", and writing the empty value is what removes an earlier echo.
        std::optional<win32::audio::engine::Echo> echo;
        if (args.size() == 3 && args[2] == "off") {
            // no echo
        } else if (args.size() == 5 || args.size() == 6) {
            const auto speaker = find_endpoint(args[2]);
            const auto speaker_id = speaker ? win32::audio::parse_endpoint_id(*speaker) : std::nullopt;
            // A speaker that was not found and a capture endpoint given in its place end in the
            // same message.
            if (!speaker_id || speaker_id->first != eRender) {
                err << "soundry-sim audio: no render endpoint \"" << args[2] << "\"\n";
                return 1;
            }
            // Fills in the default tail, so that parse_echo gets four words whether or not TAIL_MS
            // was given.
            const std::string tail =
                args.size() == 6 ? args[5] : std::to_string(win32::audio::engine::Echo::kDefaultEchoTailMs);
            // Builds the text "GUID DELAY GAIN TAIL" from the arguments as typed; parse_echo
            // judges the numbers, and an empty result becomes a usage error.
            echo = win32::audio::engine::parse_echo(win32::guid_to_utf8(speaker_id->second) + " " + args[3] + " " +
                                                    args[4] + " " + tail);
            if (!echo) return usage();
        } else {
            return usage();
        }
        // The configuration holds the source as well as the echo, so it is read first and written
        // back whole; starting from an empty one would lose the source set earlier.
        win32::audio::engine::EndpointConfig config;
        if (HRESULT hr = win32::audio::engine::read_config(parsed->second, &config); FAILED(hr))
            return failed(err, "reading the endpoint's configuration", hr);
        config.echo = echo;
        if (HRESULT hr = win32::audio::engine::write_config(parsed->second, config); FAILED(hr))
            return failed(err, "writing the endpoint's configuration", hr);
        return 0;
    }
    if (op == "source") {
        std::string spec;
        // Joins the words after ENDPOINT with single spaces, so the arguments tone, 440 and 0.5
        // become "tone 440 0.5".
        for (std::size_t i = 2; i < args.size(); ++i) spec += (i > 2 ? " " : "") + args[i];
        const auto source = win32::audio::engine::parse_source(spec);
        if (!source || parsed->first != eCapture) return usage();
        if (source->kind == win32::audio::engine::Source::Kind::file) {
            // The file is checked now: a stream could not open it later.
            std::filesystem::path file = source->file;
            // A relative path counts from the endpoint's own folder, not from the shell's current
            // one. The resolved path serves this check only; the configuration keeps the path as
            // parsed.
            if (file.is_relative()) file = win32::audio::engine::endpoint_dir(parsed->second) / file;
            win32::audio::engine::WavFile wav;
            if (FAILED(win32::audio::engine::read_wav(file, &wav))) {
                err << "soundry-sim audio: " << source->file.string() << " is not a WAV file the engine reads\n";
                return kUsageError;
            }
        }
        // Read, changed and written back like the echo, so that a configured echo survives a new
        // source.
        win32::audio::engine::EndpointConfig config;
        if (HRESULT hr = win32::audio::engine::read_config(parsed->second, &config); FAILED(hr))
            return failed(err, "reading the endpoint's configuration", hr);
        config.source = *source;
        if (HRESULT hr = win32::audio::engine::write_config(parsed->second, config); FAILED(hr))
            return failed(err, "writing the endpoint's configuration", hr);
        return 0;
    }
    if (op == "sink") {
        if (args.size() != 2 || parsed->first != eRender) return usage();
        std::vector<float> samples;
        unsigned channels = 0;
        if (HRESULT hr = win32::audio::engine::read_sink(parsed->second, &samples, &channels); FAILED(hr))
            return failed(err, "reading the sink", hr);
        // Both figures run over the samples of all channels together. Samples 0.5 and -0.5 give
        // peak 0.5 and energy 0.5, so the RMS is sqrt(0.5 / 2) = 0.5.
        double peak = 0, energy = 0;
        for (float v : samples) {
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
            energy += static_cast<double>(v) * v;
        }
        char line[160];
        // A frame holds one sample per channel: 96000 samples in 2 channels are 48000 frames. The
        // two conditions avoid a division by zero when nothing has been played.
        std::snprintf(line, sizeof line, "frames %zu channels %u peak %.6f rms %.6f\n",
                      channels ? samples.size() / channels : 0, channels, peak,
                      samples.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(samples.size())));
        out << line;
        return 0;
    }
    if (op == "volume") return run_volume(*id, Arguments(args.begin() + 2, args.end()), out, err);
    if (op == "default") {
        if (args.size() > 3) return usage();
        const std::string role = args.size() == 3 ? args[2] : "all";
        // Indexed by the ERole value, so the order must follow eConsole, eMultimedia,
        // eCommunications.
        const char* names[] = {"console", "multimedia", "communications"};
        // Stays false when the role word matches none of the names; nothing has been set then, and
        // the command ends as a usage error.
        bool any = false;
        for (int r = eConsole; r <= eCommunications; ++r) {
            if (role != "all" && role != names[r]) continue;
            any = true;
            // Roles are set one at a time. If a later one fails, "all" stops there and the roles
            // before it keep the new default.
            if (HRESULT hr = win32::audio::set_default_endpoint(*id, static_cast<ERole>(r)); FAILED(hr))
                return failed(err, "setting the default", hr);
        }
        return any ? 0 : usage();
    }
    // plug and unplug are short forms of state with a fixed value. A wrong number of arguments or
    // an unknown state word leaves this empty, so one check covers the three commands.
    std::optional<DWORD> state;
    if (op == "state" && args.size() == 3) state = state_from(args[2]);
    if (op == "plug" && args.size() == 2) state = DEVICE_STATE_ACTIVE;
    if (op == "unplug" && args.size() == 2) state = DEVICE_STATE_UNPLUGGED;
    if (!state) return usage();
    if (HRESULT hr = win32::audio::set_endpoint_state(*id, *state); FAILED(hr)) return failed(err, "setting the state", hr);
    return 0;
}

}  // namespace sim
