/*
 * Checks the base helpers that the rest of the Win32 layer stands on, by calling them and
 * comparing results: text conversion, GUID text, the handle table, fault injection, error mappings
 * and the machine root. The handle and fault tests share one small kernel object type that counts
 * its last close in an int owned by the test. Injected faults and the temporary root are held by
 * scope objects local to the test that sets them up.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "win32/fault.h"
#include "win32/test_support.h"

namespace {

TEST(Unicode, RoundTripsJapaneseAndNonBmpText) {
    const std::string samples[] = {"", "Realtek Speaker", "スピーカー", "ヘッドフォン",
                                   "デジタルマイク向けインテル", "😀 non-BMP 𝄞", "Ünïcödé"};
    for (const auto& s : samples) {
        const std::u16string wide = win32::utf8_to_utf16(s);
        EXPECT_EQ(win32::utf16_to_utf8(wide), s);
    }
    EXPECT_EQ(win32::utf8_to_utf16("😀").size(), 2u);  // one surrogate pair
    EXPECT_EQ(win32::utf8_to_utf16("スピーカー"), u"スピーカー");
}

TEST(Unicode, MalformedInputBecomesReplacementCharacter) {
    // The literal is split after \xFF because a hex escape swallows every hex digit that follows,
    // and b is one.
    EXPECT_EQ(win32::utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(win32::utf8_to_utf16("\xE3\x81"), u"\uFFFD");           // truncated sequence
    EXPECT_EQ(win32::utf16_to_utf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(Unicode, CaseInsensitiveCompareKeepsOrdinalOrder) {
    EXPECT_TRUE(win32::equals_ignore_case(u"FxProperties", u"FXPROPERTIES"));
    EXPECT_TRUE(win32::equals_ignore_case(u"Ärger", u"äRGER"));
    EXPECT_FALSE(win32::equals_ignore_case(u"abc", u"abd"));
    // Without folding, a (0x61) sorts after A (0x41) and the sign would flip; folded, c against d
    // decides.
    EXPECT_LT(win32::compare_ignore_case(u"abc", u"ABD"), 0);
    EXPECT_EQ(win32::to_lower(u"\\\\?\\ROOT#Media"), u"\\\\?\\root#media");
}

TEST(Guid, TextRoundTrip) {
    const auto g = win32::guid_from_string(u"{6d0939e3-4ce7-43b7-934e-581f2b942ff4}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Data1, 0x6D0939E3u);
    EXPECT_EQ(g->Data4[7], 0xF4);
    EXPECT_EQ(win32::guid_to_string(*g), u"{6D0939E3-4CE7-43B7-934E-581F2B942FF4}");
    // Passing true accepts text without braces; the same text fails on the next line without it.
    EXPECT_TRUE(win32::guid_from_string(u"6D0939E3-4CE7-43B7-934E-581F2B942FF4", true));
    EXPECT_FALSE(win32::guid_from_string(u"6D0939E3-4CE7-43B7-934E-581F2B942FF4"));
    EXPECT_FALSE(win32::guid_from_string(u"{6D0939E3-4CE7-43B7-934E-581F2B942FFG}"));
    EXPECT_FALSE(win32::guid_from_string(u"{6D0939E3+4CE7-43B7-934E-581F2B942FF4}"));

    WCHAR buffer[39];
    // The text is 38 characters and the returned count includes the terminator, so 39 fits exactly
    // and 38 yields 0.
    EXPECT_EQ(StringFromGUID2(*g, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{6D0939E3-4CE7-43B7-934E-581F2B942FF4}");
    EXPECT_EQ(StringFromGUID2(*g, buffer, 38), 0);
}

// The int must outlive the object, which writes through the pointer when its last handle closes.
struct Dummy : win32::KernelObject {
    int* closed;
    explicit Dummy(int* c) : closed(c) {}
    void on_last_handle_closed() override { ++*closed; }
};

TEST(Handles, ClosedHandleIsInvalidAndNeverReused) {
    int closed = 0;
    HANDLE a = win32::insert_handle(std::make_shared<Dummy>(&closed));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 4, 0u);
    // 99 is a value the call has to overwrite, so a 0 afterwards was really written.
    DWORD flags = 99;
    EXPECT_TRUE(GetHandleInformation(a, &flags));
    EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(closed, 1);
    // Cleared so that the code read below can only come from the failing call.
    SetLastError(0);
    EXPECT_FALSE(GetHandleInformation(a, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(a));
    HANDLE b = win32::insert_handle(std::make_shared<Dummy>(&closed));
    EXPECT_NE(a, b);
    EXPECT_TRUE(CloseHandle(b));
}

TEST(Fault, FailsTheChosenCallsOnly) {
    win32::fault::Scope scope;
    // Arms the second CloseHandle from here on, which is the first attempt to close b.
    win32::fault::inject("CloseHandle", 2, ERROR_ACCESS_DENIED);
    int closed = 0;
    HANDLE a = win32::insert_handle(std::make_shared<Dummy>(&closed));
    HANDLE b = win32::insert_handle(std::make_shared<Dummy>(&closed));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_FALSE(CloseHandle(b));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The injected failure left b open, so a retry works; the failed call counts too, which makes
    // three.
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(win32::fault::calls("CloseHandle"), 3u);
}

TEST(Errors, Win32AndNtStatusMappings) {
    // 1168 is 0x490, placed under the failure bit and facility 7; success stays 0.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), static_cast<HRESULT>(0x80070490));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_EQ(NtStatusToWin32Error(STATUS_CANCELLED), 995u);
    EXPECT_EQ(NtStatusToWin32Error(STATUS_BUFFER_TOO_SMALL), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(NtStatusToWin32Error(STATUS_INVALID_DEVICE_REQUEST), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST(MachineRoot, TemporaryRootIsUsedAndExported) {
    win32::testing::TempMachineRoot root;
    EXPECT_EQ(win32::machine_root(), root.path());
    EXPECT_TRUE(std::filesystem::is_directory(win32::machine_dir("registry")));
    EXPECT_EQ(std::string(std::getenv("SOUNDRY_ROOT")), root.path().string());
}

}  // namespace
