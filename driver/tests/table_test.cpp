// The request table through the framework: buffer sizes, holes, gates, output lengths.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "dispatch.h"
#include "driver_fixture.h"
#include "effect_seed.h"
#include "win32/fault.h"

namespace driver_test {
namespace {

// Each gate is one bit, so a row can sit behind several at once: G8 | M4 is 9, and a mask holding
// either bit matches it.
enum : unsigned { G8 = 1, FV = 2, M1 = 4, M4 = 8, M8 = 16 };

// The capability gates of the table's rows (the rest have none).
unsigned GatesOf(std::string_view name) {
    // The map is built by the lambda on the first call and kept. Its keys are views, not copies:
    // they point at string literals and at the names in msy::kIoctls, which must last as long as
    // the map does.
    static const std::map<std::string_view, unsigned> gates = [] {
        std::map<std::string_view, unsigned> m;
        for (auto n : {"IOCTL_MSY_SET_ALL_SP_MTG", "IOCTL_MSY_SET_AUTO_EXIT_MTG", "IOCTL_MSY_GET_AUTO_EXIT_MTG",
                       "IOCTL_MSY_GET_FUNCTION", "IOCTL_MSY_GET_FUNCTION_MIC", "IOCTL_MSY_SET_LEVDET_MTG",
                       "IOCTL_MSY_GET_LEVDET_MTG", "IOCTL_MSY_SET_KEYCANSEL_MTG", "IOCTL_MSY_GET_KEYCANSEL_MTG",
                       "IOCTL_MSY_SET_KEYCANSEL_UI_MTG", "IOCTL_MSY_GET_KEYCANSEL_UI_MTG", "IOCTL_MSY_SET_BEAMFORMING_MTG",
                       "IOCTL_MSY_GET_BEAMFORMING_MTG", "IOCTL_MSY_SET_BEAMFORMING_UI_MTG",
                       "IOCTL_MSY_GET_BEAMFORMING_UI_MTG"})
            m[n] = G8;
        m["IOCTL_MSY_SET_VOL_UNIFORM_MTG"] = m["IOCTL_MSY_GET_VOL_UNIFORM_MTG"] = G8 | FV;
        m["IOCTL_MSY_SET_AUTO_MUTE_MTG"] = m["IOCTL_MSY_GET_AUTO_MUTE_MTG"] = G8 | M1;
        m["IOCTL_MSY_SET_NS_LEVEL_MTG"] = m["IOCTL_MSY_GET_NS_LEVEL_MTG"] = G8 | M4;
        // Matching on part of the name means a row added to the table with AISPEECHENHANCE in its
        // name gets G8 | M8 (17) without an edit here.
        for (const auto& info : msy::kIoctls)
            if (info.name.find("AISPEECHENHANCE") != std::string_view::npos) m[info.name] = G8 | M8;
        return m;
    }();
    const auto it = gates.find(name);
    // An unlisted name gives 0, and 0 & refused is 0, so
    // RefusingGatesCompleteWithSuccessAndNoBytes passes over the row. A newly gated row must be
    // entered above to be covered by that test.
    return it == gates.end() ? 0 : it->second;
}

// Built rows that fail on a machine without endpoints: the store's failure, or no such setting.
bool FailsWithoutEndpoints(std::string_view name) {
    // The set is consulted only after a request has failed: a listed row that succeeds is still
    // accepted, while an unlisted row that fails is reported. The names must match the table's
    // spelling exactly, including the lower-case letters in SET_2ndLAUNCHED.
    static const std::set<std::string_view> rows = {
        "IOCTL_MSY_GET_ALL_SP", "IOCTL_MSY_GET_ALL_HP", "IOCTL_MSY_GET_ALL_ISP", "IOCTL_MSY_GET_HP_MODE",
        "IOCTL_MSY_SY_DELETE_SSO_SETTING", "IOCTL_MSY_SY_GET_ALL_SSO", "IOCTL_MSY_SY_GET_SSO_SETTING_NO",
        "IOCTL_MSY_SY_GET_SSO_SETTING_STRING",
        "IOCTL_MSY_SY_GET_DEQ_EFFECT", "IOCTL_MSY_GET_DEVICEID", "IOCTL_MSY_GET_VELPLAYER_VER",
        "IOCTL_MSY_GET_VISUAL_EFFECT", "IOCTL_MSY_GET_LAUNCHED_VELP", "IOCTL_MSY_GET_LAUNCHED_MTG",
        "IOCTL_MSY_GET_ALL_SP_MTG", "IOCTL_MSY_GET_AUTO_EXIT_MTG", "IOCTL_MSY_GET_FUNCTION",
        "IOCTL_MSY_GET_VOL_UNIFORM_MTG", "IOCTL_MSY_GET_AUTO_MUTE_MTG", "IOCTL_MSY_GET_FUNCTION_MIC",
        "IOCTL_MSY_GET_LEVDET_MTG", "IOCTL_MSY_GET_KEYCANSEL_MTG", "IOCTL_MSY_GET_KEYCANSEL_UI_MTG",
        "IOCTL_MSY_GET_BEAMFORMING_MTG", "IOCTL_MSY_GET_BEAMFORMING_UI_MTG", "IOCTL_MSY_GET_NS_LEVEL_MTG",
        "IOCTL_MSY_GET_AISPEECHENHANCE_MTG", "IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO",
        "IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG", "IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG",
        "IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG", "IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG",
        "IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG", "IOCTL_MSY_SET_HP_MODE", "IOCTL_MSY_SY_HP_SEL",
        // The writers: the store finds no endpoint, or (setting number 0, model number 0) the
        // value is refused.
        "IOCTL_MSY_SET_ALL_SP", "IOCTL_MSY_SET_ALL_HP", "IOCTL_MSY_SET_ALL_ISP", "IOCTL_MSY_SY_MODE",
        "IOCTL_MSY_SY_ISP_MODE", "IOCTL_MSY_SY_LEVEL", "IOCTL_MSY_SY_POWER", "IOCTL_MSY_SY_HP_TYPE",
        "IOCTL_MSY_SY_ISP_LEVEL", "IOCTL_MSY_SY_SET_ALL_SSO", "IOCTL_MSY_SY_SET_SSO_CONFG",
        "IOCTL_MSY_SY_SET_SSO_SETTING_NO", "IOCTL_MSY_SY_SET_DEQ_EFFECT", "IOCTL_MSY_SY_SET_DEQ_EFFECT_NFADE",
        "IOCTL_MSY_SET_LAST_DEVICEID", "IOCTL_MSY_SET_VELPLAYER_VER", "IOCTL_MSY_SET_AUTO_EXIT_MTG",
        "IOCTL_MSY_SET_VOL_UNIFORM_MTG", "IOCTL_MSY_SET_DEV_SPK_MTG", "IOCTL_MSY_SET_DEV_MIC_MTG",
        "IOCTL_MSY_SET_AUTO_MUTE_MTG", "IOCTL_MSY_SET_LEVDET_MTG", "IOCTL_MSY_SET_KEYCANSEL_MTG",
        "IOCTL_MSY_SET_KEYCANSEL_UI_MTG", "IOCTL_MSY_SET_BEAMFORMING_MTG", "IOCTL_MSY_SET_BEAMFORMING_UI_MTG",
        "IOCTL_MSY_SET_AISPEECHENHANCE_MTG", "IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG",
        "IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG", "IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_MTG",
        "IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG", "IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO",
        "IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG", "IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG",
        "IOCTL_MSY_SET_AISPEECHENHANCE_UI_MTG", "IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG",
        "IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG",
        "IOCTL_MSY_SET_LAUNCHED_VELP", "IOCTL_MSY_SET_LAUNCHED_MTG", "IOCTL_MSY_SET_2ndLAUNCHED_MTG",
        "IOCTL_MSY_SET_ALL_SP_MTG", "IOCTL_MSY_SET_ALL_HP_MTG", "IOCTL_MSY_SET_MODE_MTG", "IOCTL_MSY_SET_NS_LEVEL_MTG",
        "IOCTL_MSY_RESET_SP", "IOCTL_MSY_RESET_HP", "IOCTL_MSY_RESET_ISP"};
    return rows.count(name) != 0;
}

// The size sweep and the operation sweep both skip these two codes, so neither test says anything
// about how they complete.
bool IsNotify(DWORD code) { return code == IOCTL_MSY_NET_EVENT_NOTIFY || code == IOCTL_MSY_SERVICE_EVENT_NOTIFY; }

class RequestTable : public DriverTest {};

TEST_F(RequestTable, ShortBuffersAreRefusedWithNoData) {
    // The arguments are the generation, the microphone generation, the function mask and the
    // microphone function mask, as ContextAnswers and the gate cases below show.
    Capabilities(8, 2, 0x2, 0xF);
    for (const auto& info : msy::kIoctls) {
        if (IsNotify(info.code)) continue;
        SCOPED_TRACE(std::string(info.name));
        // A zero size has no shorter buffer, and input_size - 1 would wrap to a huge length, so
        // such a half is skipped. The output keeps its exact size here, which pins the refusal on
        // the input alone.
        if (info.input_size) {
            const Reply r = Send(info.code, std::vector<BYTE>(info.input_size - 1), info.output_size);
            EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            EXPECT_EQ(r.bytes, 0u);
        }
        if (info.output_size) {
            // Now the input is exact and only the output is short: a row that returns 4 bytes is
            // offered 3.
            const Reply r = Send(info.code, std::vector<BYTE>(info.input_size), info.output_size - 1);
            EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            EXPECT_EQ(r.bytes, 0u);
        }
    }
}

TEST_F(RequestTable, CodesOutsideTheTableAreInvalidRequests) {
    for (DWORD code : {0x8000E04Cu, 0x8000E078u, 0x8000E080u, 0x8000E0E0u, 0x8000E0ECu, 0x8000E1FCu, 0x8000E01Cu,
                       0x8000E200u, 0x0022E020u, 0u}) {
        // The 16 bytes offered each way must not matter: an unknown code has no row to measure
        // them against, so the answer is the invalid function error and not the size error of the
        // test above.
        const Reply r = Send(code, std::vector<BYTE>(16), 16);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << std::hex << code;
        EXPECT_EQ(r.bytes, 0u);
    }
}

TEST_F(RequestTable, EveryRowReachesItsOperationAndReadingRowsReportTheirWholeOutput) {
    // The gates have to let the rows through here. A refusing gate completes with success and no
    // bytes, which the byte count check below would report for a row that has output.
    Capabilities(8, 2, 0x2, 0xF);
    for (const auto& info : msy::kIoctls) {
        if (IsNotify(info.code)) continue;
        SCOPED_TRACE(std::string(info.name));
        // Eight spare bytes tell the whole buffer from the row's minimum: a row with an output
        // size of 4 is offered 12 and must report 12. Rows without output stay at 0 and must
        // report 0.
        const std::size_t out = info.output_size ? info.output_size + 8 : 0;
        // The vector is zero-filled, so the writers receive setting number 0 or model number 0,
        // one of the reasons FailsWithoutEndpoints lists them.
        const Reply r = Send(info.code, std::vector<BYTE>(info.input_size), out);
        if (r.error == ERROR_SUCCESS) {
            EXPECT_EQ(r.bytes, out);
        } else if (info.code == IOCTL_MSY_PLAY_PLAYER_OFF) {
            EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NOT_READY));  // no SERVICE request held
        } else {
            // Nothing is stored on this machine: the operation's failure is internal.
            EXPECT_TRUE(FailsWithoutEndpoints(info.name)) << "fails unexpectedly";
            EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNAL_ERROR));
            EXPECT_EQ(r.bytes, 0u);
        }
    }
}

TEST_F(RequestTable, RefusingGatesCompleteWithSuccessAndNoBytes) {
    struct Case {
        DWORD generation, function, function_mic;
        unsigned refused;  // the gates that refuse
    };
    // The masks separate the gates. Clearing bit 0x2 of the function mask closes FV (third and
    // fourth case). A microphone mask lacking only 0x8 closes M8, and one holding only 0x8 closes
    // M1 and M4 instead. Generations 6 and 7 close G8.
    for (const Case c : {Case{7, 0x2, 0xF, G8}, Case{6, 0x2, 0xF, G8}, Case{8, 0, 0, FV | M1 | M4 | M8},
                         Case{8, ~0x2u, 0x0, FV | M1 | M4 | M8}, Case{9, 0x2, ~0x8u, M8}, Case{8, 0x2, 0x8, M1 | M4}}) {
        Capabilities(c.generation, 2, c.function, c.function_mic);
        for (const auto& info : msy::kIoctls) {
            const unsigned gates = GatesOf(info.name);
            // One refusing gate is enough, whatever the others say: a G8 | M8 row is sent in the
            // generation 7 case because of G8 and in the generation 9 case because of M8. Rows
            // without a refusing gate are skipped, not checked for success.
            if (!(gates & c.refused)) continue;
            SCOPED_TRACE(std::string(info.name) + " generation " + std::to_string(c.generation));
            // Both buffers have their exact size, so a size error cannot get in the way. For a row
            // with output, the missing bytes are what tell a refusal from an ordinary answer,
            // which reports its whole buffer.
            const Reply r = Send(info.code, std::vector<BYTE>(info.input_size, 0x01), info.output_size);
            EXPECT_EQ(r.error, 0u);
            EXPECT_EQ(r.bytes, 0u);
        }
    }
}

TEST_F(RequestTable, ContextAnswers) {
    Capabilities(9, 3, 0, 0);
    // The count is written straight into the live device context, and the last request below must
    // read the same 4 back.
    driver_testing::DeviceContext()->m_dwSSOSettingCnt = 4;
    EXPECT_EQ(Send(IOCTL_MSY_GET_SYDRIVER_VER, {}, 100).word(), MSY_DRIVER_VERSION);
    // The version is one word, yet the reply counts all 100 bytes offered, the same rule the sweep
    // over the table checks with its spare bytes.
    EXPECT_EQ(Send(IOCTL_MSY_GET_SYDRIVER_VER, {}, 100).bytes, 100u);
    EXPECT_EQ(Send(IOCTL_MSY_GET_VELPLAYERS_API, {}, 4).word(), 100u);
    EXPECT_EQ(Send(IOCTL_MSY_GET_SYDRV_GENERATION, {}, 4).word(), 9u);
    EXPECT_EQ(Send(IOCTL_MSY_GET_GENERATION_MIC, {}, 4).word(), 3u);
    EXPECT_EQ(Send(IOCTL_MSY_SY_GET_SSO_SETTING_CNT, {}, 4).word(), 4u);
}

// The codec device identifier always answers with its whole record: on a machine without
// endpoints, and when the endpoint walk fails (what was filled stays, the rest is zero).
TEST_F(RequestTable, CodecDeviceIdAnswersWithItsRecordWhateverTheWalkFinds) {
    // Each character takes a 32-bit word of the record, so word(n) in the checks below is
    // character n.
    constexpr std::size_t kRecordBytes = msy::kCodecDeviceIdChars * 4;
    // This request has to come before the endpoint is seeded, since it stands for the machine that
    // has none.
    const Reply empty = Send(IOCTL_MSY_GET_RLTK_DEVICE_ID, {}, kRecordBytes);
    EXPECT_EQ(empty.error, 0u);
    EXPECT_EQ(empty.bytes, kRecordBytes);
    EXPECT_EQ(empty.out, std::vector<BYTE>(kRecordBytes, 0));

    effect_seed::Add(eRender, 1, u"Speakers (Realtek High Definition Audio)");
    const Reply found = Send(IOCTL_MSY_GET_RLTK_DEVICE_ID, {}, kRecordBytes);
    ASSERT_EQ(found.error, 0u);
    EXPECT_EQ(found.word(0), static_cast<DWORD>('{'));
    // A GUID in braces is 38 characters long, positions 0 to 37, so the separator after it falls
    // on word 38.
    EXPECT_EQ(found.word(38), static_cast<DWORD>('/'));

    std::vector<std::string> traces;
    std::mutex traces_lock;
    // The sink takes a lock because a line may arrive from a thread other than the test's. It
    // captures locals by reference, so it must be removed before they go out of scope: an ASSERT
    // placed before the reset would return early and leave it installed.
    umdf::set_trace_sink([&](std::string_view line) {
        std::lock_guard lock(traces_lock);
        traces.emplace_back(line);
    });
    win32::fault::Scope faults;
    win32::fault::inject("CoCreateInstance", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    const Reply failed = Send(IOCTL_MSY_GET_RLTK_DEVICE_ID, {}, kRecordBytes);
    umdf::set_trace_sink(nullptr);
    EXPECT_EQ(failed.error, 0u);
    EXPECT_EQ(failed.bytes, kRecordBytes);
    // The endpoint is still seeded and the previous reply held an identifier, so an all-zero
    // record also shows that nothing of that earlier answer is carried over.
    EXPECT_EQ(failed.out, std::vector<BYTE>(kRecordBytes, 0));
    // A single call shows that the injected failure was reached and that the request did not try
    // again after it.
    EXPECT_EQ(win32::fault::calls("CoCreateInstance"), 1u);
    // The reply itself reports success, so the test looks for the failure in the trace: 8007000E
    // is E_OUTOFMEMORY in hexadecimal.
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const std::string& line) {
        return line.find("GetRltkDeviceId") != std::string::npos && line.find("8007000E") != std::string::npos;
    }));
}

TEST(DerivedRecords, TheBankFollowsThePlayerFlagAndTheGeneration) {
    // The plain fields and the player's fields get different values (mode 1 against 3, level 7
    // against 4, power 1 against 0), so each check shows which set the record was taken from.
    auto context = std::make_unique<DEVICE_CONTEXT>();
    context->m_dwMode_SP = 1;
    context->m_dwLevel_SP[2][1] = 7;
    context->m_bOnOff_SP = 1;
    context->m_dwVelPSP_Mode = 3;
    context->m_dwVelPLevel_SP[2][1] = 4;
    context->m_dwVelPSP_SyPower = 0;
    context->m_dwLaunched_VelP = 1;
    context->m_dwGeneration = 7;
    EXPECT_EQ(BankSpeakerRecord(*context).Mode, 1u);
    // Levels are laid out row by row with three to a mode, so [2][1] lands at 2 * 3 + 1 = 7. The
    // player flag is already set, but generation 7 still selects the plain fields.
    EXPECT_EQ(BankSpeakerRecord(*context).Levels[7], 7u);
    context->m_dwGeneration = 8;
    EXPECT_EQ(BankSpeakerRecord(*context).Mode, 3u);
    EXPECT_EQ(BankSpeakerRecord(*context).Levels[7], 4u);
    EXPECT_EQ(BankSpeakerRecord(*context).Power, 0u);
    context->m_dwLaunched_VelP = 0;
    context->m_bOnOff_HP = 1;
    context->m_dwLevel_ISP[1][0] = 6;
    EXPECT_EQ(BankIspRecord(*context).Power, 1u);  // the headphone power of the bank
    // This record has two levels to a mode, so [1][0] lands at 1 * 2 + 0 = 2.
    EXPECT_EQ(BankIspRecord(*context).Levels[2], 6u);
}

TEST(DerivedRecords, LevelIndexesOutsideTheRecordAreRefused) {
    DWORD levels[15] = {};
    // The arguments after the array are its modes, its parameters per mode, the mode, the
    // parameter and the value. The 5 modes of 3 parameters fill the 15 entries, and mode 2,
    // parameter 1 is entry 7.
    EXPECT_EQ(SetLevel(levels, 5, 3, 2, 1, 5), 0u);
    EXPECT_EQ(levels[7], 5u);  // CinemaCLV
    // Mode and parameter must each be checked, not just the resulting index. Mode 0 with parameter
    // 3 gives 3, which is inside the array but belongs to mode 1, and mode 4 with 0xFFFFFFFF wraps
    // in 32 bits to 12 - 1 = 11, also inside.
    for (auto [mode, param] : {std::pair{5u, 0u}, {0u, 3u}, {0xFFFFFFFFu, 0u}, {4u, 0xFFFFFFFFu}})
        EXPECT_EQ(SetLevel(levels, 5, 3, mode, param, 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD isp[4] = {};
    EXPECT_EQ(SetLevel(isp, 2, 2, 1, 1, 3), 0u);
    EXPECT_EQ(isp[3], 3u);  // LroomVD
    // Mode 2 is the first one past a record of two modes: its index would be 4 in an array of 4.
    EXPECT_EQ(SetLevel(isp, 2, 2, 2, 0, 3), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace driver_test
