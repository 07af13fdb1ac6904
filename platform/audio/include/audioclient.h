// Audio clients as system code includes them.
#pragma once

#include "audio/audioclient.h"
