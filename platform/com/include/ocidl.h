// Connectable objects as system code includes them: connection points and their containers.
#pragma once

#include "com/oaidl.h"
#include "com/ocidl.h"
