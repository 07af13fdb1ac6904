/*
 * Translates the speech enhancer's result codes into their constant names and turns a named code
 * from Execute into a report followed by an exception. The name lookup decides: a code outside its
 * list gives null, and ReportExecuteFailure then returns without doing anything.
 */
#include "soundry/ai/ai_result.h"

#include <stdexcept>
#include <string>

namespace soundry::ai {

const char* AiResultName(int code) {
    switch (code) {
// The # operator keeps the constant's spelling, so the text is a literal that stays valid for the
// whole run.
#define NAME(c) \
    case c:     \
        return #c;
        NAME(ERROR_AI_SPEECH_ENHANCE_MEMORY_EMPTY)
        NAME(ERROR_AI_SPEECH_ENHANCE_PARAM_VERSION)
        NAME(ERROR_AI_SPEECH_ENHANCE_SAMPLING_RATE)
        NAME(ERROR_AI_SPEECH_ENHANCE_CHANNEL_NUM)
        NAME(ERROR_AI_SPEECH_ENHANCE_NO_INIT)
        NAME(ERROR_AI_SPEECH_ENHANCE_INVARID_ARG)
        NAME(ERROR_AI_SPEECH_ENHANCE_DATA_LENGTH)
        NAME(ERROR_AI_SPEECH_ENHANCE_INVARID_MODEL)
        NAME(ERROR_AI_SPEECH_ENHANCE_FILE_OPEN)
        NAME(ERROR_AI_SPEECH_ENHANCE_WAV_FORMAT)
        NAME(ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL)
        NAME(ERROR_AI_SPEECH_ENHANCE_FILE_WRITE)
        NAME(ERROR_AI_SPEECH_ENHANCE_ALREADY_OPEND)
        NAME(ERROR_AI_SPEECH_ENHANCE_ALREADY_CLOSED)
        NAME(ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_RUNNING)
        NAME(ERROR_AI_SPEECH_ENHANCE_MAKEMODEL_NOT_PAUSE)
        NAME(ERROR_AI_SPEECH_ENHANCE_LOW_SNR)
        NAME(ERROR_AI_SPEECH_ENHANCE_TIMEOUT)
        NAME(ERROR_AI_SPEECH_ENHANCE_RUNNING)
        NAME(ERROR_AI_SPEECH_ENHANCE_STOPPED)
        NAME(WARNING_AI_SPEECH_ENHANCE_BUFF_OVERFLOW)
        NAME(WARNING_AI_SPEECH_ENHANCE_BUFF_UNDERRUN)
        NAME(WARNING_AI_SPEECH_ENHANCE_MAKEMODEL_QUIT)
        NAME(WARNING_AI_SPEECH_ENHANCE_BUSY)
#undef NAME
        default:
            return nullptr;
    }
}

void ReportExecuteFailure(int code, const std::function<void(std::uint32_t, const char*)>& report) {
    const char* name = AiResultName(code);
    // Warnings are in the list as well, so they are reported and thrown just like errors.
    if (!name) return;
    const std::string text = std::string("[m_AISpeechEnhance.Execute] ") + name;
    // The text lives only until the throw, so a receiver that needs it later must copy it. Without
    // a receiver the exception is still thrown.
    if (report) report(24001, text.c_str());
    throw std::runtime_error("CAISpeechEnhance::Execute");
}

}  // namespace soundry::ai
