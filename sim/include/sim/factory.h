// The factory notebook: the codec notebook (sim/audio.h) with the control driver's own effect
// values as a factory-installed notebook has them, stored where the audio driver's package keeps
// its values (the endpoints' \Default effect store in the Windows 11 layout, FxProperties itself
// in the Windows 10 layout), so that the driver comes up with real settings.
//
// The machine: driver generation 8 with the volume-uniform feature and without the network
// remote control (speaker function 0xA), microphone generation 2 with automatic muting,
// beamforming, the noise-suppression level and AI speech enhancement (microphone function 0xF;
// the other microphones below);
// the media player and the meeting mode not launched, meeting auto-exit off; headphone output,
// headphone type 0; sound-preset slot 0 named "Default" and current, slots 1 to 100 free.
#pragma once

#include <mmdeviceapi.h>
#include <windows.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sim {

struct FactoryValue {
    EDataFlow flow;  // eRender: the codec's render endpoints; eCapture: the built-in microphones
    PROPERTYKEY key;
    // A word (VT_UI4), a block (VT_BLOB) or a text (VT_LPWSTR).
    std::variant<DWORD, std::vector<BYTE>, std::u16string> value;
};

// Every seeded value, in one table.
std::span<const FactoryValue> factory_effect_values();

// The seeded value of a key on one side, or null.
const FactoryValue* find_factory_value(EDataFlow flow, const PROPERTYKEY& key);

// The microphone of the factory notebook: its generation and function bits (the table above holds
// the keyboard-cancel machine's).
enum class MicMachine {
    kc,  // generation 2, function 0xF: keyboard-noise cancel
    bf,  // generation 3, function 0x7: beamforming keyboard-noise cancel (no AI enhancement)
    ai,  // generation 5, function 0xF: AI speech enhancement
};
struct MicCapabilities {
    DWORD generation;
    DWORD function;
};
MicCapabilities mic_capabilities(MicMachine machine);

// The codec notebook, then the seeded values on each of its endpoints the driver acts on.
// remote: the speaker function without MSY_FUNCTION_NO_REMOTE, so that the driver's bring-up
// registers the network remote-control device.
HRESULT create_factory_notebook(bool windows11, MicMachine mic = MicMachine::kc, bool remote = false);

// The capability words of the notebook: PKEY_MSY_Generation and PKEY_MSY_Function of the
// speaker's (render) and the microphones' (capture) effect stores, where the factory notebook
// keeps them; only the words given are written. The driver reads them when it starts.
struct CapabilityWords {
    std::optional<DWORD> generation, function, mic_generation, mic_function;
};
HRESULT set_capability_words(const CapabilityWords& words);

}  // namespace sim
