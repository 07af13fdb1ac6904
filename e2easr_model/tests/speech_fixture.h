// Models written as XML over the test layers, sources of chosen samples, and the readers of
// model results, for the tests of the three model kinds.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2easr_model/input.h"
#include "e2easr_model/result.h"
#include "model_fixture.h"

namespace speech_fixture {

struct LayerSpec {
    std::string type;
    std::string attributes;  // name="value" ...
};

// A container of the kind's XML form: a chain of layers from the input to the output, an
// optional flow as preprocessing stage, and options.
inline std::string modelXml(const std::string& magic, const std::string& root, long ninput,
                            long noutput, const std::vector<LayerSpec>& layers,
                            const std::vector<std::pair<std::string, std::string>>& options = {},
                            const std::string& flow = "") {
    std::string xml = magic + "<?xml version=\"1.0\"?>\n<" + root + " version=\"20231004\">\n";
    if (!flow.empty()) xml += "<preproc>" + flow + "</preproc>\n";
    xml += "<encoder><NN magic=\"VimNNpar\" ninput=\"" + std::to_string(ninput) +
           "\" noutput=\"" + std::to_string(noutput) + "\"><layers>";
    for (std::size_t k = 0; k < layers.size(); ++k)
        xml += "<layer type=\"" + layers[k].type + "\" id=\"" +
               (layers[k].type == "TestProd" ? std::string("prod1") : "l" + std::to_string(k)) +
               "\" " + layers[k].attributes + "/>";
    xml += "</layers><links>";
    std::string from = "_input";
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const std::string id =
            layers[k].type == "TestProd" ? std::string("prod1") : "l" + std::to_string(k);
        xml += "<link from_id=\"" + from + "\" to_id=\"" + id + "\"/>";
        from = id;
    }
    xml += "<link from_id=\"" + from + "\" to_id=\"_output\"/></links></NN></encoder>\n";
    for (const auto& [name, value] : options)
        xml += "<option name=\"" + name + "\" value=\"" + value + "\"/>\n";
    return xml + "</" + root + ">\n";
}

inline std::string seXml(long ninput, long noutput, const std::vector<LayerSpec>& layers,
                         const std::vector<std::pair<std::string, std::string>>& options = {},
                         const std::string& flow = "") {
    return modelXml("senx", "SE", ninput, noutput, layers, options, flow);
}
inline std::string spkXml(long ninput, long noutput, const std::vector<LayerSpec>& layers,
                          const std::vector<std::pair<std::string, std::string>>& options = {},
                          const std::string& flow = "") {
    return modelXml("spkx", "SPK-ENC", ninput, noutput, layers, options, flow);
}
inline std::string vadXml(long ninput, long noutput, const std::vector<LayerSpec>& layers,
                          const std::vector<std::pair<std::string, std::string>>& options = {}) {
    return modelXml("vadx", "VAD", ninput, noutput, layers, options);
}

// A waveform enhancement network: one output row per gain.
inline std::string gainXml(const std::string& gains,
                           const std::vector<std::pair<std::string, std::string>>& options = {}) {
    long rows = 1;
    for (const char c : gains) rows += c == ',';
    return seXml(0, rows, {{"TestWaveChannels", "gains=\"" + gains + "\""}}, options);
}

template <class Model>
void loadXml(Model& model, const std::string& xml) {
    model_fixture::startLibrary();
    model.load(xml.data(), static_cast<std::uint32_t>(xml.size()), false);
}

inline std::shared_ptr<BufferMemory> source(std::vector<short> samples) {
    auto buffer = std::make_shared<BufferMemory>();
    buffer->samples = std::move(samples);
    return buffer;
}

// Samples of `frames` frame steps at the default geometry (a 400-sample window, 160 a step).
inline std::size_t framesSamples(std::size_t frames) { return frames == 0 ? 0 : 400 + (frames - 1) * 160; }

// A tone of the amplitude (0: silence) over `count` samples.
inline std::vector<short> tone(std::size_t count, double amplitude, std::size_t phase = 0) {
    std::vector<short> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<short>(
            std::lround(amplitude * std::sin(2.0 * M_PI * 500.0 * static_cast<double>(i + phase) / 16000.0)));
    return samples;
}

inline std::vector<float> values(const DRMatrix<float>& m) {
    return std::vector<float>(m.data(), m.data() + m.size());
}
inline std::vector<float> values(const E2EResult& result, const char* name) {
    return values(result.get<DRMatrix<float>>(name));
}

}  // namespace speech_fixture
