// The whole control protocol.
#pragma once

#include "common/capabilities.h"
#include "common/device_interface.h"
#include "common/effect_keys.h"
#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
