// GDI on 24-bit surfaces: device contexts of windows and memory, bitmaps (also from RT_BITMAP
// resources), pens and brushes, and the drawing calls, each rasterised and, inside a paint,
// recorded on the window.
#include <algorithm>
#include <cstring>

#include "ui_internal.h"
#include "win32/error.h"
#include "win32/module.h"

namespace win32::ui::detail {
namespace {

struct Object {
    enum Kind { bitmap, pen, brush } kind;
    explicit Object(Kind k) : kind(k) {}
    bool stock = false;
    std::shared_ptr<GdiBitmap> bits;  // bitmap
    int style = PS_SOLID;             // pen
    int width = 1;
    COLORREF color = 0;               // pen or brush
    bool hollow = false;              // brush
};

struct Dc {
    std::weak_ptr<Window> window;  // a window's device context, else a memory one
    bool memory = false;
    bool in_paint = false;
    HGDIOBJ bitmap = nullptr, pen = nullptr, brush = nullptr;
};

struct Gdi {
    std::mutex lock;
    std::map<std::uint64_t, std::shared_ptr<Object>> objects;
    std::map<std::uint64_t, std::shared_ptr<Dc>> dcs;
    std::uint64_t next = 0x30000;
    HGDIOBJ stock[9]{};
    HGDIOBJ default_bitmap = nullptr;
};

HGDIOBJ add_locked(Gdi& g, std::shared_ptr<Object> o) {
    const std::uint64_t h = g.next;
    g.next += 4;
    g.objects[h] = std::move(o);
    return reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(h));
}

Gdi& gdi() {
    static Gdi* g = [] {
        auto* g = new Gdi;
        auto brush = [&](COLORREF c, bool hollow = false) {
            auto o = std::make_shared<Object>(Object::brush);
            o->stock = true;
            o->color = c;
            o->hollow = hollow;
            return add_locked(*g, o);
        };
        auto pen = [&](COLORREF c, int style = PS_SOLID) {
            auto o = std::make_shared<Object>(Object::pen);
            o->stock = true;
            o->color = c;
            o->style = style;
            return add_locked(*g, o);
        };
        g->stock[WHITE_BRUSH] = brush(RGB(255, 255, 255));
        g->stock[LTGRAY_BRUSH] = brush(RGB(192, 192, 192));
        g->stock[GRAY_BRUSH] = brush(RGB(128, 128, 128));
        g->stock[DKGRAY_BRUSH] = brush(RGB(64, 64, 64));
        g->stock[BLACK_BRUSH] = brush(RGB(0, 0, 0));
        g->stock[NULL_BRUSH] = brush(0, true);
        g->stock[WHITE_PEN] = pen(RGB(255, 255, 255));
        g->stock[BLACK_PEN] = pen(RGB(0, 0, 0));
        g->stock[NULL_PEN] = pen(0, PS_NULL);
        auto b = std::make_shared<Object>(Object::bitmap);
        b->stock = true;
        b->bits = std::make_shared<GdiBitmap>();
        b->bits->resize(1, 1, 0);
        g->default_bitmap = add_locked(*g, b);
        return g;
    }();
    return *g;
}

std::shared_ptr<Object> object_locked(Gdi& g, const void* h) {
    auto it = g.objects.find(handle_value(h));
    return it == g.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Dc> dc_locked(Gdi& g, HDC h) {
    auto it = g.dcs.find(handle_value(h));
    return it == g.dcs.end() ? nullptr : it->second;
}

HDC new_dc(std::shared_ptr<Dc> dc) {
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    dc->pen = g.stock[BLACK_PEN];
    dc->brush = g.stock[WHITE_BRUSH];
    if (dc->memory) {
        dc->bitmap = g.default_bitmap;
    }
    const std::uint64_t h = g.next;
    g.next += 4;
    g.dcs[h] = std::move(dc);
    return reinterpret_cast<HDC>(static_cast<std::uintptr_t>(h));
}

// What a drawing call needs of a device context, taken under the GDI lock.
struct Target {
    std::shared_ptr<Dc> dc;
    std::shared_ptr<Window> window;
    std::shared_ptr<GdiBitmap> bits;  // memory DC: its bitmap (window DCs: the window's surface)
    std::shared_ptr<Object> pen, brush;
    WORD resource = 0;
};

std::optional<Target> target_of(HDC hdc) {
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    Target t;
    t.dc = dc_locked(g, hdc);
    if (!t.dc) return std::nullopt;
    t.pen = object_locked(g, t.dc->pen);
    t.brush = object_locked(g, t.dc->brush);
    if (t.dc->memory) {
        auto b = object_locked(g, t.dc->bitmap);
        if (!b) return std::nullopt;
        t.bits = b->bits;
        t.resource = b->bits->resource;
    } else {
        t.window = t.dc->window.lock();
        if (!t.window) return std::nullopt;
    }
    return t;
}

// Runs `draw` on the target's pixels (under the window lock for a window) and records `op`.
template <class F>
void draw_on(const Target& t, const std::optional<PaintOp>& op, F&& draw) {
    if (t.window) {
        std::lock_guard lock(window_lock());
        draw(*t.window->surface);
        if (t.dc->in_paint && t.window->painting && op) t.window->ops.push_back(*op);
    } else {
        std::lock_guard lock(window_lock());  // bitmaps may be shared with windows' readers
        draw(*t.bits);
    }
}

RECT clip(RECT r, const GdiBitmap& b) {
    r.left = std::max<LONG>(r.left, 0);
    r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, b.width);
    r.bottom = std::min<LONG>(r.bottom, b.height);
    return r;
}

COLORREF system_colour(std::uintptr_t index) {
    switch (index) {
    case 5: return RGB(255, 255, 255);  // COLOR_WINDOW
    case 15: return RGB(240, 240, 240); // COLOR_BTNFACE
    case 8: return RGB(0, 0, 0);        // COLOR_WINDOWTEXT
    default: return RGB(192, 192, 192);
    }
}

// The brush's colour; nullopt for a hollow brush or no brush.
std::optional<COLORREF> brush_colour(HBRUSH hbr) {
    const auto v = handle_value(hbr);
    if (v > 0 && v <= 32) return system_colour(v - 1);
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    auto o = object_locked(g, hbr);
    if (!o || o->kind != Object::brush || o->hollow) return std::nullopt;
    return o->color;
}

std::shared_ptr<GdiBitmap> bitmap_from_resource(const BYTE* data, DWORD size, WORD id) {
    if (!data || size < 40) return nullptr;
    std::int32_t header, width, height;
    std::uint16_t planes, bits;
    std::uint32_t compression;
    std::memcpy(&header, data, 4);
    std::memcpy(&width, data + 4, 4);
    std::memcpy(&height, data + 8, 4);
    std::memcpy(&planes, data + 12, 2);
    std::memcpy(&bits, data + 14, 2);
    std::memcpy(&compression, data + 16, 4);
    if (header < 40 || static_cast<DWORD>(header) > size || width <= 0 || width > 16384 || height == 0 ||
        height < -16384 || height > 16384 || planes != 1 || bits != 24 || compression != 0)
        return nullptr;
    const LONG rows = height < 0 ? -height : height;
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
    if ((size - static_cast<DWORD>(header)) / stride < static_cast<std::size_t>(rows)) return nullptr;
    auto b = std::make_shared<GdiBitmap>();
    b->resize(width, rows, 0);
    b->resource = id;
    const BYTE* pixels = data + header;
    for (LONG y = 0; y < rows; ++y) {
        const BYTE* src = pixels + stride * static_cast<std::size_t>(height < 0 ? y : rows - 1 - y);
        BYTE* dst = b->rgb.data() + static_cast<std::size_t>(y) * width * 3;
        for (LONG x = 0; x < width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return b;
}

HBITMAP add_bitmap(std::shared_ptr<GdiBitmap> bits) {
    auto o = std::make_shared<Object>(Object::bitmap);
    o->bits = std::move(bits);
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    return reinterpret_cast<HBITMAP>(add_locked(g, o));
}

}  // namespace

void GdiBitmap::resize(LONG w, LONG h, COLORREF colour) {
    std::vector<BYTE> out(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < out.size(); i += 3) {
        out[i] = GetRValue(colour);
        out[i + 1] = GetGValue(colour);
        out[i + 2] = GetBValue(colour);
    }
    for (LONG y = 0; y < std::min(h, height); ++y)
        std::memcpy(out.data() + static_cast<std::size_t>(y) * w * 3, rgb.data() + static_cast<std::size_t>(y) * width * 3,
                    static_cast<std::size_t>(std::min(w, width)) * 3);
    rgb = std::move(out);
    width = w;
    height = h;
}

void GdiBitmap::fill(const RECT& area, COLORREF colour) {
    for (LONG y = std::max<LONG>(area.top, 0); y < std::min(area.bottom, height); ++y)
        for (LONG x = std::max<LONG>(area.left, 0); x < std::min(area.right, width); ++x) {
            BYTE* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            p[0] = GetRValue(colour);
            p[1] = GetGValue(colour);
            p[2] = GetBValue(colour);
        }
}

COLORREF GdiBitmap::at(LONG x, LONG y) const {
    const BYTE* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return RGB(p[0], p[1], p[2]);
}

Surface copy_surface(const GdiBitmap& b) { return Surface{b.width, b.height, b.rgb}; }

void fit_surface(Window& w) {
    if (!w.surface) w.surface = std::make_shared<GdiBitmap>();
    w.surface->resize(w.rect.right - w.rect.left, w.rect.bottom - w.rect.top, RGB(255, 255, 255));
}

void erase_background(const std::shared_ptr<Window>& w, HDC hdc) {
    RECT r;
    {
        std::lock_guard lock(window_lock());
        r = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    }
    FillRect(hdc, &r, w->cls->background);
}

}  // namespace win32::ui::detail

namespace win32::ui {

using namespace detail;

const char* op_name(Op op) {
    switch (op) {
    case Op::fill_rect: return "FillRect";
    case Op::rectangle: return "Rectangle";
    case Op::bit_blt: return "BitBlt";
    case Op::stretch_blt: return "StretchBlt";
    }
    return "?";
}

std::vector<PaintOp> last_paint(HWND hwnd) {
    auto w = local_window(hwnd);
    if (!w) return {};
    std::lock_guard lock(window_lock());
    return w->last_ops;
}

COLORREF Surface::pixel(LONG x, LONG y) const {
    const BYTE* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return RGB(p[0], p[1], p[2]);
}

std::optional<Surface> surface(HWND hwnd) {
    if (auto w = local_window(hwnd)) {
        std::lock_guard lock(window_lock());
        return copy_surface(*w->surface);
    }
    Desk d = read_desk();
    const DeskWindow* dw = d.find(handle_value(hwnd));
    if (!dw || dw->pid == current_pid()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return std::nullopt;
    }
    auto s = remote_surface(dw->pid, hwnd);
    if (!s) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return s;
}

bool save_png(HWND hwnd, const std::filesystem::path& file) {
    auto s = surface(hwnd);
    return s && write_png(*s, file);
}

}  // namespace win32::ui

using namespace win32;
using namespace win32::ui;
using namespace win32::ui::detail;

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT ps) {
    auto w = local_window(hWnd);
    if (!w || !ps || w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    bool erase;
    RECT client;
    {
        std::lock_guard lock(window_lock());
        w->painting = true;
        w->ops.clear();
        w->invalid = false;
        erase = w->erase;
        w->erase = false;
        client = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    }
    auto dc = std::make_shared<Dc>();
    dc->window = w;
    dc->in_paint = true;
    HDC hdc = new_dc(dc);
    *ps = PAINTSTRUCT{};
    ps->hdc = hdc;
    ps->rcPaint = client;
    ps->fErase = FALSE;
    if (erase) ps->fErase = call_window(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) ? FALSE : TRUE;
    return hdc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* ps) {
    auto w = local_window(hWnd);
    if (!w || !ps) return FALSE;
    {
        std::lock_guard lock(window_lock());
        w->last_ops = std::move(w->ops);
        w->ops.clear();
        w->painting = false;
    }
    DeleteDC(ps->hdc);
    return TRUE;
}

HDC WINAPI GetDC(HWND hWnd) {
    auto w = local_window(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto dc = std::make_shared<Dc>();
    dc->window = w;
    return new_dc(dc);
}

int WINAPI ReleaseDC(HWND, HDC hDC) { return DeleteDC(hDC) ? 1 : 0; }

HDC WINAPI CreateCompatibleDC(HDC) {
    auto dc = std::make_shared<Dc>();
    dc->memory = true;
    return new_dc(dc);
}

BOOL WINAPI DeleteDC(HDC hdc) {
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    auto dc = dc_locked(g, hdc);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dc->memory)
        if (auto b = object_locked(g, dc->bitmap)) --b->bits->selected;
    g.dcs.erase(handle_value(hdc));
    return TRUE;
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC, int cx, int cy) {
    if (cx <= 0 || cy <= 0 || cx > 16384 || cy > 16384) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bits = std::make_shared<GdiBitmap>();
    bits->resize(cx, cy, 0);
    return add_bitmap(std::move(bits));
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    auto dc = dc_locked(g, hdc);
    auto o = object_locked(g, h);
    if (!dc || !o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ old;
    switch (o->kind) {
    case Object::bitmap: {
        if (!dc->memory || (o->bits->selected > 0 && dc->bitmap != h)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        old = dc->bitmap;
        if (auto prev = object_locked(g, old)) --prev->bits->selected;
        ++o->bits->selected;
        dc->bitmap = h;
        return old;
    }
    case Object::pen: old = dc->pen; dc->pen = h; return old;
    case Object::brush: old = dc->brush; dc->brush = h; return old;
    }
    return nullptr;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    auto o = object_locked(g, ho);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (o->stock) return TRUE;
    if (o->kind == Object::bitmap && o->bits->selected > 0) return FALSE;
    for (const auto& [h, dc] : g.dcs)
        if (dc->pen == ho || dc->brush == ho) return FALSE;
    g.objects.erase(handle_value(ho));
    return TRUE;
}

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv) {
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    auto o = object_locked(g, h);
    if (!o || o->kind != Object::bitmap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!pv) return sizeof(BITMAP);
    if (c < static_cast<int>(sizeof(BITMAP))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const LONG w = o->bits->width, hgt = o->bits->height;
    *static_cast<BITMAP*>(pv) = BITMAP{0, w, hgt, ((w * 24 + 31) / 32) * 4, 1, 24, nullptr};
    return sizeof(BITMAP);
}

HGDIOBJ WINAPI GetStockObject(int i) {
    if (i < 0 || i > NULL_PEN) return nullptr;
    return gdi().stock[i];
}

HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color) {
    if (iStyle != PS_SOLID && iStyle != PS_NULL && iStyle != PS_INSIDEFRAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto o = std::make_shared<Object>(Object::pen);
    o->style = iStyle;
    o->width = std::clamp(cWidth, 0, 1024);
    o->color = color & 0xFFFFFF;
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    return reinterpret_cast<HPEN>(add_locked(g, o));
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    auto o = std::make_shared<Object>(Object::brush);
    o->color = color & 0xFFFFFF;
    auto& g = gdi();
    std::lock_guard lock(g.lock);
    return reinterpret_cast<HBRUSH>(add_locked(g, o));
}

BOOL WINAPI StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc,
                       int wSrc, int hSrc, DWORD rop) {
    auto dst = target_of(hdcDest);
    auto src = target_of(hdcSrc);
    if (!dst || !src || rop != SRCCOPY || wDest <= 0 || hDest <= 0 || wSrc <= 0 || hSrc <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool same = wDest == wSrc && hDest == hSrc;
    PaintOp op{same ? Op::bit_blt : Op::stretch_blt, src->resource, {xSrc, ySrc, xSrc + wSrc, ySrc + hSrc},
               {xDest, yDest, xDest + wDest, yDest + hDest}};
    // The source pixels are copied first, so that a blit from a surface onto itself is sound.
    Surface from;
    {
        std::lock_guard lock(window_lock());
        from = copy_surface(src->window ? *src->window->surface : *src->bits);
    }
    draw_on(*dst, op, [&](GdiBitmap& to) {
        const RECT r = clip({xDest, yDest, xDest + wDest, yDest + hDest}, to);
        for (LONG y = r.top; y < r.bottom; ++y) {
            const long long sy = ySrc + (static_cast<long long>(y - yDest) * hSrc) / hDest;
            if (sy < 0 || sy >= from.height) continue;
            for (LONG x = r.left; x < r.right; ++x) {
                const long long sx = xSrc + (static_cast<long long>(x - xDest) * wSrc) / wDest;
                if (sx < 0 || sx >= from.width) continue;
                const BYTE* s = from.rgb.data() + (static_cast<std::size_t>(sy) * from.width + sx) * 3;
                BYTE* d = to.rgb.data() + (static_cast<std::size_t>(y) * to.width + x) * 3;
                std::memcpy(d, s, 3);
            }
        }
    });
    return TRUE;
}

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
    return StretchBlt(hdc, x, y, cx, cy, hdcSrc, x1, y1, cx, cy, rop);
}

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    auto t = target_of(hdc);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (right < left) std::swap(left, right);
    if (bottom < top) std::swap(top, bottom);
    PaintOp op{Op::rectangle, 0, {}, {left, top, right, bottom}};
    if (t->pen) {
        op.pen_style = t->pen->style;
        op.pen_width = t->pen->width;
        op.pen_color = t->pen->color;
    }
    op.brush_hollow = !t->brush || t->brush->hollow;
    op.brush_color = t->brush && !t->brush->hollow ? t->brush->color : 0;
    draw_on(*t, op, [&](GdiBitmap& to) {
        if (!op.brush_hollow) to.fill({left, top, right, bottom}, op.brush_color);
        if (!t->pen || t->pen->style == PS_NULL) return;
        const LONG w = std::max(1, t->pen->width);
        RECT outer{left, top, right, bottom};
        if (t->pen->style == PS_SOLID && w > 1) {  // centred on the outline
            const LONG grow = (w - 1) / 2;
            outer = {left - grow, top - grow, right + grow, bottom + grow};
        }
        const COLORREF c = t->pen->color;
        to.fill({outer.left, outer.top, outer.right, std::min(outer.top + w, outer.bottom)}, c);
        to.fill({outer.left, std::max(outer.bottom - w, outer.top), outer.right, outer.bottom}, c);
        to.fill({outer.left, outer.top, std::min(outer.left + w, outer.right), outer.bottom}, c);
        to.fill({std::max(outer.right - w, outer.left), outer.top, outer.right, outer.bottom}, c);
    });
    return TRUE;
}

int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    auto t = target_of(hDC);
    if (!t || !lprc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto colour = brush_colour(hbr);
    PaintOp op{Op::fill_rect, 0, {}, *lprc};
    op.brush_hollow = !colour;
    op.brush_color = colour.value_or(0);
    draw_on(*t, op, [&](GdiBitmap& to) {
        if (colour) to.fill(*lprc, *colour);
    });
    return 1;
}

HBITMAP WINAPI LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName) {
    HRSRC info = FindResourceW(static_cast<HMODULE>(hInstance), lpBitmapName, RT_BITMAP);
    if (!info) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    HGLOBAL data = LoadResource(static_cast<HMODULE>(hInstance), info);
    const DWORD size = SizeofResource(static_cast<HMODULE>(hInstance), info);
    const WORD id = IS_INTRESOURCE(lpBitmapName) ? static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpBitmapName)) : 0;
    auto bits = bitmap_from_resource(static_cast<const BYTE*>(LockResource(data)), size, id);
    if (!bits) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return add_bitmap(std::move(bits));
}

HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT) {
    if (type != IMAGE_BITMAP) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HBITMAP loaded = LoadBitmapW(hInst, name);
    if (!loaded || (cx == 0 && cy == 0)) return loaded;
    std::shared_ptr<GdiBitmap> source;
    {
        auto& g = gdi();
        std::lock_guard lock(g.lock);
        source = object_locked(g, loaded)->bits;
    }
    const LONG w = cx ? cx : source->width, h = cy ? cy : source->height;
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
        DeleteObject(loaded);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bits = std::make_shared<GdiBitmap>();
    bits->resize(w, h, 0);
    bits->resource = source->resource;
    for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x) {
            const LONG sx = static_cast<LONG>(static_cast<long long>(x) * source->width / w);
            const LONG sy = static_cast<LONG>(static_cast<long long>(y) * source->height / h);
            std::memcpy(bits->rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3,
                        source->rgb.data() + (static_cast<std::size_t>(sy) * source->width + sx) * 3, 3);
        }
    DeleteObject(loaded);
    return add_bitmap(std::move(bits));
}
