// The service window with the meeting-mode selector and the mute window, created on the test
// thread (their hooks run here while it takes its messages), against a scripted device; the
// paints are read back as recorded operations.
#include "service_support.h"

#include "win32/ui.h"

namespace windows_test {

using namespace service_test;

// Takes whatever is queued for this thread and returns once the queue is empty, so it never
// blocks. Hook calls and messages sent from other threads are delivered while PeekMessageW runs,
// which is why each injected input is followed by a Pump.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Injects one key transition and lets the hooks and windows react before it returns. A key that
// goes down stays down until a second call with up = true, so a held modifier is built from
// separate calls.
void Key(WORD vk, bool up = false) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
    Pump();
}
void Press(WORD vk) {
    Key(vk);
    Key(vk, true);
}

// Injects one mouse event. The coordinates count only together with MOUSEEVENTF_MOVE; a button
// event happens wherever the last move left the cursor.
void Mouse(DWORD flags, int x = 0, int y = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    if (flags & MOUSEEVENTF_MOVE) {
        const auto d = win32::ui::display();
        in.mi.dwFlags |= MOUSEEVENTF_ABSOLUTE;
        // Absolute input runs from 0 to 65535 over the display, and the division rounds up so that
        // truncating back gives the same pixel. With a width of 1920, x = 960 becomes 32785, and
        // 32785 * 1919 / 65535 is 960 again; rounding down would give 32784 and land on 959.
        in.mi.dx = static_cast<LONG>((x * 65535LL + d.width - 1) / (d.width - 1));
        in.mi.dy = static_cast<LONG>((y * 65535LL + d.height - 1) / (d.height - 1));
    }
    SendInput(1, &in, sizeof in);
    Pump();
}

// The windows are taken apart without their procedures, so that nothing posts a quit to this
// thread.
void Discard(HWND w) {
    // The fixture calls this for windows that were not created, for example before the first
    // selector window exists.
    if (!w) return;
    // DestroyWindow sends WM_DESTROY before it returns, so the procedure has to be exchanged
    // first.
    SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(w);
}

// Plain windows of this thread (an application window, the taskbar) that note each activation
// they are told of, in order.
struct Activations {
    // One list for the whole test program: it outlives a test and also collects the activations
    // caused by creating the windows, so a test clears it right before the step it measures.
    static std::vector<HWND>& Order() {
        static std::vector<HWND> order;
        return order;
    }
    static LRESULT CALLBACK Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
        // WM_ACTIVATE also reports the loss of activation, and the low word of wParam tells the
        // two apart. Only gains are noted, so the list reads as the path the activation took.
        if (message == WM_ACTIVATE && LOWORD(wParam) != WA_INACTIVE) Order().push_back(hWnd);
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
    // Takes the edges of the window, not its size. Registering a class name a second time fails
    // and the result is ignored, because the class from the first call has the same procedure.
    // WS_VISIBLE shows the window at once, which can already activate it.
    static HWND Make(const WCHAR* cls, DWORD ex, RECT r) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = cls;
        RegisterClassExW(&wc);
        return CreateWindowExW(ex, cls, u"", WS_POPUP | WS_VISIBLE, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    }
};

// Holds the selector window, its background bitmap and an open driver connection for one test. The
// service state lives in shared variables, so a test sets up a situation by writing them and reads
// the outcome from them. The default is the four-cell machine with microphone words that let the
// meeting key through.
class SelectorTest : public ServicePartsTest {
protected:
    PublishedDevice device;

    SelectorTest() {
        EXPECT_TRUE(m_DriverAccess.InitDriverInfo(GUID_DEVINTERFACE_MSY));
        m_hInstance = GetModuleHandleW(nullptr);
        Machine(8, 0xA);
        m_dwGenerationMic = 5;
        m_FunctionMic = 0xF;
    }
    // Hiding comes first because ShowWindowHide is what removes the hooks, also when the window
    // was never visible. The last Pump clears what the destroyed windows left in the queue.
    ~SelectorTest() override {
        ShowWindowHide();
        if (m_hBitmap) DeleteObject(m_hBitmap);
        Discard(m_hWnd);
        Discard(m_hMuteWnd);
        Pump();
    }
    // The capability words and the selector window with its background, as the start-up makes them.
    void Machine(DWORD generation, DWORD function) {
        // May be called again within a test: it replaces the window and the bitmap, so state that
        // belongs to the old window, such as being shown, is gone afterwards.
        m_dwGeneration = generation;
        m_Function = function;
        Discard(m_hWnd);
        if (m_hBitmap) DeleteObject(m_hBitmap);
        // Cleared because the assertion on the new window can return before another bitmap is
        // loaded; the destructor would then delete the old handle a second time.
        m_hBitmap = nullptr;
        m_hWnd = CreateServiceWindow(m_hInstance);
        ASSERT_NE(m_hWnd.load(), nullptr);
        // Functions 0 and 1 have the three-cell background, 200 for generation 8 and 101
        // otherwise; other functions get the four-cell one, 303 or 304. Machine(9, 0xA), for
        // instance, loads 304.
        const int id = function == 0 || function == 1 ? (generation == 8 ? 200 : 101) : (generation == 8 ? 303 : 304);
        m_hBitmap = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(id));
        ASSERT_NE(m_hBitmap, nullptr);
        GetObjectW(m_hBitmap, sizeof m_bmBitmap, &m_bmBitmap);
    }
    // Scripts the two driver answers that make up the launched mode v: a flag for v != 0 and v - 1
    // as the speaker setting. v = 4 answers 1 and 3, v = 1 answers 1 and 0, and v = 0 answers 0
    // and 0.
    void Launched(DWORD v) {
        device->answer(IOCTL_MSY_GET_LAUNCHED_MTG, v ? 1u : 0u);
        device->answer(IOCTL_MSY_GET_ALL_SP_MTG, v ? v - 1 : 0u);
    }
    // Stands for one press of the meeting key. On a hidden selector it opens the window; on a
    // visible one it moves to the next cell and commits it, so a test that wants a plain opening
    // must start hidden.
    void Open() {
        SendMessageW(m_hWnd, WM_EVENT_FnF5, 0, 0);
        Pump();
    }
    bool Shown() const { return IsWindowVisible(m_hWnd) != FALSE; }
    // UpdateWindow has the window painted before it returns, so the recorded operations belong to
    // the state set just before the call. A hidden window gets no paint, so the selector has to be
    // open.
    std::vector<win32::ui::PaintOp> Paint() {
        InvalidateRect(m_hWnd, nullptr, FALSE);
        UpdateWindow(m_hWnd);
        return win32::ui::last_paint(m_hWnd);
    }
    // The middle of a cell in client coordinates, with cells 96 pixels wide and high: cell 2 gives
    // (240, 48).
    LPARAM AtCell(int cell) const { return MAKELPARAM(cell * 96 + 48, 48); }
};

// ---- SetMeetingMode and opening -------------------------------------------------------------------

TEST_F(SelectorTest, SetMeetingModeCyclesThroughTheOfferedCells) {
    struct Case {
        DWORD function, headphone;
        int from;
        bool forward;
        int to;
    };
    // Functions 0 and 1 cycle through cells 0 to 2 in both directions. Function 0xA does the same
    // without headphones, but with them only cells 0 and 1 take part, so a step from 1 goes to 0
    // and a step back from 0 goes to 1. Function 0x4 offers no cells and leaves the value alone.
    const Case cases[] = {
        {0, 0, 0, true, 1},   {0, 0, 2, true, 0},   {1, 1, 0, false, 2},  {0xA, 0, 1, true, 2},
        {0xA, 0, 2, true, 0}, {0xA, 0, 0, false, 2}, {0xA, 1, 0, true, 1}, {0xA, 1, 1, true, 0},
        {0xA, 1, 0, false, 1}, {0x4, 0, 1, true, 1},  {0x4, 1, 2, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.function << " " << c.headphone << " " << c.from);
        m_Function = c.function;
        m_dwHeadPhone = c.headphone;
        // m_iMeetingModeTmp is the selection still being made; m_iMeetingMode takes it over on a
        // commit. SetMeetingMode moves only the first, which is why the table can be run without a
        // window being open.
        m_iMeetingModeTmp = c.from;
        SetMeetingMode(c.forward);
        EXPECT_EQ(m_iMeetingModeTmp, c.to);
    }
}

TEST_F(SelectorTest, TheMeetingKeyIsGatedByTheMicrophoneWordsAndTheOpenDialog) {
    m_dwGenerationMic = 0;
    m_FunctionMic = 0;
    Open();
    EXPECT_FALSE(Shown());
    EXPECT_EQ(m_hKeyHookWnd, nullptr);
    // The generation word alone opens the gate: m_FunctionMic is still 0 here and the last Open
    // below shows the window.
    m_dwGenerationMic = 5;
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, 1);
    Open();
    EXPECT_FALSE(Shown());
    device->fail(IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG);  // unreadable: as closed
    Launched(4);
    Open();
    ASSERT_TRUE(Shown());
    EXPECT_NE(m_hHookWnd, nullptr);
    EXPECT_NE(m_hKeyHookWnd, nullptr);
    EXPECT_EQ(GetForegroundWindow(), m_hWnd.load());
    // Launched mode 4 selects cell 2 and also sets m_RoomCorrection.
    EXPECT_EQ(m_iMeetingMode, 2);
    EXPECT_EQ(m_RoomCorrection, 1u);
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    EXPECT_EQ(r.left, (1920 - 384) / 2);
    EXPECT_EQ(r.top, 1040 - 164);
    EXPECT_EQ(r.right - r.left, 384);
}

// The second press moves from cell 2 over the end to cell 0. Unlike an arrow key it commits at
// once: the committed cell and the hover cell follow, and m_bModeChanged marks the choice as
// waiting to be pushed.
TEST_F(SelectorTest, TheMeetingKeyWhileShownAdvancesAndCommits) {
    Machine(8, 0);
    Launched(2);  // multi
    Open();
    ASSERT_TRUE(Shown());
    EXPECT_EQ(m_iMeetingModeTmp, 2);
    Open();
    EXPECT_TRUE(Shown());
    EXPECT_EQ(m_iMeetingModeTmp, 0);
    EXPECT_EQ(m_iMeetingMode, 0);
    EXPECT_EQ(m_iHoverCell, 0);
    EXPECT_EQ(m_bModeChanged, 1u);
}

// The hooks and the visible window are separate results of the meeting key. Without a cell to
// offer the window stays hidden, yet the hooks are in place, so ShowWindowHide must release them
// for a window that was not shown.
TEST_F(SelectorTest, AnotherFunctionInstallsTheHooksButShowsNothing) {
    Machine(8, 0x4);
    Open();
    EXPECT_FALSE(Shown());
    EXPECT_NE(m_hKeyHookWnd, nullptr);
    ShowWindowHide();
    EXPECT_EQ(m_hKeyHookWnd, nullptr);
    EXPECT_EQ(m_hHookWnd, nullptr);
}

// ---- Keys -------------------------------------------------------------------------------------------

TEST_F(SelectorTest, ArrowsSelectAndEnterCommits) {
    // Starts with cell 1 committed. The right arrow goes to 2 and two left arrows go back to 0,
    // while the committed cell stays 1 until Enter.
    Launched(1);
    Open();
    Press(VK_RIGHT);
    EXPECT_EQ(m_bKeySelect, 1u);
    EXPECT_EQ(m_iMeetingModeTmp, 2);
    EXPECT_EQ(m_iMeetingMode, 1);
    Press(VK_LEFT);
    Press(VK_LEFT);
    EXPECT_EQ(m_iMeetingModeTmp, 0);
    // Enter acts on the key going down, so no release is sent. Committing also hides the window,
    // which removes the hooks and ends the key selection.
    Key(VK_RETURN);
    EXPECT_FALSE(Shown());
    EXPECT_EQ(m_iMeetingMode, 0);
    EXPECT_EQ(m_bModeChanged, 1u);
    EXPECT_EQ(m_hKeyHookWnd, nullptr);
    EXPECT_EQ(m_bKeySelect, 0u);
}

TEST_F(SelectorTest, ArrowsWaitWhileAChoiceIsBeingPushed) {
    Open();
    // Set by hand to hold the state in which a committed choice has not been handed on yet. An
    // arrow in that time must not change the selection, and it must not close the window either.
    m_bModeChanged = 1;
    const int before = m_iMeetingModeTmp;
    Press(VK_RIGHT);
    EXPECT_EQ(m_iMeetingModeTmp, before);
    EXPECT_TRUE(Shown());
}

TEST_F(SelectorTest, EscapeHidesAndHandsTheForegroundBackThroughTheTaskbar) {
    HWND app = Activations::Make(u"ServiceUiTestApp", 0, {100, 100, 700, 500});
    // The class name is the one the Windows taskbar has. As a tool window it does not count as an
    // application window to return to; it only serves as the step on the way back.
    HWND taskbar = Activations::Make(u"Shell_TrayWnd", WS_EX_TOPMOST | WS_EX_TOOLWINDOW, {0, 1040, 1920, 1080});
    SetForegroundWindow(app);
    Launched(2);
    Open();
    ASSERT_EQ(GetForegroundWindow(), m_hWnd.load());
    const int before = m_iMeetingMode;
    // Creating the windows and bringing the application forward have already left entries, so the
    // list is emptied to hold just what Escape causes.
    Activations::Order().clear();
    Key(VK_ESCAPE);
    EXPECT_FALSE(Shown());
    EXPECT_EQ(m_iMeetingMode, before);
    EXPECT_EQ(m_bModeChanged, 0u);
    // Through the taskbar back to the application window, passing over the tool windows.
    EXPECT_EQ(Activations::Order(), (std::vector<HWND>{app, taskbar, app}));
    EXPECT_EQ(GetForegroundWindow(), app);
    // From here on only the taskbar window is left to note activations. The empty list below
    // therefore shows that it is not activated when there is no application window to return to.
    Discard(app);
    // With no application window below it the selector only goes.
    Open();
    Activations::Order().clear();
    Key(VK_ESCAPE);
    EXPECT_FALSE(Shown());
    EXPECT_TRUE(Activations::Order().empty());
    Discard(taskbar);
}

TEST_F(SelectorTest, AltTabAndTheWindowsKeyHideWithoutCommitting) {
    for (WORD vk : {WORD{VK_TAB}, WORD{VK_LWIN}}) {
        SCOPED_TRACE(vk);
        // Each pass relies on the previous one having hidden the window. Were it still shown, this
        // press would advance and commit, and m_bModeChanged would be 1.
        Open();
        ASSERT_TRUE(Shown());
        // Alt has to be down before Tab for the combination to be seen. It is released after the
        // window is gone, so that the Windows key pass starts without a held modifier.
        if (vk == VK_TAB) Key(VK_MENU);
        Press(vk);
        if (vk == VK_TAB) Key(VK_MENU, true);
        EXPECT_FALSE(Shown());
        EXPECT_EQ(m_bModeChanged, 0u);
    }
}

// Alt+F4 would normally end in a WM_CLOSE that destroys the window. Both checks are needed: the
// window must still exist and must also still be visible.
TEST_F(SelectorTest, AltF4IsIgnored) {
    Open();
    Key(VK_MENU);
    Key(VK_F4);
    Key(VK_F4, true);
    Key(VK_MENU, true);
    EXPECT_TRUE(IsWindow(m_hWnd));
    EXPECT_TRUE(Shown());
}

// ---- Mouse --------------------------------------------------------------------------------------------

TEST_F(SelectorTest, AMouseReleaseCommitsByTheCellAndTheHeadphones) {
    struct Case {
        DWORD generation, function, headphone;
        int cell;
        bool commits;
    };
    // With three cells the tested clicks all commit. On generation 8 with function 0xA, headphones
    // leave only cells 0 and 3 to choose, and without headphones cell 3 is refused. Generation 9
    // accepts cell 1 with headphones where generation 8 does not.
    const Case cases[] = {
        {8, 0, 0, 1, true},   {8, 0, 1, 2, true},   {8, 0xA, 0, 2, true},  {8, 0xA, 1, 0, true},
        {8, 0xA, 1, 1, false}, {8, 0xA, 1, 2, false}, {8, 0xA, 1, 3, true},  {8, 0xA, 0, 3, false},
        {9, 0xA, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.generation << " " << c.function << " h " << c.headphone << " cell "
                                          << c.cell);
        Machine(c.generation, c.function);
        m_dwHeadPhone = c.headphone;
        Open();
        // A case that commits leaves this at 1, and the next case may be one that expects 0.
        m_bModeChanged = 0;
        SendMessageW(m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, AtCell(c.cell));
        SendMessageW(m_hWnd, WM_LBUTTONUP, 0, AtCell(c.cell));
        EXPECT_EQ(m_bModeChanged, c.commits ? 1u : 0u);
        if (c.commits) { EXPECT_EQ(m_iMeetingMode, c.cell); }
        // The release closes the selector whether or not the cell could be chosen, and the press
        // is over in both cases.
        EXPECT_FALSE(Shown());
        EXPECT_EQ(m_bPressed, 0u);
    }
}

TEST_F(SelectorTest, AReleaseAfterLeavingCommitsNothingAndAClickOutsideHides) {
    Machine(8, 0);
    Open();
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    // The middle of cell 1. The test injects real input here, because entering and leaving the
    // window have to be noticed as they are for a user.
    Mouse(MOUSEEVENTF_MOVE, r.left + 96 + 48, r.top + 48);
    EXPECT_EQ(m_bCursorInside, 1u);
    Mouse(MOUSEEVENTF_LEFTDOWN);
    EXPECT_EQ(m_bPressed, 1u);
    // 200 pixels above the window. Leaving drops the press that began inside, so the release that
    // follows finds nothing to commit and the window stays open.
    Mouse(MOUSEEVENTF_MOVE, r.left + 96 + 48, r.top - 200);
    EXPECT_EQ(m_bCursorInside, 0u);
    EXPECT_EQ(m_bPressed, 0u);
    Mouse(MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(m_bModeChanged, 0u);
    EXPECT_TRUE(Shown());
    // The second press starts outside the window and hides it as soon as the button goes down.
    Mouse(MOUSEEVENTF_LEFTDOWN);
    EXPECT_FALSE(Shown());
    Mouse(MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(m_bModeChanged, 0u);
}

TEST_F(SelectorTest, AMouseOutsideTheCellsIsIgnored) {
    Machine(8, 0);
    Open();
    m_iCursorCell = 1;
    m_iHoverCell = 1;
    // Three cells end at 3 * 96 = 288, so 288 is the first column past them. The value -5 matters
    // because -5 / 96 is 0 in integer division and would pass for cell 0 if the sign were not
    // looked at; the cursor cell starts at 1 to make that visible.
    for (int x : {-5, 288, 5000}) {
        // A mouse position holds 16 bits for x, so -5 travels as 0xFFFB and is negative again only
        // when it is read as a signed short.
        SendMessageW(m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<WORD>(static_cast<short>(x)), 10));
        EXPECT_EQ(m_iCursorCell, 1) << x;
    }
    SendMessageW(m_hWnd, WM_MOUSEMOVE, 0, AtCell(2));
    EXPECT_EQ(m_iCursorCell, 2);
    EXPECT_EQ(m_iHoverCell, 2);
    // The press is set directly, so that the position of the release is the one thing that can
    // prevent the commit.
    m_bPressed = 1;
    SendMessageW(m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(static_cast<WORD>(static_cast<short>(-40)), 10));
    EXPECT_EQ(m_bModeChanged, 0u);
}

// The right button closes on the press, over a valid cell as well, and the hook goes with the
// window.
TEST_F(SelectorTest, TheRightButtonHides) {
    Open();
    SendMessageW(m_hWnd, WM_RBUTTONDOWN, MK_RBUTTON, AtCell(1));
    EXPECT_FALSE(Shown());
    EXPECT_EQ(m_hHookWnd, nullptr);
}

// ---- Paint ----------------------------------------------------------------------------------------------

TEST_F(SelectorTest, ThreeCellsCommittedTwoWithTheCursorOnOff) {
    Machine(8, 0);
    Launched(2);
    Open();
    // Cursor and key selection are set by hand to get both marks in one paint: the cursor is on
    // cell 0, while cell 2 is the committed one and also the selected one.
    m_iCursorCell = 0;
    m_bCursorInside = 1;
    m_bKeySelect = 1;
    const auto ops = Paint();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].source_resource, 200);
    // The background holds one 96 pixel high slice for each committed state; cell 2 gives 2 * 96 =
    // 192 up to 288. It is drawn first and across the full width, and the cell marks go over it.
    EXPECT_EQ(ops[0].source.top, 192);
    EXPECT_EQ(ops[0].source.bottom, 288);
    EXPECT_EQ(ops[0].dest.right, 288);
    EXPECT_EQ(ops[0].dest.bottom, 96);
    EXPECT_EQ(ops[1].source_resource, 201);
    EXPECT_EQ(ops[1].source.top, 96);  // not the committed cell: the lower half
    EXPECT_EQ(ops[1].dest.left, 0);
    EXPECT_EQ(ops[1].dest.right, 96);
    // The frame marks the cell chosen by keys, cell 2 at 192 to 288, not the one under the cursor.
    // The hollow brush keeps the picture inside it visible.
    EXPECT_EQ(ops[2].op, win32::ui::Op::rectangle);
    EXPECT_EQ(ops[2].dest.left, 192);
    EXPECT_EQ(ops[2].dest.right, 288);
    EXPECT_EQ(ops[2].pen_style, PS_INSIDEFRAME);
    EXPECT_EQ(ops[2].pen_width, 2);
    EXPECT_EQ(ops[2].pen_color, RGB(255, 255, 255));
    EXPECT_TRUE(ops[2].brush_hollow);
}

TEST_F(SelectorTest, FourCellsWithHeadphonesFrameTheHeadphoneCell) {
    Machine(8, 0xA);
    m_dwHeadPhone = 1;
    Launched(1);
    Open();
    m_iCursorCell = 3;
    m_bCursorInside = 1;
    m_bKeySelect = 1;
    // With headphones selection 1 is shown on the separate headphone cell, so the frame is
    // expected at 3 * 96 = 288 and not at 96.
    m_iMeetingModeTmp = 1;
    auto ops = Paint();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].source_resource, 303);
    // The four-cell background has five slices: the last one is the mode switched on with
    // headphones, the one before it is off with headphones.
    EXPECT_EQ(ops[0].source.top, 4 * 96);
    EXPECT_EQ(ops[0].dest.right, 384);
    EXPECT_EQ(ops[1].source_resource, 301);
    EXPECT_EQ(ops[1].source.top, 0);  // counts as committed
    EXPECT_EQ(ops[1].dest.left, 288);
    EXPECT_EQ(ops[2].dest.left, 288);
    // Cells 1 and 2 have no picture with headphones; off with headphones is slice 3.
    m_iCursorCell = 1;
    m_iMeetingMode = 0;
    ops = Paint();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].source.top, 3 * 96);
}

TEST_F(SelectorTest, APressedCellShowsThePressedPicture) {
    struct Case {
        DWORD generation, function;
        int cell, picture;
    };
    // Each entry names the pressed picture for a generation, function and cell. The picture
    // depends on the cell and on the generation, so cell 0 on generation 9 gives 106 and cell 1 on
    // generation 8 gives 205.
    for (const Case c : {Case{8, 0, 1, 205}, Case{9, 0, 0, 106}, Case{9, 1, 2, 108}, Case{8, 0xA, 2, 206}}) {
        SCOPED_TRACE(c.picture);
        Machine(c.generation, c.function);
        // With headphones cells 1 and 2 have no picture of their own, and the second operation
        // checked below would be absent.
        m_dwHeadPhone = 0;
        Open();
        m_iCursorCell = c.cell;
        m_bCursorInside = 1;
        m_bPressed = 1;
        const auto ops = Paint();
        // Background and pressed picture only: no key selection is active, so no frame is drawn.
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[1].source_resource, c.picture);
        // Releases the hooks of this pass before Machine destroys the window for the next one.
        ShowWindowHide();
    }
}

// Checks the resulting pixels instead of the operations, which also covers what the bitmaps
// contain. The samples lie 10 pixels inside the cells, and cells 0 and 1 must look alike while
// cell 2 differs.
TEST_F(SelectorTest, TheSelectorPictureIsItsWidthAndTheCommittedSlice) {
    Machine(8, 0xA);
    Launched(2);
    Open();
    Paint();
    const auto surface = win32::ui::surface(m_hWnd);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->width, 384);
    EXPECT_EQ(surface->height, 96);
    // The committed cell (multi) in the accent, the others in the face colour.
    EXPECT_NE(surface->pixel(192 + 10, 10), surface->pixel(96 + 10, 10));
    EXPECT_EQ(surface->pixel(10, 10), surface->pixel(96 + 10, 10));
}

// ---- Window rows -----------------------------------------------------------------------------------------

TEST_F(SelectorTest, DisplayOnAfterModernStandbyWithoutTheDriverPostsTheRestartMessage) {
    m_bModernStandby = 1;
    Open();
    // The handles are closed after the window is open, so the driver is missing exactly when the
    // display comes on.
    m_DriverAccess.CloseDriverHandles();
    // The data value 1 is the display-on state of this power setting.
    POWERBROADCAST_SETTING setting{GUID_CONSOLE_DISPLAY_STATE, 1, {1}};
    EXPECT_EQ(SendMessageW(m_hWnd, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(&setting)),
              TRUE);
    EXPECT_EQ(m_dwMonitorStatus, 1u);
    EXPECT_FALSE(Shown());
    MSG msg;
    // The restart message is posted, not handled inside the call, so it has to be in the queue
    // now. It is taken out directly because a Pump would dispatch it to the window.
    EXPECT_TRUE(PeekMessageW(&msg, m_hWnd, WM_EVENT_MDN, WM_EVENT_MDN, PM_REMOVE));
}

// After a resume the stop flag is cleared and the mode is read from the driver again. The
// committed, the selected and the hover cell must agree, so that a later opening starts from the
// launched mode.
TEST_F(SelectorTest, ResumeTakesTheLaunchedModeAgain) {
    m_bStop = 1;
    Launched(2);
    SendMessageW(m_hWnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    EXPECT_EQ(m_bStop, 0u);
    EXPECT_EQ(m_iMeetingMode, 2);
    EXPECT_EQ(m_iMeetingModeTmp, 2);
    EXPECT_EQ(m_iHoverCell, 2);
}

// ---- The mute window ------------------------------------------------------------------------------------

class MuteWindowTest : public SelectorTest {
protected:
    // Adds the mute window to the selector fixture. The base destructor discards it with the
    // selector, so there is no destructor here.
    MuteWindowTest() {
        m_hMuteWnd = CreateMuteWindow(m_hInstance);
        EXPECT_NE(m_hMuteWnd.load(), nullptr);
    }
    HWND mute() const { return m_hMuteWnd; }
    // Returns the resource number of the picture the mute window shows now. It is -1 if the last
    // operation was not a bitmap copy and -2 if the copy did not fill the 170 by 106 window, so a
    // wrong paint cannot pass for a picture. A hidden window is shown first without activation,
    // because it would not be painted.
    int Picture() {
        if (!Visible()) ShowWindow(mute(), SW_SHOWNOACTIVATE);
        InvalidateRect(mute(), nullptr, FALSE);
        UpdateWindow(mute());
        // The picture drawn whole, after the background that a first paint erases.
        const auto ops = win32::ui::last_paint(mute());
        if (ops.empty() || ops.back().op != win32::ui::Op::bit_blt) return -1;
        const auto& last = ops.back();
        if (last.dest.left != 0 || last.dest.top != 0 || last.dest.right != 170 || last.dest.bottom != 106) return -2;
        return last.source_resource;
    }
    void MoveTo(int x, int y) { SendMessageW(mute(), WM_MOUSEMOVE, 0, MAKELPARAM(x, y)); }
    // The move comes first because it sets the highlight of the button under the cursor, as it
    // would with a real pointer. No release is sent; the buttons act on the press.
    void Click(int x, int y) {
        MoveTo(x, y);
        SendMessageW(mute(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    }
    bool Visible() const { return IsWindowVisible(mute()) != FALSE; }
};

TEST_F(MuteWindowTest, ItSitsHomeAtThePicturesSize) {
    RECT r{};
    GetWindowRect(mute(), &r);
    EXPECT_EQ(r.right - r.left, 170);
    EXPECT_EQ(r.bottom - r.top, 106);
    EXPECT_EQ(r.left, 1920 - 400 - 170);
    EXPECT_EQ(r.top, 1040 - 106);
    EXPECT_FALSE(Visible());
}

TEST_F(MuteWindowTest, ThePictureFollowsTheStateAndTheMute) {
    struct Case {
        // Points at the shared flag that selects the state; nullptr is the case with no flag set.
        // The unmuted picture is 5 above the muted one, so a highlighted microphone gives 121 or
        // 126.
        std::atomic<DWORD>* flag;
        int muted, unmuted;
    };
    const Case cases[] = {{&m_bMicHighlight, 121, 126}, {&m_bAutoHighlight, 120, 125},
                          {&m_bCaptionHighlight, 122, 127}, {&m_bAutoMuteOff, 124, 129}, {nullptr, 123, 128}};
    for (const auto& c : cases) {
        for (DWORD muted : {1u, 0u}) {
            SCOPED_TRACE(c.muted);
            // All four are cleared for each pass, since a flag left from the case before could win
            // over the one being tested.
            m_bMicHighlight = m_bAutoHighlight = m_bCaptionHighlight = m_bAutoMuteOff = 0;
            if (c.flag) *c.flag = 1;
            // The first state that applies wins: the auto-mute-off state under a highlight.
            if (c.flag && c.flag != &m_bAutoMuteOff) m_bAutoMuteOff = 1;
            m_bMute = muted;
            EXPECT_EQ(Picture(), muted ? c.muted : c.unmuted);
        }
    }
}

TEST_F(MuteWindowTest, TheMicButtonMutesAndUnmutes) {
    Click(40, 50);
    EXPECT_EQ(m_bMute, 1u);
    EXPECT_TRUE(audio.has("SetMute(1)"));
    EXPECT_EQ(Picture(), 121);
    // Pressed again without a move: the highlight from the first click still holds, so the second
    // press reverses the mute.
    SendMessageW(mute(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 50));
    EXPECT_EQ(m_bMute, 0u);
    EXPECT_TRUE(audio.has("SetMute(0)"));
    EXPECT_EQ(Picture(), 126);
    // Leaving takes the highlight away but not the mute state, so the picture falls back to the
    // plain unmuted one.
    SendMessageW(mute(), WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(Picture(), 128);
}

TEST_F(MuteWindowTest, TheAutoMuteButtonSwitchesTheOtherWayAndHidesASecondLater) {
    for (DWORD autoMute : {1u, 0u}) {
        SCOPED_TRACE(autoMute);
        m_dwAutoMute = autoMute;
        // The pass before ended with the window hidden, so it is shown again for this one.
        ShowWindow(mute(), SW_SHOWNOACTIVATE);
        device->clear_sent();
        audio.clear();
        Click(130, 50);
        EXPECT_EQ(m_bAutoMuteOff, 1u);
        const auto writes = device->writes();
        ASSERT_EQ(writes.size(), 1u);
        // Exactly one write, with the opposite of the present setting: 1 leads to 0 and 0 leads to
        // 1.
        EXPECT_EQ(writes[0], std::pair(IOCTL_MSY_SET_AUTO_MUTE_MTG, autoMute ? 0u : 1u));
        // A highlight would win over this state and give 125, so 129 also shows that the click
        // dropped the highlight of its own button.
        EXPECT_EQ(Picture(), 129);
        // Input is ignored meanwhile.
        Click(40, 50);
        EXPECT_EQ(m_bMicHighlight, 0u);
        EXPECT_FALSE(audio.has("SetMute(1)"));
        // The clock is virtual and moves only by these steps. At 999 ms the window must still be
        // there, and one more millisecond completes the second; the Pump lets the timer message
        // arrive.
        win32::clock::advance(std::chrono::milliseconds(999));
        Pump();
        EXPECT_TRUE(Visible());
        win32::clock::advance(std::chrono::milliseconds(1));
        Pump();
        EXPECT_FALSE(Visible());
        EXPECT_EQ(m_bAutoMuteOff, 0u);
    }
}

TEST_F(MuteWindowTest, TheBandDragsTheWindow) {
    ShowWindow(mute(), SW_SHOWNOACTIVATE);
    MoveTo(80, 4);
    EXPECT_EQ(m_bCaptionHighlight, 1u);
    EXPECT_EQ(Picture(), 127);
    SendMessageW(mute(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(80, 4));
    MSG msg;
    // The press is turned into one on a caption, which makes Windows move a window. It is only
    // looked at here, because dispatching it to a default procedure would start the modal move
    // loop.
    EXPECT_TRUE(PeekMessageW(&msg, mute(), WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, static_cast<WPARAM>(HTCAPTION));
}

TEST_F(MuteWindowTest, AStreamWithAutoMuteShowsItWithoutActivationAndBringsItHome) {
    HWND app = Activations::Make(u"ServiceUiTestApp", 0, {100, 100, 700, 500});
    SetForegroundWindow(app);
    m_dwAutoMute = 1;
    // Far off every edge of the screen, as if a monitor had been taken away. Position is the only
    // thing changed, so the size check below still tells whether bringing it home keeps the size.
    SetWindowPos(mute(), nullptr, -3000, -3000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(mute(), WM_MIC_REC_ON_OFF, 1, 0);
    EXPECT_EQ(m_bRecording, 1u);
    EXPECT_TRUE(Visible());
    EXPECT_EQ(GetForegroundWindow(), app);
    RECT r{};
    GetWindowRect(mute(), &r);
    EXPECT_EQ(r.left, 1920 - 400 - 170);
    EXPECT_EQ(r.top, 1040 - 106);
    EXPECT_EQ(r.right - r.left, 170);
    // Within the screen it is shown where it is.
    SendMessageW(mute(), WM_MIC_REC_ON_OFF, 0, 0);
    EXPECT_FALSE(Visible());
    // Neither home nor off the screen, so a window wrongly sent home would be noticed by its left
    // edge.
    SetWindowPos(mute(), nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(mute(), WM_MIC_REC_ON_OFF, 1, 0);
    EXPECT_TRUE(Visible());
    GetWindowRect(mute(), &r);
    EXPECT_EQ(r.left, 300);
    EXPECT_EQ(GetForegroundWindow(), app);
    Discard(app);
}

TEST_F(MuteWindowTest, AStreamStopHidesOnlyWithAutoMute) {
    m_dwAutoMute = 0;
    ShowWindow(mute(), SW_SHOWNOACTIVATE);
    SendMessageW(mute(), WM_MIC_REC_ON_OFF, 1, 0);
    SendMessageW(mute(), WM_MIC_REC_ON_OFF, 0, 0);
    EXPECT_EQ(m_bRecording, 0u);
    // m_bRecording follows the stream in both settings, but without auto-mute the window belongs
    // to the user and a stream stop leaves it alone.
    EXPECT_TRUE(Visible());
    m_dwAutoMute = 1;
    SendMessageW(mute(), WM_MIC_REC_ON_OFF, 0, 0);
    EXPECT_FALSE(Visible());
}

TEST_F(MuteWindowTest, TheFirstConnectionShowsItWhenAutoMuteIsOnDuringAStream) {
    // The stream is already running before the driver connection is made, so no stream message
    // will come to show the window; the connection itself has to do it.
    m_bRecording = 1;
    device->answer(IOCTL_MSY_GET_AUTO_MUTE_MTG, 1);
    HANDLE thread = CreateThread(nullptr, 0, MainThread, nullptr, 0, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    EXPECT_EQ(m_dwAutoMute, 1u);
    EXPECT_TRUE(Visible());
    // Set before the held request is cancelled, so that the thread finds it when the cancellation
    // wakes it.
    m_bRestart = 1;
    m_DriverAccess.SetEventIoControl_Cancel();
    EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }));
    CloseHandle(thread);
}

TEST_F(MuteWindowTest, EveryPictureHasItsTableSize) {
    struct Size {
        int id, width, height;
    };
    std::vector<Size> sizes;
    // The three-cell backgrounds are 3 cells of 96 wide with 3 slices of 96, and the four-cell
    // ones 4 cells with 5 slices. The cell pictures have two halves, for committed and not
    // committed. The paint code takes its source rectangles from these measures, so a bitmap of
    // another size would shift what is shown.
    for (int id : {200, 101}) sizes.push_back({id, 288, 288});
    for (int id : {303, 304}) sizes.push_back({id, 384, 480});
    for (int id : {201, 202, 203, 301, 204, 205, 206, 302, 105, 103, 107, 106, 104, 108}) sizes.push_back({id, 96, 192});
    for (int id = 120; id <= 129; ++id) sizes.push_back({id, 170, 106});
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.id);
        HBITMAP b = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(s.id));
        ASSERT_NE(b, nullptr);
        BITMAP bm{};
        ASSERT_TRUE(GetObjectW(b, sizeof bm, &bm));
        EXPECT_EQ(bm.bmWidth, s.width);
        EXPECT_EQ(bm.bmHeight, s.height);
        EXPECT_EQ(bm.bmBitsPixel, 24);
        DeleteObject(b);
    }
}

// Destroying the mute window ends the service.
TEST_F(ServiceTest, ClosingTheMuteWindowEndsTheService) {
    ServiceRun run;
    // The window handle is used next, so the service must have reached its message loop first.
    ASSERT_TRUE(WaitUntil([] { return service_testing::MessageLoopRunning(); }));
    // The message goes to a window of another thread; the timeout of 60 seconds keeps a service
    // that no longer answers from blocking the test.
    SendMessageTimeoutW(m_hMuteWnd, WM_CLOSE, 0, 0, 0, 60000, nullptr);
    EXPECT_EQ(run.Join(), 0);
    EXPECT_TRUE(audio.has("Stop"));
}

}  // namespace windows_test
