// The audio path's diagnostic texts. Every text of the streams, the physical endpoints and the
// audio control goes here; the sink does nothing unless one is set (a test may collect the
// lines) or SOUNDRY_SERVICE_TRACE is set (standard error, in the service's trace form).
#pragma once

#include <functional>
#include <string_view>

void AudioTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The sink receives each formatted text; an empty function drops them again.
void SetAudioTraceSink(std::function<void(std::string_view text)> sink);
