// The remote-control device's registration documents: the description installed beside the
// driver, with the computer's name in its placeholder, and the device's UDN.
#pragma once

#include <windows.h>

#include "com/com.h"

// The description document at `path` (read in the ANSI code page), its first "%s" replaced by
// the computer's physical NetBIOS name; nothing else in the text is interpreted. 1 with the
// document in *out, 0 for a missing, empty, unreadable or oversized file.
DWORD LoadDescriptionXml(const WCHAR* path, BSTR* out);

// "uuid:" and the registrar's device identifier without its enclosing delimiters ("{...}").
// E_INVALIDARG for an identifier shorter than two characters, E_OUTOFMEMORY.
HRESULT MakeUdnFromDeviceId(const WCHAR* device_id, BSTR* out);
