#include "soundry/ai/builtin_models.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "e2easr_model/model_maker.h"
#include "soundry/ai/speech_models.h"

namespace soundry::ai {

namespace {

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// The front end's input queue hands out whole 10 ms blocks of 16 kHz samples: every model reads
// frames whose window is a whole number of blocks (the enhancement models one block, so that a
// model step of five frames is 50 ms of samples in and out; the speaker encoders two).
std::vector<std::string> BuiltInModelArguments(int column) {
    switch (column) {
        case 0:
            return {"se-gain", "--gains", "1,0.5", "--set", "frame-length=10"};
        case 1:
            return {"se-target", "--gains", "1,0.5", "--dim", "256", "--set", "frame-length=10"};
        case 2:
            return {"spk-fc", "--seed", "1", "--set", "frame-length=20"};
        default:
            throw std::invalid_argument("no built-in model column " + std::to_string(column));
    }
}

std::string MakeModelContainer(const std::vector<std::string>& arguments) {
    std::vector<std::string> with_out = arguments;
    with_out.emplace_back("model.bin");
    std::string unused;
    const ModelRequest request = parseModelArguments(with_out, unused);
    startSpeechModels();
    return makeModel(request);
}

void WriteModelFile(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
    write_bytes(file, MakeModelContainer(arguments));
}

std::vector<std::filesystem::path> WriteBuiltInModels(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::vector<std::filesystem::path> written;
    for (int column = 0; column < 3; ++column) {
        const std::string bytes = MakeModelContainer(BuiltInModelArguments(column));
        for (const auto& row : kBuiltInModelNames) {
            written.push_back(folder / row[column]);
            write_bytes(written.back(), bytes);
        }
    }
    return written;
}

}  // namespace soundry::ai
