// EndpointPick's entry: COM and OLE around the save and restore.
#include <objbase.h>

#include "endpointpick.h"

int main() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HRESULT ole = OleInitialize(nullptr);
    const int code = endpointpick::RunEndpointPick();
    if (SUCCEEDED(ole)) OleUninitialize();
    if (SUCCEEDED(com)) CoUninitialize();
    return code;
}
