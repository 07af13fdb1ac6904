/*
 * Tests device enumeration, default endpoints, policy configuration and effect property storage
 * through the COM interfaces, with direct registry reads as a cross-check. The Audio fixture adds
 * a fixed set of endpoints in different states under a temporary machine root, and the tests use
 * the ids it gets back. AudioLayouts runs the effect tests once per registry layout, since the
 * layout decides where user values are stored. One of those tests forks a second process to prove
 * that a write there wakes a registry watch here.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mmdeviceapi.h>
#include <policyconfig.h>
#include <windows.h>

#include <string>
#include <vector>

#include "win32/test_support.h"

namespace audio_test {

namespace {

using win32::audio::Layout;

// The endpoint GUIDs differ only in their last byte, so an id built from the wrong endpoint shows
// up in its final digits.
constexpr GUID kSpeaker{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr GUID kJack{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr GUID kHdmi{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
constexpr GUID kMic{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04}};
// {7CE50538-9CFE-4EC9-AA86-113609B25094},571 and {92925271-0380-4E57-866B-80F423361919},620
constexpr PROPERTYKEY kBlock{{0x7CE50538, 0x9CFE, 0x4EC9, {0xAA, 0x86, 0x11, 0x36, 0x09, 0xB2, 0x50, 0x94}}, 571};
constexpr PROPERTYKEY kWord{{0x92925271, 0x0380, 0x4E57, {0x86, 0x6B, 0x80, 0xF4, 0x23, 0x36, 0x19, 0x19}}, 620};

// Owns one COM reference and releases it at scope exit. out() and pv() expose the raw slot without
// releasing what it holds, so pass them again only while the pointer is still empty, as after a
// lookup that found nothing.
template <class T>
struct Ptr {
    T* p = nullptr;
    ~Ptr() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    void** pv() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

// Members are built before SetUp and destroyed after TearDown, so the temporary root is in place
// for as long as the endpoints are used.
class Audio : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    std::u16string speaker, jack, hdmi, mic;

    void SetUp() override {
        // S_OK, rather than S_FALSE, also shows that COM was not already initialized on this
        // thread, which relies on each TearDown balancing its SetUp.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The render endpoints cover active, unplugged and disabled, so a state mask can be judged
        // by which ids it lets through. The microphone is the only capture endpoint.
        const struct {
            win32::audio::EndpointSpec spec;
            std::u16string* id;
        } endpoints[] = {
            {{eRender, kSpeaker, u"スピーカー (Realtek Speaker)", u"スピーカー", Speakers, DEVICE_STATE_ACTIVE}, &speaker},
            {{eRender, kJack, u"ヘッドフォン (Realtek Audio Jack)", u"ヘッドフォン", Headphones, DEVICE_STATE_UNPLUGGED},
             &jack},
            {{eRender, kHdmi, u"HDMI", u"Display", DigitalAudioDisplayDevice, DEVICE_STATE_DISABLED}, &hdmi},
            {{eCapture, kMic, u"マイク配列 (デジタルマイク向けインテル)", u"マイク配列", Microphone, DEVICE_STATE_ACTIVE},
             &mic},
        };
        for (const auto& e : endpoints) ASSERT_EQ(win32::audio::add_endpoint(e.spec, e.id), S_OK);
    }
    // Runs after the test body has returned, when the Ptr locals there have already released their
    // interfaces.
    void TearDown() override { CoUninitialize(); }

    // Returns the ids in the order the collection gives them, so callers can check order as well
    // as membership. It uses EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    static std::vector<std::u16string> ids(IMMDeviceEnumerator* e, EDataFlow flow, DWORD mask) {
        Ptr<IMMDeviceCollection> c;
        EXPECT_EQ(e->EnumAudioEndpoints(flow, mask, c.out()), S_OK);
        UINT n = 0;
        c->GetCount(&n);
        std::vector<std::u16string> out;
        for (UINT i = 0; i < n; ++i) {
            Ptr<IMMDevice> d;
            c->Item(i, d.out());
            LPWSTR id = nullptr;
            d->GetId(&id);
            // The string is copied first, since GetId hands over memory that the caller must free.
            out.emplace_back(id);
            CoTaskMemFree(id);
        }
        return out;
    }
};

TEST_F(Audio, StateMasksOrderAndDefaults) {
    EXPECT_EQ(speaker, u"{0.0.0.00000000}.{11111111-2222-3333-4444-555555555501}");
    // The first 17 characters are the prefix up to and including the dot; its third digit is 1 for
    // capture, where the speaker's is 0.
    EXPECT_EQ(mic.substr(0, 17), u"{0.0.1.00000000}.");
    Ptr<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.pv()), S_OK);
    EXPECT_EQ(ids(e.p, eRender, DEVICE_STATE_ACTIVE), (std::vector<std::u16string>{speaker}));
    // 7 combines active (1), disabled (2) and not present (4). Unplugged is 8, so the jack is left
    // out.
    EXPECT_EQ(ids(e.p, eRender, 7), (std::vector<std::u16string>{speaker, hdmi}));  // no unplugged one
    EXPECT_EQ(ids(e.p, eRender, DEVICE_STATEMASK_ALL), (std::vector<std::u16string>{speaker, jack, hdmi}));
    EXPECT_EQ(ids(e.p, eAll, DEVICE_STATE_ACTIVE), (std::vector<std::u16string>{speaker, mic}));
    Ptr<IMMDeviceCollection> none;
    // 0x10 lies outside DEVICE_STATEMASK_ALL, which is 0xF; such a mask is an error, not an empty
    // list.
    EXPECT_EQ(e->EnumAudioEndpoints(eRender, 0x10, none.out()), E_INVALIDARG);

    Ptr<IMMDevice> d;
    // Adding endpoints does not make one of them the default; it takes an explicit
    // SetDefaultEndpoint.
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, d.out()), E_NOTFOUND);
    Ptr<IPolicyConfig> policy;
    ASSERT_EQ(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig, policy.pv()), S_OK);
    ASSERT_EQ(policy->SetDefaultEndpoint(speaker.c_str(), eConsole), S_OK);
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, d.out()), S_OK);
    LPWSTR id = nullptr;
    ASSERT_EQ(d->GetId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), speaker);
    CoTaskMemFree(id);
    Ptr<IMMDevice> other;
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, other.out()), E_NOTFOUND);  // per role
    // A default that is not active is not given out.
    ASSERT_EQ(policy->SetDefaultEndpoint(hdmi.c_str(), eMultimedia), S_OK);
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, other.out()), E_NOTFOUND);
    // Only the state changes here. The default stored while the endpoint was disabled takes effect
    // once it is active, with no second SetDefaultEndpoint.
    ASSERT_EQ(win32::audio::set_endpoint_state(hdmi, DEVICE_STATE_ACTIVE), S_OK);
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, other.out()), S_OK);

    Ptr<IMMDevice> byid;
    // Lookup by id ignores state, so the unplugged jack is found although an active-only
    // enumeration omits it.
    ASSERT_EQ(e->GetDevice(jack.c_str(), byid.out()), S_OK);
    DWORD state = 0;
    EXPECT_EQ(byid->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
    Ptr<IPropertyStore> props;
    ASSERT_EQ(byid->OpenPropertyStore(STGM_READ, props.out()), S_OK);
    PROPVARIANT pv;
    ASSERT_EQ(props->GetValue(PKEY_Device_DeviceDesc, &pv), S_OK);
    ASSERT_EQ(pv.vt, VT_LPWSTR);
    EXPECT_EQ(std::u16string(pv.pwszVal), u"ヘッドフォン");
    PropVariantClear(&pv);
    ASSERT_EQ(props->GetValue(PKEY_AudioEndpoint_GUID, &pv), S_OK);
    EXPECT_EQ(std::u16string(pv.pwszVal), u"{11111111-2222-3333-4444-555555555502}");
    PropVariantClear(&pv);
    // The store was opened with STGM_READ, so it must refuse the write whatever the value is; pv
    // is empty by now.
    EXPECT_EQ(props->SetValue(PKEY_Device_DeviceDesc, pv), STG_E_ACCESSDENIED);
    Ptr<IMMDevice> missing;
    // A well-formed id of no endpoint and a string that is no id at all give the same error.
    EXPECT_EQ(e->GetDevice(u"{0.0.0.00000000}.{99999999-2222-3333-4444-555555555501}", missing.out()), E_NOTFOUND);
    EXPECT_EQ(e->GetDevice(u"garbage", missing.out()), E_NOTFOUND);
}

// Adds the registry layout as a parameter to the same endpoints.
class AudioLayouts : public Audio, public ::testing::WithParamInterface<Layout> {};

// Follows one effect value through its three access paths: policy config, the raw registry and the
// effects property store. The numbers tell the writers apart: 15 is the factory value, 20 comes
// from policy config and 30 from the user store.
TEST_P(AudioLayouts, PolicyConfigAndUserStoreShareOneEffectMap) {
    win32::audio::set_layout(GetParam());
    const bool win11 = GetParam() == Layout::windows11;
    Ptr<IPolicyConfig> policy;
    ASSERT_EQ(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig, policy.pv()), S_OK);

    // A factory value, seeded where the audio driver's package keeps it.
    PROPVARIANT word;
    PropVariantInit(&word);
    word.vt = VT_UI4;
    word.ulVal = 15;
    ASSERT_EQ(win32::audio::write_effect(mic, kWord, word, true), S_OK);
    PROPVARIANT pv;
    // No user value exists yet, so the read has to find the factory one.
    ASSERT_EQ(policy->GetPropertyValue(mic.c_str(), TRUE, kWord, &pv), S_OK);
    EXPECT_EQ(pv.vt, VT_UI4);
    EXPECT_EQ(pv.ulVal, 15u);

    // The endpoint's GUID, which the effect values do not hold, comes from its properties.
    PROPVARIANT guid;
    PropVariantInit(&guid);
    ASSERT_EQ(policy->GetPropertyValue(mic.c_str(), TRUE, PKEY_AudioEndpoint_GUID, &guid), S_OK);
    ASSERT_EQ(guid.vt, VT_LPWSTR);
    // A GUID in braces is 38 characters long, so this compares the tail of the endpoint id with
    // the property.
    EXPECT_EQ(mic.substr(mic.size() - 38), std::u16string(guid.pwszVal));
    PropVariantClear(&guid);

    // A write through policy config ...
    std::vector<BYTE> bytes(32639);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i);
    PROPVARIANT blob;
    PropVariantInit(&blob);
    blob.vt = VT_BLOB;
    blob.blob.cbSize = static_cast<ULONG>(bytes.size());
    // Points into the vector, so this PROPVARIANT must not go to PropVariantClear, which would
    // free memory the vector owns.
    blob.blob.pBlobData = bytes.data();
    ASSERT_EQ(policy->SetPropertyValue(mic.c_str(), TRUE, kBlock, &blob), S_OK);
    word.ulVal = 20;
    ASSERT_EQ(policy->SetPropertyValue(mic.c_str(), TRUE, kWord, &word), S_OK);

    // ... is at the registry path the rule names ...
    const std::u16string fx = win32::audio::endpoint_key(eCapture, kMic) + u"\\FxProperties";
    // Windows 11 keeps user values in a User subkey below a GUID key; Windows 10 keeps them
    // directly in FxProperties.
    const std::u16string where = win11 ? fx + u"\\{06b604e5-c78e-4283-bc39-7cb44e727fc3}\\User" : fx;
    DWORD value = 0, cb = sizeof value;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, where.c_str(), u"{92925271-0380-4e57-866b-80f423361919},620",
                           RRF_RT_DWORD, nullptr, &value, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 20u);
    // With no data buffer the call only reports the size, which is enough to show that the block
    // was stored whole.
    cb = 0;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, where.c_str(), u"{7ce50538-9cfe-4ec9-aa86-113609b25094},571",
                           RRF_RT_REG_BINARY, nullptr, nullptr, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(cb, 32639u);

    // ... and reads back through the per-user store (which exists in the Windows 11 layout only).
    Ptr<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.pv()), S_OK);
    Ptr<IMMDevice> device;
    ASSERT_EQ(e->GetDevice(mic.c_str(), device.out()), S_OK);
    PROPVARIANT context;
    PropVariantInit(&context);
    // The activation parameter names the wanted store by CLSID. It points at this local, which
    // must outlive the Activate call and must not be cleared.
    CLSID store = GUID_MSY_FX_STORE;
    context.vt = VT_CLSID;
    context.puuid = &store;
    Ptr<IAudioSystemEffectsPropertyStore> effects;
    const HRESULT hr = device->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_ALL, &context, effects.pv());
    if (!win11) {
        // Without a per-user store the interface is refused, and the Windows 10 run ends here.
        EXPECT_EQ(hr, E_NOINTERFACE);
        return;
    }
    ASSERT_EQ(hr, S_OK);
    Ptr<IPropertyStore> user;
    ASSERT_EQ(effects->OpenUserPropertyStore(STGM_READ, user.out()), S_OK);
    ASSERT_EQ(user->GetValue(kBlock, &pv), S_OK);
    ASSERT_EQ(pv.vt, VT_BLOB);
    EXPECT_EQ(std::vector<BYTE>(pv.blob.pBlobData, pv.blob.pBlobData + pv.blob.cbSize), bytes);
    PropVariantClear(&pv);
    ASSERT_EQ(user->GetValue(kWord, &pv), S_OK);
    EXPECT_EQ(pv.ulVal, 20u);
    // The factory value is still in \Default.
    Ptr<IPropertyStore> factory;
    // Still 15 shows that the policy write of 20 went to the user values and did not replace the
    // factory one.
    ASSERT_EQ(effects->OpenDefaultPropertyStore(STGM_READ, factory.out()), S_OK);
    ASSERT_EQ(factory->GetValue(kWord, &pv), S_OK);
    EXPECT_EQ(pv.ulVal, 15u);
    // A write through the user store is seen by policy config.
    Ptr<IPropertyStore> writable;
    // Opened anew for writing, since the earlier user store is read-only.
    ASSERT_EQ(effects->OpenUserPropertyStore(STGM_READWRITE, writable.out()), S_OK);
    word.ulVal = 30;
    ASSERT_EQ(writable->SetValue(kWord, word), S_OK);
    ASSERT_EQ(policy->GetPropertyValue(mic.c_str(), TRUE, kWord, &pv), S_OK);
    EXPECT_EQ(pv.ulVal, 30u);
}

// The child blocks on a pipe until the parent has armed its registry watch, then writes one effect
// value. Its exit code tells the failures apart: 1 for the gate, 2 for creating the policy object,
// 3 for the write.
TEST_P(AudioLayouts, EffectWriteWakesAWatcherInAnotherProcess) {
    win32::audio::set_layout(GetParam());
    // The writer is forked before this process starts a thread, and waits for the gate.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const std::u16string id = mic;
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(gate[1]);
        char c;
        // The child closed its own copy of the write end, so if the parent goes away the read
        // returns 0 and the child exits instead of waiting on.
        if (::read(gate[0], &c, 1) != 1) ::_exit(1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IPolicyConfig* policy = nullptr;
        if (CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig,
                             reinterpret_cast<void**>(&policy)))
            ::_exit(2);
        PROPVARIANT pv;
        PropVariantInit(&pv);
        pv.vt = VT_UI4;
        pv.ulVal = 20;
        const HRESULT hr = policy->SetPropertyValue(id.c_str(), TRUE, kWord, &pv);
        policy->Release();
        ::_exit(hr == S_OK ? 0 : 3);
    }
    ::close(gate[0]);
    // Watched as the engine service watches it: the FxProperties key, whole subtree, values.
    HKEY key = nullptr;
    const std::u16string fx = win32::audio::endpoint_key(eCapture, kMic) + u"\\FxProperties";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, fx.c_str(), 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
    HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The watch must be armed before the gate opens, or the write could slip in unseen. It covers
    // the subtree because the Windows 11 layout writes below this key.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(::write(gate[1], "w", 1), 1);
    // The timeout bounds the wait, so a lost notification fails the test rather than stalling it.
    EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
    int status = 0;
    ::waitpid(writer, &status, 0);
    // Shows that the writer itself succeeded, so a failed wait above can be told from a failed
    // write.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(gate[1]);
    CloseHandle(changed);
    RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioLayouts, ::testing::Values(Layout::windows10, Layout::windows11),
                         [](const auto& info) { return info.param == Layout::windows11 ? "Windows11" : "Windows10"; });

// Writes values through policy config and checks that type and content both return, then covers
// the mix format and the results for absent values and endpoints.
TEST_F(Audio, PropertyValuesKeepTheirTypes) {
    Ptr<IPolicyConfig> policy;
    ASSERT_EQ(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig, policy.pv()), S_OK);
    PROPVARIANT in, out;
    PropVariantInit(&in);
    in.vt = VT_I4;
    in.lVal = -7;
    ASSERT_EQ(policy->SetPropertyValue(speaker.c_str(), TRUE, kWord, &in), S_OK);
    ASSERT_EQ(policy->GetPropertyValue(speaker.c_str(), TRUE, kWord, &out), S_OK);
    // The type matters as much as the bits: read as VT_UI4, -7 would be 4294967289.
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, -7);

    CLSID clsid = CLSID_PolicyConfig;
    in.vt = VT_CLSID;
    in.puuid = &clsid;
    ASSERT_EQ(policy->SetPropertyValue(speaker.c_str(), TRUE, kBlock, &in), S_OK);
    ASSERT_EQ(policy->GetPropertyValue(speaker.c_str(), TRUE, kBlock, &out), S_OK);
    ASSERT_EQ(out.vt, VT_CLSID);
    EXPECT_EQ(*out.puuid, CLSID_PolicyConfig);
    PROPVARIANT copy;
    ASSERT_EQ(PropVariantCopy(&copy, &out), S_OK);
    // The copy must own its memory. With a shared pointer, the two clears below would free it
    // twice.
    EXPECT_NE(copy.puuid, out.puuid);
    PropVariantClear(&out);
    PropVariantClear(&copy);
    EXPECT_EQ(copy.vt, VT_EMPTY);

    // The format comes from the engine: float at its mix rate.
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(policy->GetMixFormat(speaker.c_str(), &mix), S_OK);
    EXPECT_EQ(mix->nSamplesPerSec, 48000u);
    EXPECT_EQ(mix->wBitsPerSample, 32);
    CoTaskMemFree(mix);
    EXPECT_EQ(policy->GetMixFormat(u"{0.0.0.00000000}.{99999999-2222-3333-4444-555555555501}", &mix), E_NOTFOUND);

    // An absent value reads as VT_EMPTY; an unknown endpoint is not found.
    PROPERTYKEY absent = kWord;
    // Only the pid differs, so the lookup has to match the whole key and not just its GUID.
    absent.pid = 9999;
    ASSERT_EQ(policy->GetPropertyValue(speaker.c_str(), TRUE, absent, &out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_EQ(policy->GetPropertyValue(u"{0.0.0.00000000}.{99999999-2222-3333-4444-555555555501}", TRUE, kWord, &out),
              E_NOTFOUND);
}

// A stored value whose type claims a variant type that is not a scalar (here a text, which
// would need a pointer) and that has no data reads as an empty byte block, never as that type.
TEST_F(Audio, AnEmptyValueOfAPointerTypeReadsAsAByteBlock) {
    const std::u16string path = win32::audio::endpoint_key(eRender, kSpeaker) + u"\\Properties";
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    const std::u16string name = win32::audio::property_value_name(kWord);
    for (const VARTYPE vt : {VT_LPWSTR, VT_LPSTR, VT_BSTR, VT_CLSID, VT_BLOB}) {
        // The registry type carries the variant type in its low bits: VT_LPWSTR is 31, so it is
        // stored as 0x4000001F. The value has zero bytes of data.
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, 0x40000000u + vt, nullptr, 0), ERROR_SUCCESS);
        PROPVARIANT pv;
        // Reads straight from the open key, without policy config in between.
        ASSERT_EQ(win32::audio::read_property(key, kWord, &pv), S_OK);
        EXPECT_EQ(pv.vt, VT_BLOB) << vt;
        EXPECT_EQ(pv.blob.cbSize, 0u) << vt;
        PropVariantClear(&pv);
    }
    RegCloseKey(key);
}

}  // namespace

}  // namespace audio_test
