// The control-request tunnel: request shape, the reply mapping in its order, failures.
#include <cstring>

#include "app_service_custom_device.h"
#include "common/ioctl.h"
#include "service_fixture.h"
#include "umdf_driver_access.h"

namespace app_test {
namespace {

using MarlowSyStore::AppServiceCustomDevice;
using MarlowSyStore::UmdfDriverAccess;
using winrt::Windows::Storage::Streams::Buffer;

ValueSet Set(std::initializer_list<std::pair<const char16_t*, IInspectable>> entries) {
    ValueSet set;
    for (auto const& [key, value] : entries) set.Insert(key, value);
    return set;
}

// Consecutive values from `first`, wrapping after 255: Bytes(4) is 1, 2, 3, 4 and Bytes(4, 7) is
// 7, 8, 9, 10. Bytes(68) begins with Bytes(4), which is what lets a truncated reply be compared
// with the shorter array.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// An output buffer with a marker content of 3 bytes, so an untouched buffer shows.
Buffer Marked(std::uint32_t capacity) {
    Buffer b(capacity);
    // The whole capacity is filled, but Length is then 3, so an untouched buffer reads as three
    // 0xEE bytes. The capacity must be at least 3.
    std::memset(b.data(), 0xEE, capacity);
    b.Length(3);
    return b;
}

class Tunnel : public ServiceTest {
protected:
    struct Outcome {
        bool sent_ok = false;       // SendIOControlAsync completed
        hstring error;              // its error's message otherwise
        bool tried = false;         // TrySendIOControlAsync's result
    };
    // Sends the request twice, once through each operation, each answered by `reply`.
    Outcome Both(ValueSet const& reply, Buffer const& output, Buffer const& input = nullptr,
                 Windows::Devices::Custom::IOControlCode code = UmdfDriverAccess::MSY_GET_ALL_SP) {
        // Both requests share one tunnel and one output buffer, which is not reset in between, so
        // the content a test sees afterwards is that left by the second request.
        AppServiceCustomDevice device(app->Connection());
        Outcome o;
        // The reply must be queued before the request goes out: the scripted bridge takes one
        // entry per request and does not answer when the queue is empty.
        Reply(reply);
        auto sent = device.SendIOControlAsync(code, input, output);
        Finish(sent);
        // This operation reports failure by throwing from GetResults, whereas the Try form below
        // returns false.
        try {
            sent.GetResults();
            o.sent_ok = true;
        } catch (hresult_error const& e) {
            o.error = e.message();
        }
        Reply(reply);
        auto tried = device.TrySendIOControlAsync(code, input, output);
        Finish(tried);
        o.tried = tried.GetResults();
        return o;
    }
};

TEST_F(Tunnel, RepliesMapInOrder) {
    const auto error = box_value(u"error");
    struct Case {
        const char* what;
        ValueSet reply;
        std::uint32_t capacity;
        bool success;
        std::vector<std::uint8_t> content;  // the output's Length bytes afterwards
    };
    const std::vector<std::uint8_t> marked{0xEE, 0xEE, 0xEE};
    std::u16string long_text(300, u'x');
    std::vector<std::uint8_t> long_bytes(520);
    // UTF-16 little-endian 'x' is the byte 'x' followed by 0. The 300 units take 600 bytes, of
    // which the first 520, or 260 units, fit the buffer.
    for (std::size_t i = 0; i < 520; i += 2) long_bytes[i] = 'x';
    // The rows fix the precedence. A status of "error" fails the request even when bytes are
    // present, while another status is ignored. A byte array under "bin" then wins over text under
    // "WCHAR". A value of another type under either key, or neither key, succeeds without touching
    // the output. Text is copied without a terminator, yet an empty string still yields two zero
    // bytes.
    const Case cases[] = {
        {"bin of 4 into 4", Set({{u"bin", box_value(Bytes(4))}}), 4, true, Bytes(4)},
        {"bin of 68 into 4", Set({{u"bin", box_value(Bytes(68))}}), 4, true, Bytes(4)},
        {"bin of 2 into 8", Set({{u"bin", box_value(Bytes(2))}}), 8, true, Bytes(2)},
        {"empty WCHAR", Set({{u"WCHAR", box_value(u"")}}), 520, true, {0, 0}},
        {"300 units cut at 520 bytes", Set({{u"WCHAR", box_value(long_text)}}), 520, true, long_bytes},
        {"WCHAR little-endian", Set({{u"WCHAR", box_value(u"A\u3042")}}), 520, true, {0x41, 0, 0x42, 0x30}},
        {"set acknowledged", Set({{u"bin", box_value(std::uint32_t{0})}}), 8, true, marked},
        {"not relayed", Set({{u"bin", box_value(std::uint32_t{1})}}), 8, true, marked},
        {"empty reply", ValueSet(), 8, true, marked},
        {"exit answer", Set({{u"response", box_value(u"exit")}}), 8, true, marked},
        {"device unavailable", Set({{u"status", error}}), 8, false, {}},
        {"error before bytes", Set({{u"status", error}, {u"bin", box_value(Bytes(4))}}), 8, false, {}},
        {"other status, then bytes", Set({{u"status", box_value(u"ok")}, {u"bin", box_value(Bytes(4))}}), 8, true, Bytes(4)},
        {"bytes before text", Set({{u"bin", box_value(Bytes(2))}, {u"WCHAR", box_value(u"zz")}}), 8, true, Bytes(2)},
        {"text as bytes of the wrong type", Set({{u"WCHAR", box_value(std::uint32_t{5})}}), 8, true, marked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh marked buffer for each case keeps one row's bytes from passing as the next row's
        // result.
        const Buffer output = Marked(c.capacity);
        const Outcome o = Both(c.reply, output);
        EXPECT_EQ(o.sent_ok, c.success);
        EXPECT_EQ(o.tried, c.success);
        if (!c.success) {
            EXPECT_EQ(o.error, u"Device I/O control failed.");
        }
        // ToArray covers Length, not capacity, so 2 bytes into 8 must give exactly 2. An error
        // reply is expected to leave Length at 0.
        EXPECT_EQ(output.ToArray(), c.content);
    }
}

TEST_F(Tunnel, AFailedExchangeLeavesTheOutputAlone) {
    const Buffer output = Marked(8);
    const Outcome o = Both(nullptr, output);  // the bridge answers nothing: the exchange fails
    EXPECT_FALSE(o.sent_ok);
    EXPECT_EQ(o.error, u"Device I/O control failed.");
    EXPECT_FALSE(o.tried);
    // Unlike a reply with an error status, which empties the output, a missing reply must keep
    // Length at 3 along with the marker.
    EXPECT_EQ(output.ToArray(), (std::vector<std::uint8_t>{0xEE, 0xEE, 0xEE}));
}

TEST_F(Tunnel, RepliesWithoutAnOutputBufferSucceed) {
    for (ValueSet reply : {Set({{u"bin", box_value(Bytes(4))}}), Set({{u"WCHAR", box_value(u"abc")}}), ValueSet()}) {
        const Outcome o = Both(reply, nullptr);
        EXPECT_TRUE(o.sent_ok);
        EXPECT_TRUE(o.tried);
    }
    // With no buffer to fill, the status alone still decides the outcome.
    EXPECT_FALSE(Both(Set({{u"status", box_value(u"error")}}), nullptr).tried);
}

TEST_F(Tunnel, PayloadIffAnInputBuffer) {
    const Buffer none(nullptr);
    // Capacity 4 but Length 0: the payload follows Length, so this sends an empty array, whereas a
    // null buffer sends no payload key at all.
    Buffer empty(4);
    const Buffer four = Buffer::FromArray(Bytes(4, 7));
    Both(ValueSet(), nullptr, none, UmdfDriverAccess::MSY_SET_MODE_MTG);
    Both(ValueSet(), nullptr, empty, UmdfDriverAccess::MSY_SET_MODE_MTG);
    Both(ValueSet(), nullptr, four, UmdfDriverAccess::MSY_SET_MODE_MTG);
    const auto received = Received();
    // Three calls of Both make two requests each, so the pairs are at 0-1, 2-3 and 4-5, and the
    // checks below look at the first of each pair.
    ASSERT_EQ(received.size(), 6u);
    for (auto const& message : received)
        EXPECT_EQ(unbox_value<std::uint32_t>(message.Lookup(u"request")), IOCTL_MSY_SET_MODE_MTG);
    EXPECT_EQ(received[0].Size(), 1u);
    EXPECT_FALSE(received[0].HasKey(u"payload"));
    EXPECT_EQ(unbox_value<std::vector<std::uint8_t>>(received[2].Lookup(u"payload")), std::vector<std::uint8_t>{});
    EXPECT_EQ(unbox_value<std::vector<std::uint8_t>>(received[4].Lookup(u"payload")), Bytes(4, 7));
}

TEST_F(Tunnel, ADestroyedTunnelLeavesTheConnectionOpenAndDisposeClosesIt) {
    auto device = AppServiceCustomDevice::FromIdAsync(app->Connection());
    // Creation is complete on return, without the UI thread having run.
    ASSERT_EQ(device.Status(), AsyncStatus::Completed);
    EXPECT_TRUE(Received().empty());  // nothing is sent to make one
    auto tunnel = device.GetResults();
    EXPECT_EQ(tunnel->Connection(), app->Connection());
    tunnel.reset();
    EXPECT_TRUE(Both(ValueSet(), nullptr).tried);  // a new tunnel on the same connection works

    // This part comes last because Dispose closes the connection that the app and the earlier
    // tunnels share.
    AppServiceCustomDevice disposing(app->Connection());
    disposing.Dispose();
    // This reply would count as success if the request reached the bridge, so a false result has
    // to come from the closed connection.
    Reply(ValueSet());
    auto tried = disposing.TrySendIOControlAsync(UmdfDriverAccess::MSY_GET_INFO, nullptr, nullptr);
    Finish(tried);
    EXPECT_FALSE(tried.GetResults());
    auto sent = disposing.SendIOControlAsync(UmdfDriverAccess::MSY_GET_INFO, nullptr, nullptr);
    Finish(sent);
    EXPECT_THROW(sent.GetResults(), hresult_error);
}

// A null connection is accepted at construction, and the failure shows only in the operations'
// results: false from the Try form, an exception from GetResults of the other.
TEST_F(Tunnel, WithoutAConnectionTheCallsFail) {
    AppServiceCustomDevice device(nullptr);
    auto tried = device.TrySendIOControlAsync(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, nullptr);
    Finish(tried);
    EXPECT_FALSE(tried.GetResults());
    auto sent = device.SendIOControlAsync(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, nullptr);
    Finish(sent);
    EXPECT_THROW(sent.GetResults(), hresult_error);
    device.Dispose();  // nothing to dispose
}

TEST(UmdfDriverAccessTable, SeventyFiveCodesInDeclarationOrderFromTheProtocol) {
    const auto codes = UmdfDriverAccess::Codes();
    ASSERT_EQ(codes.size(), 75u);
    EXPECT_EQ(codes.front().name, "MSY_SET_ALL_SP");
    EXPECT_EQ(codes[9].name, "MSY_SET_HP_MODE");  // declared before MSY_GET_HP_MODE
    EXPECT_EQ(codes[10].name, "MSY_GET_HP_MODE");
    EXPECT_EQ(codes.back().name, "MSY_SET_APP_EXIT");
    EXPECT_EQ(codes.back().code->ControlCode(), 0x8000E1FCu);
    for (const auto& entry : codes) {
        SCOPED_TRACE(std::string(entry.name));
        const auto& code = *entry.code;
        // The function number sits two bits up in the control code, so neighbouring functions
        // differ by 4. Function 0x808 gives 0x8000E020, and 0x87F gives 0x8000E020 + 4 * 0x77 =
        // 0x8000E1FC, the last entry's code.
        EXPECT_EQ(code.ControlCode(), 0x8000E020u + 4u * (code.Function() - 0x808u));
        EXPECT_EQ(code.DeviceType(), UmdfDriverAccess::MSY_DEVICE_TYPE);
        EXPECT_EQ(code.AccessMode(), Windows::Devices::Custom::IOControlAccessMode::ReadWrite);
        EXPECT_EQ(code.BufferingMethod(), Windows::Devices::Custom::IOControlBufferingMethod::Buffered);
        // The exit code is left out of the comparison with the protocol table; its value is pinned
        // by the literal above instead.
        if (entry.name != "MSY_SET_APP_EXIT") {
            // The table's names lack the protocol's "IOCTL_" prefix, so it is added for the
            // lookup. The null check must be an ASSERT, as the pointer is dereferenced next.
            const auto* request = msy::find_ioctl("IOCTL_" + std::string(entry.name));
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(code.ControlCode(), request->code);
        }
    }
    EXPECT_EQ(UmdfDriverAccess::DeviceInterfaceGuid, GUID_DEVINTERFACE_MSY);
    EXPECT_EQ(UmdfDriverAccess::MSY_FUNC_FIRST, 0x800);
}

}  // namespace
}  // namespace app_test
