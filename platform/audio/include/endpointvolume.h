// Core Audio as system code includes it.
#pragma once

#include "audio/volume.h"
