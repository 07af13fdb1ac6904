// COM strings for the service setters.
#include "remote.h"

#include "win32/fault.h"

// Copies the text by length into a BSTR and wraps it; a failed allocation or fault check gives
// nullopt.
std::optional<ComString> ComString::make(std::u16string_view text) {
    if (win32::fault::check("SysAllocString")) return std::nullopt;
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy) return std::nullopt;
    return ComString(copy);
}
