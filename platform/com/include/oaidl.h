// Automation interfaces as system code includes them: VARIANT, IDispatch, ITypeLib, ITypeInfo.
#pragma once

#include "com/oaidl.h"
