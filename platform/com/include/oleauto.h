// OLE Automation as system code includes it: VARIANT calls and coercion, type libraries.
#pragma once

#include "com/oleauto.h"
