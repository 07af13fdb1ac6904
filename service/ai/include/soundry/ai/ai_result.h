// Result codes of the AI front end: 0 success, errors below 100, warnings above 100 (after
// which the call's work was still done). 1 to 7 are also the noise-cancel engines' codes.
#pragma once

#include <cstdint>
#include <functional>

namespace soundry::ai {

enum AiResult : std::int16_t {
    AI_SPEECH_ENHANCE_SUCCESS = 0,
    ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY = 1,
    ERROR_AI_SPEECH_ENHANCE_PARAM_VERSION = 2,
    ERROR_AI_SPEECH_ENHANCE_SAMPLING_RATE = 3,
    ERROR_AI_SPEECH_ENHANCE_CHANNEL_NUM = 4,
    ERROR_AI_SPEECH_ENHANCE_NO_INIT = 5,
    ERROR_AI_SPEECH_ENHANCE_INVARID_ARG = 6,
    ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH = 7,
    ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL = 8,
    ERROR_AI_SPEECH_ENHANCE_FILE_OPEN = 9,
    ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT = 10,
    ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL = 11,
    ERROR_AI_SPEECH_ENHANCE_FILE_WRITE = 12,
    ERROR_AI_SPEECH_ENHANCE_ALREADY_OPEND = 13,
    ERROR_AI_SPEECH_ENHANCE_ALREADY_CLOSED = 14,
    ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING = 15,
    ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_PAUSE = 16,
    ERROR_AI_SPEECH_ENHANCE_LOW_SNR = 17,
    ERROR_AI_SPEECH_ENHANCE_TIMEOUT = 18,
    ERROR_AI_SPEECH_ENHANCE_RUNNING = 19,
    ERROR_AI_SPEECH_ENHANCE_STOPPED = 20,
    WARNING_AI_SPEECH_ENHANCE_BUFF_OVERFLOW = 101,
    WARNING_AI_SPEECH_ENHANCE_BUFF_UNDERRUN = 102,
    WARNING_AI_SPEECH_ENHANCE_MAKEMODEL_QUIT = 103,
    WARNING_AI_SPEECH_ENHANCE_BUSY = 105,
};

// The code's name ("ERROR_AI_SPEECH_ENHANCE_NO_INIT", ...); nullptr for 0 and unknown codes.
const char* AiResultName(int code);

// Maps a failed Execute result to an event-log entry: calls `report` with event 24001 and
// "[m_AISpeechEnhance.Execute] " and the code's name, then throws std::runtime_error naming
// "CAISpeechEnhance::Execute". Codes without a name return without doing anything.
void ReportExecuteFailure(
    int code, const std::function<void(std::uint32_t event_id, const char* text)>& report);

}  // namespace soundry::ai
