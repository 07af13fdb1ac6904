// The module's type library SyRemoteLib 1.0, as a table (its TYPELIB resource 1, and the input of
// the description documents' generator).
#pragma once

#include "com/typelib.h"

const soundry::com::typelib::Library& sy_remote_library();
