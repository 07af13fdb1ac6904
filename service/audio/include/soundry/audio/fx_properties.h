// The engine service's reads of effect properties from the capture endpoint's effect store.
// Both readers return 0 when the value was copied, a negative HRESULT when a COM call failed, or
// a positive Win32 code: 160 (no capacity given), 1168 (no endpoint, no matching one, or an
// empty value), 13 (a type other than a block, a 32-bit word or a string) and 234 (the value is
// longer than the capacity: a block's first capacity bytes were copied, nothing else is).
// *lpcbData is the capacity (bytes, or 16-bit characters for a string) and is never changed.
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

// The first built-in or codec microphone (by friendly name) that holds the key answers.
LONG GetFxCapturePropertiesValue(const PROPERTYKEY* pKey, void* lpData, const DWORD* lpcbData);
// One key of one endpoint: its per-user effect store when it opens, else the policy-config
// object (always for the endpoint's GUID).
LONG GetFxPropertiesValueEx2(IMMDevice* pDevice, LPCWSTR pwstrId, const PROPERTYKEY* pKey, void* lpData,
                             const DWORD* lpcbData);

// The friendly-name rules of the capture endpoint choice.
bool IsBuiltInMicrophoneName(LPCWSTR name);
bool IsEligibleMicrophoneName(LPCWSTR name);
