// What the type library calls share inside the platform.
#pragma once

#include "com/typelib.h"

namespace soundry::com::typelib {

// IDispatch::Invoke on a member of `type` through the interface pointer `self`.
HRESULT invoke(const Type& type, void* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
               UINT* arg_err);

}  // namespace soundry::com::typelib
