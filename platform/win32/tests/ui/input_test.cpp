// Mouse input, mouse-leave tracking, caption drags, the recording canvas with its PNG, and
// device events delivered to a window.
#include "kernel_test_support.h"
#include "ui_support.h"
#include "win32/device_server.h"

using namespace ui_test;
using win32::testing::TestThread;

namespace {

// Injects mouse input, painting and device removal into live windows and compares the messages,
// recorded drawing and events that result. A test either creates its window on its own thread and
// pumps, or lets a TestThread create and pump it, with events marking when each side may go on. A
// window's `handler` sees messages first and returns an empty optional for those it leaves alone.
// The device tests build on the same window class, adding a published device, an open handle on it
// and a thread that registers for that handle's events, which TearDown ends before it closes the
// handle.
class Input : public UiTest {
protected:
    void SetUp() override { register_class(u"UiInput", static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))); }
};

TEST_F(Input, MouseMessagesAreInClientCoordinatesAndLeaveIsTracked) {
    TestWindow w;
    // The rectangle gives edges, not a size: x runs from 100 to 300 and y from 200 to 300, so
    // (160, 230) is inside and (10, 10) is outside.
    create_window(w, u"UiInput", {100, 200, 300, 300});
    mouse_move(150, 220);
    pump();
    ASSERT_EQ(w.count(WM_MOUSEMOVE), 1u);
    // lParam is relative to the window while GetCursorPos stays in screen coordinates: 150 - 100 =
    // 50 and 220 - 200 = 20.
    EXPECT_EQ(GET_X_LPARAM(w.last(WM_MOUSEMOVE).lparam), 50);
    EXPECT_EQ(GET_Y_LPARAM(w.last(WM_MOUSEMOVE).lparam), 20);
    POINT cursor;
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, 150);
    EXPECT_EQ(cursor.y, 220);

    // TME_LEAVE is a one-shot request: it stands until the pointer leaves, yields a single
    // WM_MOUSELEAVE and then has to be made again.
    TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, w.hwnd, HOVER_DEFAULT};
    ASSERT_TRUE(TrackMouseEvent(&t));
    mouse_move(160, 230);  // still inside: nothing
    pump();
    EXPECT_EQ(w.count(WM_MOUSELEAVE), 0u);
    mouse_move(10, 10);
    pump();
    EXPECT_EQ(w.count(WM_MOUSELEAVE), 1u);
    EXPECT_EQ(w.count(WM_MOUSEMOVE), 2u);  // the move outside went to no window of ours

    mouse_button(MOUSEEVENTF_RIGHTDOWN);  // outside: not ours either
    mouse_move(110, 210);
    // Both flags go into one call, and the window must still get a separate down and up message.
    mouse_button(MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP);
    pump();
    EXPECT_EQ(w.count(WM_LBUTTONDOWN), 1u);
    EXPECT_EQ(w.count(WM_LBUTTONUP), 1u);
    EXPECT_EQ(w.count(WM_RBUTTONDOWN), 0u);
    // The right button has been held since the press outside, so it is released here to leave no
    // button down for what follows.
    mouse_button(MOUSEEVENTF_RIGHTUP);
}

TEST_F(Input, CaptionDragFollowsTheMouseUntilTheButtonIsReleased) {
    TestWindow w;
    // Manual-reset events put the two threads in step: the window exists, the press was handled,
    // the final mark was handled.
    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE pressed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE marked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.handler = [&](HWND hwnd, UINT msg, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (msg == WM_LBUTTONDOWN) {
            // The press lands in the client area. Posting it again as a caption press makes the
            // default handling start a move, so a window can be dragged by its client area.
            PostMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, lp);
            // Set after the post, so the caption press is already queued when the test thread
            // starts to move the mouse.
            SetEvent(pressed);
            return 0;
        }
        if (msg == WM_APP) {
            SetEvent(marked);
            return 0;
        }
        return std::nullopt;
    };
    TestThread owner([&]() -> DWORD {
        create_window(w, u"UiInput", {100, 100, 200, 150});
        SetEvent(created);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        DestroyWindow(w.hwnd);
        return 0;
    });
    WaitForSingleObject(created, INFINITE);
    mouse_move(110, 110);
    mouse_button(MOUSEEVENTF_LEFTDOWN);
    WaitForSingleObject(pressed, INFINITE);
    mouse_move(150, 130);
    mouse_move(410, 310);  // far outside the window's old place: it is still the window's mouse
    mouse_button(MOUSEEVENTF_LEFTUP);
    mouse_move(500, 500);  // after the release: no longer dragging
    // Posted after all the mouse input. Waiting for its answer gives the window's thread its turn
    // before the rectangle is read.
    PostMessageW(w.hwnd, WM_APP, 0, 0);
    WaitForSingleObject(marked, INFINITE);
    RECT r;
    GetWindowRect(w.hwnd, &r);
    // The press was at (110, 110), 10 right of and 10 below the corner at (100, 100). The drag
    // keeps that offset, so release at (410, 310) puts the corner at (400, 300). Had the last move
    // counted too, it would be at (490, 490).
    EXPECT_EQ(r.left, 400);
    EXPECT_EQ(r.top, 300);
    EXPECT_EQ(r.right - r.left, 100);
    // WM_QUIT makes GetMessageW return 0. The thread then destroys the window itself, as a window
    // can be destroyed only by the thread that created it, and the join keeps the captured locals
    // alive until it is done.
    PostThreadMessageW(owner.id(), WM_QUIT, 0, 0);
    owner.join();
    for (HANDLE h : {created, pressed, marked}) CloseHandle(h);
}

TEST_F(Input, CanvasRecordsAndRastersAResourceHalfAndAnInsideFrame) {
    TestWindow w;
    HBITMAP picture = LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101));
    ASSERT_NE(picture, nullptr);
    BITMAP info{};
    // GetObjectW returns the number of bytes it wrote, so a full BITMAP means the handle really is
    // a bitmap.
    ASSERT_EQ(GetObjectW(picture, sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmWidth, 8);
    EXPECT_EQ(info.bmHeight, 8);
    EXPECT_EQ(info.bmBitsPixel, 24);
    w.handler = [&](HWND hwnd, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (msg != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps;
        // BeginPaint also has the background erased, which is why the recording starts with a fill
        // that this handler does not draw itself.
        HDC dc = BeginPaint(hwnd, &ps);
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old_bitmap = SelectObject(mem, picture);
        // Eight by four source pixels fill 96 by 96, so each one becomes a block 12 wide and 24
        // high. Reading past row 3 would bring in the lower half.
        StretchBlt(dc, 0, 0, 96, 96, mem, 0, 0, 8, 4, SRCCOPY);  // the upper half, stretched
        // PS_INSIDEFRAME keeps the whole pen width within the rectangle. With width 2 and edges 96
        // to 192 by 0 to 96, the line covers columns 96, 97, 190 and 191 and rows 0, 1, 94 and 95.
        HPEN pen = CreatePen(PS_INSIDEFRAME, 2, RGB(255, 255, 255));
        HGDIOBJ old_pen = SelectObject(dc, pen);
        HGDIOBJ old_brush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
        Rectangle(dc, 96, 0, 192, 96);
        SelectObject(dc, old_brush);
        SelectObject(dc, old_pen);
        DeleteObject(pen);
        // The bitmap outlives this paint, so it is taken out of the memory DC before the DC goes.
        // The pen was likewise deselected before its deletion.
        SelectObject(mem, old_bitmap);
        DeleteDC(mem);
        EndPaint(hwnd, &ps);
        return 0;
    };
    // A black class brush sets the erased background apart from both the red picture and the white
    // frame.
    register_class(u"UiCanvas", static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    create_window(w, u"UiCanvas", {0, 0, 192, 96});
    pump();

    using win32::ui::Op;
    const auto ops = win32::ui::last_paint(w.hwnd);
    // One expected drawing operation. Rows drawn without a pen hold style -1 and width 0, and rows
    // without a bitmap hold resource 0.
    struct Row {
        Op op;
        WORD resource;
        RECT source, dest;
        int pen_style, pen_width;
        bool hollow;
    };
    const std::vector<Row> expected = {
        {Op::fill_rect, 0, {}, {0, 0, 192, 96}, -1, 0, false},  // the class brush (erase)
        {Op::stretch_blt, 101, {0, 0, 8, 4}, {0, 0, 96, 96}, -1, 0, true},
        {Op::rectangle, 0, {}, {96, 0, 192, 96}, PS_INSIDEFRAME, 2, true},
    };
    // The sizes must match before the loop, which indexes both lists with the same `i`.
    ASSERT_EQ(ops.size(), expected.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(win32::ui::op_name(expected[i].op));
        EXPECT_EQ(ops[i].op, expected[i].op);
        EXPECT_EQ(ops[i].source_resource, expected[i].resource);
        EXPECT_EQ(ops[i].source.right, expected[i].source.right);
        EXPECT_EQ(ops[i].source.bottom, expected[i].source.bottom);
        EXPECT_EQ(ops[i].dest.left, expected[i].dest.left);
        EXPECT_EQ(ops[i].dest.right, expected[i].dest.right);
        EXPECT_EQ(ops[i].dest.bottom, expected[i].dest.bottom);
        EXPECT_EQ(ops[i].pen_style, expected[i].pen_style);
        EXPECT_EQ(ops[i].pen_width, expected[i].pen_width);
        EXPECT_EQ(ops[i].brush_hollow, expected[i].hollow);
    }

    const auto png = root_.path() / "canvas.png";
    // The image is written and then read back, so the pixel checks below cover the file's contents
    // and not just the canvas in memory.
    ASSERT_TRUE(win32::ui::save_png(w.hwnd, png));
    const auto image = win32::ui::read_png(png);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 192);
    ASSERT_EQ(image->height, 96);
    struct Pixel {
        LONG x, y;
        COLORREF colour;
    };
    const std::vector<Pixel> pixels = {
        {0, 0, RGB(255, 0, 0)},       {95, 95, RGB(255, 0, 0)},     // only the red upper half
        {96, 0, RGB(255, 255, 255)},  {97, 50, RGB(255, 255, 255)}, // the frame: two pixels inside
        {190, 50, RGB(255, 255, 255)}, {191, 95, RGB(255, 255, 255)}, {150, 94, RGB(255, 255, 255)},
        {98, 50, RGB(0, 0, 0)},       {189, 93, RGB(0, 0, 0)},       // inside: the black erase shows
    };
    for (const auto& p : pixels) EXPECT_EQ(image->pixel(p.x, p.y), p.colour) << p.x << "," << p.y;
    DeleteObject(picture);
    DestroyWindow(w.hwnd);
}

TEST_F(Input, MissingBitmapResourceIsNamedNotFound) {
    EXPECT_EQ(LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(4242)), nullptr);
    // Read straight after the failed load, before the LoadImageW call below can replace the
    // thread's last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(4242), IMAGE_BITMAP, 0, 0, 0), nullptr);
}

// Completes each request at once with success, since these tests need the device just for its
// handle and its removal.
class NullDevice final : public win32::device::Device {
public:
    void on_request(const win32::device::RequestPtr& r) override { r->complete(STATUS_SUCCESS); }
};

// A published device, a handle on it, and a window on a thread of its own registered for the
// handle's events; `handler` sees the window's messages.
class DeviceEvents : public Input {
protected:
    void SetUp() override {
        Input::SetUp();
        win32::device::DeviceSpec spec;
        spec.instance_id = u"ROOT\\UITEST\\0000";
        spec.names = {u"UiTestDevice"};
        // Publishing comes before CreateFileW because the device name can be opened only once it
        // exists.
        publication = win32::device::publish(std::make_shared<NullDevice>(), spec);
        ASSERT_TRUE(publication);
        device = CreateFileW(u"\\\\.\\UiTestDevice", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    // Runs even when an ASSERT in SetUp failed, so both members are checked against their initial
    // values. The thread is joined first because it unregisters a notification that was made for
    // `device`.
    void TearDown() override {
        if (owner) {
            PostThreadMessageW(owner->id(), WM_QUIT, 0, 0);
            owner->join();
        }
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    }

    // Starts the window's thread; it unregisters (unless that was done) when it ends.
    void Register() {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        owner = std::make_unique<TestThread>([this, ready]() -> DWORD {
            create_window(w, u"UiInput", {0, 0, 10, 10}, false);
            DEV_BROADCAST_HANDLE filter{};
            filter.dbch_size = sizeof filter;
            filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
            filter.dbch_handle = device;
            notify = RegisterDeviceNotificationW(w.hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            // Signalled after `notify` is stored, so the test may read it as soon as Register
            // returns.
            SetEvent(ready);
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
            // Skipped when the handler has already unregistered, since a second call on the same
            // HDEVNOTIFY fails.
            if (!unregistered) UnregisterDeviceNotification(notify);
            DestroyWindow(w.hwnd);
            return 0;
        });
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    }

    // Declared first and so destroyed last, after the thread and window objects that depend on the
    // device.
    std::unique_ptr<win32::device::Publication> publication;
    HANDLE device = INVALID_HANDLE_VALUE;
    TestWindow w;
    HDEVNOTIFY notify = nullptr;
    BOOL unregistered = FALSE;
    std::unique_ptr<TestThread> owner;
};

TEST_F(DeviceEvents, QueryRemoveReachesTheWindowWhichMayVetoIt) {
    std::vector<WPARAM> events;
    bool deny = true;
    // Runs on the window's thread while the test thread is inside remove(). The test reads
    // `events` without a lock and so relies on remove() returning after delivery.
    w.handler = [&](HWND, UINT msg, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
        if (msg != WM_DEVICECHANGE) return std::nullopt;
        events.push_back(wp);
        const auto* b = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lp);
        EXPECT_EQ(b->dbch_devicetype, static_cast<DWORD>(DBT_DEVTYP_HANDLE));
        EXPECT_EQ(b->dbch_handle, device);
        // Groups as (query && deny) ? deny : TRUE, so the veto applies to the query alone and the
        // other events are accepted.
        return wp == DBT_DEVICEQUERYREMOVE && deny ? BROADCAST_QUERY_DENY : TRUE;
    };
    Register();
    ASSERT_NE(notify, nullptr);
    EXPECT_FALSE(publication->remove());  // vetoed
    EXPECT_EQ(events, (std::vector<WPARAM>{DBT_DEVICEQUERYREMOVE, DBT_DEVICEQUERYREMOVEFAILED}));
    deny = false;
    EXPECT_TRUE(publication->remove());
    // The list keeps growing over both attempts: two events from the vetoed one, then three from
    // the one that went through.
    EXPECT_EQ(events, (std::vector<WPARAM>{DBT_DEVICEQUERYREMOVE, DBT_DEVICEQUERYREMOVEFAILED, DBT_DEVICEQUERYREMOVE,
                                           DBT_DEVICEREMOVEPENDING, DBT_DEVICEREMOVECOMPLETE}));
}

TEST_F(DeviceEvents, AWindowMayUnregisterFromItsOwnDeviceChange) {
    std::vector<WPARAM> events;
    w.handler = [&](HWND, UINT msg, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
        if (msg != WM_DEVICECHANGE) return std::nullopt;
        events.push_back(wp);
        // Called from within delivery of the event itself, so unregistering must not wait for that
        // delivery to end or the thread would block on itself. The stored result also stops
        // Register's thread from unregistering again.
        if (wp == DBT_DEVICEQUERYREMOVE) unregistered = UnregisterDeviceNotification(notify);
        return TRUE;
    };
    Register();
    ASSERT_NE(notify, nullptr);
    EXPECT_TRUE(publication->remove());
    // Unregistered while its first event was being delivered: the later ones do not come.
    EXPECT_TRUE(unregistered);
    EXPECT_EQ(events, (std::vector<WPARAM>{DBT_DEVICEQUERYREMOVE}));
    EXPECT_FALSE(UnregisterDeviceNotification(notify));  // already gone
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
