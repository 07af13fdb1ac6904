// speech_model_make KIND [--form bin|xml] [--set KEY=VALUE]... [kind options] OUT
// Writes a deterministic model over the test layers.
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/testlayers/speech_test_layers.h"
#include "e2easr_model/model_maker.h"
#include "vimora/testlayers/test_layers.h"

// Arguments are parsed before the library starts, so a bad command line fails early. Every
// standard exception ends in a message and exit code 1.
int main(int argc, char** argv) {
    try {
        std::string out;
        const ModelRequest request =
            parseModelArguments(std::vector<std::string>(argv + 1, argv + argc), out);
        initializeModelLibrary();
        vimora::test_layers::regist_builders();
        speech_test_layers::registTestLayers();
        const std::string bytes = makeModel(request);
        // Opened after the model is complete, so a refused request leaves an existing file as it
        // was.
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so the check below also notices errors that appear with the
        // last bytes.
        file.close();
        if (!file) throw std::runtime_error("cannot write " + out);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
