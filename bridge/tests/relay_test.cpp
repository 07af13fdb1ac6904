// The request handler: every code's reply shape and driver call, the text form of "request",
// payload rules, the exit request.
#include <cstring>

#include "bridge_fixture.h"
#include "relay.h"

namespace relay_test {
namespace {

using namespace bridge_test;

// The parentheses matter: they ask for n copies of value, where braces would be read as a list of
// elements.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

class Relay : public BridgeTest {};

// Sends all 513 values from 0x8000E000 to 0x8000E200, both ends included, through one bridge and
// one device. What to expect comes from FindRelay, so this test checks that the handler obeys the
// table; the table's own content is checked by the RelayTable tests.
TEST_F(Relay, EveryValueOfTheRangeGetsItsShapeAndCall) {
    // The same eight bytes go with every code, whatever input size the code has, so the reads also
    // show that an unneeded payload is dropped.
    const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5, 6, 7, 8};
    for (DWORD code = 0x8000E000; code <= 0x8000E200; ++code) {
        const RelayEntry entry = FindRelay(code);
        SCOPED_TRACE(::testing::Message() << std::hex << code);
        // The device's call list grows through the whole loop, so each step compares with the
        // length it had before its own request.
        const std::size_t before = device->Calls().size();
        const ValueSet reply = Reply(Request(code, payload));
        const auto calls = device->Calls();
        // TryLookup gives null for a missing key where Lookup throws, so this can run ahead of the
        // switch even for replies without "bin".
        const auto bin = reply.TryLookup(u"bin");
        switch (entry.kind) {
            case RelayKind::Set:
                EXPECT_EQ(reply.Size(), 1u);
                // A 0 here says that the code was relayed; a code that is not relayed gets the
                // same key with 1.
                EXPECT_EQ(unbox_value<std::uint32_t>(bin), 0u);
                break;
            case RelayKind::Read:
            case RelayKind::ReadWithInput:
                EXPECT_EQ(reply.Size(), 1u);
                // The expected bytes are all 0x41 and exactly as many as the entry's output size,
                // so a truncated or padded reply fails.
                EXPECT_EQ(unbox_value<std::vector<std::uint8_t>>(bin), Bytes(entry.output, 0x41));
                break;
            case RelayKind::TextRead:
            case RelayKind::TextReadWithInput:
                EXPECT_EQ(reply.Size(), 1u);
                // Two 0x41 bytes make one 0x4141 character, so 260 characters stand for 520 bytes
                // of output.
                EXPECT_EQ(unbox_value<hstring>(reply.Lookup(u"WCHAR")), hstring(260, u'\x4141'));  // no NUL: all 260
                break;
            case RelayKind::NoCall:
                EXPECT_EQ(reply.Size(), 0u);
                break;
            case RelayKind::Exit:
                EXPECT_EQ(reply.Size(), 1u);
                EXPECT_EQ(unbox_value<hstring>(reply.Lookup(u"response")), u"exit");
                // The quit comes after the reply, so the UI loop has to run until it is seen. The
                // check after the loop relies on this one having used it up.
                ui.run_until([] { return QuitPosted(); });
                break;
            case RelayKind::NotRelayed:
                EXPECT_EQ(reply.Size(), 1u);
                EXPECT_EQ(unbox_value<std::uint32_t>(bin), 1u);
                break;
        }
        const bool calls_driver = entry.kind == RelayKind::Set || entry.kind == RelayKind::Read ||
                                  entry.kind == RelayKind::ReadWithInput || entry.kind == RelayKind::TextRead ||
                                  entry.kind == RelayKind::TextReadWithInput;
        // Exactly one call, or none. It is an assertion because calls.back() below needs at least
        // one element.
        ASSERT_EQ(calls.size(), before + (calls_driver ? 1 : 0));
        if (!calls_driver) continue;
        const Call& call = calls.back();
        EXPECT_EQ(call.code, code);
        EXPECT_EQ(call.output, entry.output);
        const bool takes_input = entry.kind == RelayKind::Set || entry.kind == RelayKind::ReadWithInput ||
                                 entry.kind == RelayKind::TextReadWithInput;
        // Read and TextRead must pass an empty input although the message carried a payload.
        EXPECT_EQ(call.input, takes_input ? payload : std::vector<BYTE>{});  // the length as sent
    }
    EXPECT_FALSE(QuitPosted());  // one quit, from the one exit request
}

// The text is 0x8000E024 in decimal, the code of IOCTL_MSY_GET_ALL_SP, whose reply is 68 bytes
// long.
TEST_F(Relay, TheRequestMayComeAsDecimalText) {
    const ValueSet reply = Reply(Request(box_value(u"2147541028")));
    EXPECT_EQ(unbox_value<std::vector<std::uint8_t>>(reply.Lookup(u"bin")).size(), 68u);
    ASSERT_EQ(device->Calls().size(), 1u);
    EXPECT_EQ(device->Calls()[0].code, IOCTL_MSY_GET_ALL_SP);
}

// The driver fills 10 of the 68 bytes: bytes 0 to 9 come through and 10 to 67 must be zero, so a
// client gets the full size whatever the driver wrote.
TEST_F(Relay, AShortReadIsZeroPadded) {
    device->answer = Bytes(10, 0x7F);
    const auto bin = unbox_value<std::vector<std::uint8_t>>(Reply(Request(IOCTL_MSY_GET_ALL_SP)).Lookup(u"bin"));
    std::vector<std::uint8_t> expected(68, 0);
    std::fill_n(expected.begin(), 10, 0x7F);
    EXPECT_EQ(bin, expected);
}

TEST_F(Relay, TextsEndAtTheirFirstNul) {
    const char16_t text[] = u"{0.0.0.00000000}.{a}";
    // sizeof counts the terminator: 20 characters and the NUL make 42 bytes.
    std::vector<BYTE> answer(sizeof text);
    std::memcpy(answer.data(), text, sizeof text);
    device->answer = answer;
    EXPECT_EQ(unbox_value<hstring>(Reply(Request(IOCTL_MSY_GET_DEV_SPK_MTG)).Lookup(u"WCHAR")), text);
    device->answer = std::vector<BYTE>{};  // the driver writes nothing
    // Even with no bytes written the "WCHAR" key is in the reply; Lookup would throw without it.
    EXPECT_EQ(unbox_value<hstring>(Reply(Request(IOCTL_MSY_GET_DEV_MIC_MTG)).Lookup(u"WCHAR")), u"");
}

// For codes that need input, a payload of the wrong type counts as a missing one. The reply is
// delivered but empty, which a client can tell from the 1 given for a code that is not relayed.
TEST_F(Relay, APayloadThatIsMissingOrNotAByteArrayCallsNothing) {
    const IInspectable wrong[] = {box_value(std::uint32_t{2}), box_value(u"02000000"), nullptr};
    for (DWORD code : {IOCTL_MSY_SET_MODE_MTG, IOCTL_MSY_GET_RLTK_INFO, IOCTL_MSY_SY_GET_SSO_SETTING_STRING}) {
        EXPECT_EQ(Reply(Request(code)).Size(), 0u);
        for (auto const& payload : wrong) EXPECT_EQ(Reply(Request(box_value(std::uint32_t{code}), payload)).Size(), 0u);
    }
    EXPECT_TRUE(device->Calls().empty());
}

// A Set still answers 0 and a read still answers its full size in zeros, so a client cannot read
// the driver's verdict from "bin": 0 means that the call was made.
TEST_F(Relay, TheDriversOwnFailureIsNotReported) {
    device->status = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(unbox_value<std::uint32_t>(Reply(Request(IOCTL_MSY_SET_MODE_MTG, {9, 9})).Lookup(u"bin")), 0u);
    EXPECT_EQ(unbox_value<std::vector<std::uint8_t>>(Reply(Request(IOCTL_MSY_GET_ALL_HP)).Lookup(u"bin")), Bytes(72, 0));
    EXPECT_EQ(device->Calls().size(), 2u);
    EXPECT_EQ(device->Calls()[0].input, (std::vector<BYTE>{9, 9}));  // the driver checks the length
}

// The sender sees Failure instead of an empty reply. The type counts as well as the value: a
// signed integer or a boolean is refused like malformed text.
TEST_F(Relay, AMessageWithoutAValidRequestGetsNoReplyAndTouchesNothing) {
    const IInspectable values[] = {box_value(u"12a"), box_value(u"-1"), box_value(std::int32_t{-1}), box_value(u"4294967296"),
                                   box_value(true), box_value(u""), nullptr};
    for (auto const& value : values) {
        EXPECT_EQ(Send(Request(value)).Status(), AppServiceResponseStatus::Failure);
    }
    ValueSet missing;
    missing.Insert(u"payload", box_value(Bytes(4, 0)));
    EXPECT_EQ(Send(missing).Status(), AppServiceResponseStatus::Failure);
    EXPECT_TRUE(device->Calls().empty());
    // The device is opened only on demand, so a message refused this early must leave no handle
    // behind.
    EXPECT_FALSE(DeviceOpen());
    EXPECT_EQ(publication->open_handles(), 0u);
}

TEST_F(Relay, ExitClosesTheDeviceAndQuitsAfterItsReply) {
    // This read is only here to open the device, so that the exit request has a handle to close.
    Reply(Request(IOCTL_MSY_GET_FUNCTION));
    ASSERT_EQ(publication->open_handles(), 1u);
    const ValueSet reply = Reply(Request(MSY_SET_APP_EXIT));
    EXPECT_EQ(unbox_value<hstring>(reply.Lookup(u"response")), u"exit");
    // Checked before the UI loop is run for the quit: the handle is already gone when the client
    // has its reply.
    EXPECT_FALSE(DeviceOpen());
    EXPECT_EQ(publication->open_handles(), 0u);
    ui.run_until([] { return QuitPosted(); });
    // With the device closed (here: absent) the exit request is still answered.
    publication.reset();
    EXPECT_EQ(unbox_value<hstring>(Reply(Request(MSY_SET_APP_EXIT)).Lookup(u"response")), u"exit");
    // A device that cannot be reached is reported under "status", unlike a call that the driver
    // itself refuses.
    EXPECT_EQ(unbox_value<hstring>(Reply(Request(IOCTL_MSY_GET_FUNCTION)).Lookup(u"status")), u"error");
}

}  // namespace
}  // namespace relay_test
