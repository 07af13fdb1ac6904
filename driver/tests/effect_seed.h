// Endpoints and stored effect values on the simulated machine.
#pragma once

#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include "win32/test_support.h"

namespace effect_seed {

// Puts audio endpoints and stored effect values on the simulated machine for tests of code that
// reads them back. Add returns the endpoint id that the Seed functions take, so it comes first.
// The byte n is the last byte of the endpoint's GUID, so endpoints of one machine need different
// values.
inline GUID Endpoint(BYTE n) { return {0x5eed0000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, n}}; }

// EXPECT is used because ASSERT cannot return from a function with a result; after a failure the
// test goes on with the id as it stands.
inline std::u16string Add(EDataFlow flow, BYTE n, std::u16string name, DWORD state = DEVICE_STATE_ACTIVE) {
    std::u16string id;
    EXPECT_EQ(win32::audio::add_endpoint({flow, Endpoint(n), name, u"desc", Speakers, state}, &id), S_OK);
    return id;
}
inline void Seed(const std::u16string& id, const PROPERTYKEY& key, DWORD word) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = word;
    ASSERT_EQ(win32::audio::write_effect(id, key, pv, true), S_OK);
}
// The blob points into the parameter's own buffer, which lives until the return. PropVariantClear
// must not be called on it, since it would free memory that COM didn't allocate.
inline void SeedBlob(const std::u16string& id, const PROPERTYKEY& key, std::vector<BYTE> bytes) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_BLOB;
    pv.blob = {static_cast<ULONG>(bytes.size()), bytes.data()};
    ASSERT_EQ(win32::audio::write_effect(id, key, pv, true), S_OK);
}
inline void SeedText(const std::u16string& id, const PROPERTYKEY& key, std::u16string text) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_LPWSTR;
    pv.pwszVal = text.data();
    ASSERT_EQ(win32::audio::write_effect(id, key, pv, true), S_OK);
}

// A temporary machine with COM up and one built-in speaker endpoint.
class SpeakerMachine : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    std::u16string speaker;

    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        speaker = Add(eRender, 1, u"Speakers (Realtek High Definition Audio)");
    }
    void TearDown() override { CoUninitialize(); }
};

}  // namespace effect_seed
