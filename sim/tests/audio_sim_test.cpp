// soundry-sim audio, run in this process against a temporary machine root.
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <sstream>
#include <string>

#include "audio/core.h"
#include "audio/engine.h"
#include "sim/audio.h"
#include "win32/test_support.h"

namespace {

// Runs the sim audio command in-process on a temporary machine root, then checks its exit code and
// text as well as the state that the audio code reads back: layout, default devices, a
// microphone's source and an endpoint's volume. Commands go through audio(), which overwrites out
// and err, so text must be checked before the next command. line_of() runs a command too, and
// replaces both in the same way.
class SimAudio : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    std::string out, err;

    int audio(std::vector<std::string> args) {
        std::ostringstream o, e;
        const int rc = sim::run_audio(args, o, e);
        out = o.str();
        err = e.str();
        return rc;
    }
    // The line of `list` for the endpoint whose name holds `name`.
    std::string line_of(const std::string& name) {
        // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns
        // void.
        EXPECT_EQ(audio({"list"}), 0) << err;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(name) != std::string::npos) return line;
        // With no match the line is empty, so a caller's search for a state in it yields npos and
        // the check fails there.
        return {};
    }
};

TEST_F(SimAudio, CodecNotebookWithStatesDefaultsAndLayout) {
    ASSERT_EQ(audio({"create", "10"}), 0) << err;
    EXPECT_EQ(win32::audio::layout(), win32::audio::Layout::windows10);
    ASSERT_EQ(audio({"list"}), 0);
    for (const char* name : {"Realtek Speaker", "Realtek Audio Jack", "Realtek High Definition Audio",
                             "Realtek Microphone", "デジタルマイク向けインテル", "外付け", "USB Headset"})
        EXPECT_NE(out.find(name), std::string::npos) << name;
    // The tabs on both sides make the state match as a whole column, not as part of a name.
    EXPECT_NE(line_of("ヘッドフォン (Realtek Audio Jack)").find("\tunplugged\t"), std::string::npos);

    ASSERT_EQ(audio({"plug", "ヘッドフォン"}), 0) << err;
    EXPECT_NE(line_of("ヘッドフォン (Realtek Audio Jack)").find("\tactive\t"), std::string::npos);
    ASSERT_EQ(audio({"state", "USB Headset", "disabled"}), 0) << err;
    EXPECT_NE(line_of("イヤフォン (USB Headset)").find("\tdisabled\t"), std::string::npos);

    // The defaults, as the system reads them.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IMMDeviceEnumerator* e = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&e)),
              S_OK);
    // A role without a default gives an empty name, so the find checks below fail on it and do not
    // pass by accident.
    auto default_name = [&](EDataFlow flow, ERole role) {
        IMMDevice* d = nullptr;
        std::u16string name;
        if (SUCCEEDED(e->GetDefaultAudioEndpoint(flow, role, &d))) {
            IPropertyStore* p = nullptr;
            PROPVARIANT pv;
            if (SUCCEEDED(d->OpenPropertyStore(STGM_READ, &p)) && SUCCEEDED(p->GetValue(PKEY_Device_FriendlyName, &pv)))
                name = pv.pwszVal ? pv.pwszVal : u"";
            PropVariantClear(&pv);
            if (p) p->Release();
            d->Release();
        }
        return win32::utf16_to_utf8(name);
    };
    EXPECT_NE(default_name(eRender, eConsole).find("Realtek Speaker"), std::string::npos);
    EXPECT_NE(default_name(eCapture, eCommunications).find("マイク配列"), std::string::npos);
    ASSERT_EQ(audio({"default", "Realtek Audio Jack", "console"}), 0) << err;  // the first match: render
    EXPECT_NE(default_name(eRender, eConsole).find("ヘッドフォン"), std::string::npos);
    // Only the console role was named in the command, so multimedia must still lead to the
    // speaker.
    EXPECT_NE(default_name(eRender, eMultimedia).find("Realtek Speaker"), std::string::npos);
    // The enumerator has to be released while COM is still initialised on this thread.
    e->Release();
    CoUninitialize();

    // A microphone's signal, and a speaker's sink (nothing played yet).
    ASSERT_EQ(audio({"source", "Realtek Microphone", "tone", "1000", "0.5"}), 0) << err;
    win32::audio::engine::EndpointConfig config;
    // A line of the list starts with the endpoint id: 17 characters of prefix with its dot and 38
    // of braced GUID make the 55 cut out here. The second part of the parsed pair is the GUID that
    // the engine's calls take.
    const auto mic = win32::audio::parse_endpoint_id(win32::utf8_to_utf16(line_of("Realtek Microphone").substr(0, 55)));
    ASSERT_TRUE(mic.has_value());
    ASSERT_EQ(win32::audio::engine::read_config(mic->second, &config), S_OK);
    EXPECT_EQ(config.source.kind, win32::audio::engine::Source::Kind::tone);
    EXPECT_DOUBLE_EQ(config.source.frequency, 1000.0);
    EXPECT_EQ(audio({"source", "Realtek Microphone", "chirp"}), sim::kUsageError);
    EXPECT_EQ(audio({"source", "Realtek Speaker", "silence"}), sim::kUsageError);  // not a capture endpoint
    ASSERT_EQ(audio({"sink", "Realtek Speaker"}), 0) << err;
    EXPECT_EQ(out.substr(0, 9), "frames 0 ");

    ASSERT_EQ(audio({"layout", "11"}), 0);
    EXPECT_EQ(win32::audio::layout(), win32::audio::Layout::windows11);
    // A well-formed command whose endpoint does not exist gives 1, apart from the usage error for
    // a bad argument.
    EXPECT_EQ(audio({"plug", "no such endpoint"}), 1);
    EXPECT_EQ(audio({"state", "Realtek Speaker", "sideways"}), sim::kUsageError);
    EXPECT_EQ(audio({"default", "Realtek Speaker", "everyone"}), sim::kUsageError);
    EXPECT_EQ(audio({"create", "12"}), sim::kUsageError);
    EXPECT_EQ(audio({}), sim::kUsageError);
}

TEST_F(SimAudio, VolumeSetsAndShowsVolumeAndMute) {
    ASSERT_EQ(audio({"create"}), 0) << err;
    ASSERT_EQ(audio({"volume", "Speaker"}), 0) << err;
    EXPECT_EQ(out, "volume 100 unmuted\n");
    ASSERT_EQ(audio({"volume", "Speaker", "40"}), 0) << err;
    EXPECT_EQ(out, "volume 40 unmuted\n");
    // Muting must leave the level at 40, which shows that the two are kept separately.
    ASSERT_EQ(audio({"volume", "Speaker", "mute"}), 0) << err;
    EXPECT_EQ(out, "volume 40 muted\n");
    // A level and a mute word may come in one command. Level 0 together with unmute also shows
    // that zero volume is not reported as mute.
    ASSERT_EQ(audio({"volume", "Speaker", "0", "unmute"}), 0) << err;
    EXPECT_EQ(out, "volume 0 unmuted\n");
    // What the engine applies to the speaker's streams.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The lookup runs inside a COM apartment, which can close before the engine is asked, since
    // only the id string is used after it.
    const auto id = sim::find_endpoint("Speaker");
    CoUninitialize();
    ASSERT_TRUE(id);
    const auto state = win32::audio::engine::endpoint_volume(win32::audio::parse_endpoint_id(*id)->second);
    EXPECT_EQ(state.scalar, 0.0f);
    EXPECT_FALSE(state.mute);
    // Other endpoints keep theirs.
    ASSERT_EQ(audio({"volume", "Realtek Digital Output"}), 0) << err;
    EXPECT_EQ(out, "volume 100 unmuted\n");

    for (std::vector<std::string> args :
         {std::vector<std::string>{"volume", "Speaker", "101"}, {"volume", "Speaker", "-1"}, {"volume", "Speaker", "4x"},
          {"volume", "Speaker", "40", "50"}, {"volume", "Speaker", "mute", "unmute"}, {"volume"}})
        EXPECT_EQ(audio(args), 2) << args.back();
    EXPECT_EQ(audio({"volume", "no such endpoint", "40"}), 1);
    // The refused commands must have changed nothing: the level is still 0, so the pair 40 and 50,
    // for one, did not store its first number before failing.
    ASSERT_EQ(audio({"volume", "Speaker"}), 0) << err;
    EXPECT_EQ(out, "volume 0 unmuted\n");
}

}  // namespace
