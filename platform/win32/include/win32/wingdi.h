// GDI: device contexts, bitmaps, pens and brushes on each window's 24-bit surface.
//
// Every window has a surface of its size. A paint (BeginPaint .. EndPaint) draws into it, and
// every drawing call both rasterises (clipped to its target) and is recorded, so that a test
// can read the operations of a window's last paint (win32/ui.h). Memory device contexts
// (CreateCompatibleDC) draw into the bitmap selected into them. Colours are COLORREF
// (0x00BBGGRR); only SRCCOPY raster operations are drawn.
#pragma once

#include "win32/types.h"
#include "win32/winuser.h"

struct HDC__;
using HDC = HDC__*;
using HGDIOBJ = void*;  // any GDI object's handle
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HPEN__;
using HPEN = HPEN__*;

#define RGB(r, g, b) \
    (static_cast<COLORREF>((static_cast<BYTE>(r)) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>(c))
#define GetGValue(c) (static_cast<BYTE>((c) >> 8))
#define GetBValue(c) (static_cast<BYTE>((c) >> 16))

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

// Raster operations
#define SRCCOPY 0x00CC0020u

// Stock objects
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8

// Pen styles
#define PS_SOLID 0
#define PS_NULL 5
#define PS_INSIDEFRAME 6

// GetObject types
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_BITMAP 7

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
// A device context on the window's surface outside a paint; give it back with ReleaseDC.
HDC WINAPI GetDC(HWND hWnd);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
// A memory device context with a 1×1 bitmap selected.
HDC WINAPI CreateCompatibleDC(HDC hdc);
BOOL WINAPI DeleteDC(HDC hdc);
HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// Returns the object of the same kind that was selected before (null on failure).
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h);
// Stock objects are never deleted (TRUE, nothing happens); an object selected into a device
// context is not deleted (FALSE).
BOOL WINAPI DeleteObject(HGDIOBJ ho);
// BITMAP for a bitmap (24 bits a pixel, bmBits null).
int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv);
HGDIOBJ WINAPI GetStockObject(int i);
HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color);
HBRUSH WINAPI CreateSolidBrush(COLORREF color);
BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
BOOL WINAPI StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc,
                       int wSrc, int hSrc, DWORD rop);
// Outlined with the selected pen (PS_INSIDEFRAME: wholly inside the rectangle), filled with the
// selected brush; right and bottom edges excluded as on Windows.
BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom);
int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);

// ---- Bitmaps from resources ------------------------------------------------------------------
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2
#define LR_DEFAULTCOLOR 0x00000000
#define LR_CREATEDIBSECTION 0x00002000
#define LR_DEFAULTSIZE 0x00000040
#define LR_SHARED 0x00008000

// The RT_BITMAP resource of the module (null: the program): null with
// ERROR_RESOURCE_NAME_NOT_FOUND when it has none by that name.
HBITMAP WINAPI LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);
// IMAGE_BITMAP only; cx/cy 0 keep the resource's size, others stretch it.
HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);

#define LoadBitmap LoadBitmapW
#define LoadImage LoadImageW
#define GetObject GetObjectW
