/*
 * Builds small speech models from a request, first as XML text and, if wanted, in binary form. The
 * command line becomes a `ModelRequest`; `makeModelXml` picks a network for its kind, formats the
 * layers and links as text, and wraps them with the magic, the version and the options.
 * `makeModel` returns that text or passes it through a `ContainerModelImpl`, which loads the XML
 * and saves the binary form. The seeded kinds draw their weights one after another from a single
 * generator, so the order of the draws is part of the result.
 */
#include "e2easr_model/model_maker.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "e2easr_model/conversions.h"
#include "e2easr_model/encoder_model.h"
#include "model_kinds.h"

namespace {

// Returned by `chunkFrames` when the request sets no chunk-size.
constexpr int kDefaultChunkFrames = 80;
// The seeded real-layer kinds: 23 mel bins in, a hidden size of 256 (the embedding size).
constexpr long kMelBins = 23;
constexpr long kHidden = 256;

// One pass over the input, so an ampersand that a replacement brings in is not escaped again. Both
// kinds of quotes are replaced because the result lands inside a quoted attribute value.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Nine significant digits are enough to read any finite float back to the same value. The longest
// such text, with sign and exponent, fits well within the 32 bytes.
std::string floatText(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// Joins with commas and no spaces: 0.5 and 1 give 0.5,1. An empty vector gives an empty text.
std::string floatsText(const std::vector<float>& values) {
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k) text += (k > 0 ? "," : "") + floatText(values[k]);
    return text;
}

// A count of 3 gives 1,1,1. The callers pass a `dim` that `makeModelXml` has already checked to be
// at least 1.
std::string ones(int count) {
    std::string text;
    for (int k = 0; k < count; ++k) text += k > 0 ? ",1" : "1";
    return text;
}

// One layer element of a network. `chainNetwork` writes type, id and attributes as they are, so
// they must already be valid XML text, and ids must differ within a network because the links
// refer to them.
struct Layer {
    std::string type;
    std::string id;
    std::string attributes;  // already formatted: name="value" ...
    // The default lets layers without child elements be written with three values; an empty body
    // yields a self-closing element.
    std::string body = {};   // child elements, when the layer has any
};

// Weights from the seed: the generator's outputs mapped to [-scale, scale) by their top 24 bits,
// so that a seed gives the same values with every standard library.
class SeededWeights {
public:
    explicit SeededWeights(unsigned seed) : generator_(seed) {}
    float next(float scale) {
        // Dropping the low 8 of the 32 bits leaves 24, which a float holds exactly. A `top` of 0
        // maps to -scale, 8388608 to 0, and 16777215 to just below scale. The standard fixes the
        // output of `mt19937` but not that of its distributions, hence the mapping by hand.
        const auto top = static_cast<std::uint32_t>(generator_() >> 8);
        return (static_cast<float>(top) / 16777216.0f * 2.0f - 1.0f) * scale;
    }

private:
    std::mt19937 generator_;
};

// A matrix element: rows separated by ";", values by spaces.
std::string matrixText(long rows, long cols, const std::function<float(long, long)>& value) {
    std::string text;
    // An estimate of 14 characters a value, the separator included; it saves reallocations and
    // does not limit the text.
    text.reserve(static_cast<std::size_t>(rows * cols * 14));
    for (long r = 0; r < rows; ++r) {
        if (r > 0) text += ';';
        // `value` is called row by row, left to right. Callbacks that draw from the generator
        // depend on this order: changing it would move the weights to other places. A 2x2 matrix
        // comes out as " 1 2; 3 4", with a space before each value.
        for (long c = 0; c < cols; ++c) {
            text += ' ';
            text += floatText(value(r, c));
        }
    }
    return text;
}

// Written as a matrix of one column, so the values are separated by semicolons: three ones give "
// 1; 1; 1".
std::string vectorText(long size, const std::function<float(long)>& value) {
    return matrixText(size, 1, [&](long r, long) { return value(r); });
}

// The weight has one row per output and one column per input, the bias one value per output.
// Dividing by the root of the input count keeps the spread of the sums about the same for any
// width: 256 inputs give a scale of 0.0625.
Layer fullyConnected(const std::string& id, long inputs, long outputs, SeededWeights& weights) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(inputs));
    std::string body = "<weight>" + matrixText(outputs, inputs, [&](long, long) { return weights.next(scale); }) +
                       "</weight><bias>" + vectorText(outputs, [&](long) { return weights.next(scale); }) +
                       "</bias>";
    return {"FullyConnected", id, "", std::move(body)};
}

// Input and hidden state have the same size, so both weight matrices are 4 * size by size: 1024 by
// 256 for a size of 256.
Layer lstm(const std::string& id, long size, SeededWeights& weights) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(size));
    const auto random = [&](long, long) { return weights.next(scale); };
    std::string body = "<upward_weight>" + matrixText(4 * size, size, random) + "</upward_weight>";
    // Separate statements fix the order of the draws: upward weight, upward bias, then lateral
    // weight. Merging or swapping them could change the model a seed gives.
    body += "<upward_bias>" + vectorText(4 * size, [&](long) { return weights.next(scale); }) +
            "</upward_bias>";
    body += "<lateral_weight>" + matrixText(4 * size, size, random) + "</lateral_weight>";
    return {"LSTM", id, "", std::move(body)};
}

// Uses the id "prod1" like the `TestProd` layers of se-prod and se-target, so the kinds with such
// a layer name it alike. It draws nothing from the generator, and the ones are the same for every
// seed.
Layer prodOnes(long size) {
    return {"Prod", "prod1", "", "<bias>" + vectorText(size, [](long) { return 1.0f; }) + "</bias>"};
}

// An "NN" element of layers in a chain from the input to the output.
std::string chainNetwork(long ninput, long noutput, const std::vector<Layer>& layers) {
    std::ostringstream nn;
    nn << "    <NN magic=\"VimNNpar\" ninput=\"" << ninput << "\" noutput=\"" << noutput << "\">\n";
    nn << "      <layers>\n";
    for (const auto& layer : layers) {
        nn << "        <layer type=\"" << layer.type << "\" id=\"" << layer.id << "\" "
           << layer.attributes;
        if (layer.body.empty())
            nn << "/>\n";
        else
            nn << ">" << layer.body << "</layer>\n";
    }
    nn << "      </layers>\n      <links>\n";
    // Each layer is linked from the one before it, so n layers give n + 1 links: for a and b,
    // _input to a, a to b, and b to _output.
    std::string from = "_input";
    for (const auto& layer : layers) {
        nn << "        <link from_id=\"" << from << "\" to_id=\"" << layer.id << "\"/>\n";
        from = layer.id;
    }
    nn << "        <link from_id=\"" << from << "\" to_id=\"_output\"/>\n";
    nn << "      </links>\n    </NN>\n";
    return nn.str();
}

// Looks up the caller's own chunk-size and refuses values outside the range. `makeModelXml` calls
// it for this check and does not use the number.
int chunkFrames(const ModelRequest& request) {
    const auto found = request.options.find("chunk-size");
    if (found == request.options.end()) return kDefaultChunkFrames;
    const int frames = textToInt(found->second);
    if (frames < 1 || frames > (1 << 20))
        throw std::invalid_argument("chunk-size must lie between 1 and 1048576");
    return frames;
}

// `least` is 1, or 3 for a switching model. As the upper limit is three in both cases, a switching
// model needs exactly three gains.
void requireGains(const ModelRequest& request, std::size_t least) {
    if (request.gains.size() < least || request.gains.size() > 3)
        throw std::invalid_argument(least == 3 ? "a switching model takes three gains"
                                               : "--gains takes one to three values");
}

}  // namespace

std::string makeModelXml(const ModelRequest& request) {
    // Enhancement is the starting value, so the branches below set `kind` only for speaker
    // encoders and voice detectors.
    ModelKind kind = kSpeechEnhancementKind;
    std::map<std::string, std::string> options;
    std::string network;
    // Checked for all kinds, also for those that ignore `dim`; the network texts below are built
    // from it without further checks.
    if (request.dim < 1 || request.dim > (1 << 24))
        throw std::invalid_argument("--dim must lie between 1 and 16777216");
    // Waveform networks take blocks of any length: the first chunk of a run holds a window more
    // than a frame shift, the last one what the input had left.
    chunkFrames(request);
    const long waveform = 0;
    // Formatted ahead of the branches but used just by the two kinds with a `TestWaveChannels`
    // layer, each of which checks the number of gains first.
    const std::string gains = "gains=\"" + floatsText(request.gains) + "\"";
    if (request.kind == "se-gain") {
        requireGains(request, request.switching ? 3 : 1);
        if (request.switching) options["is-switching-se"] = "true";
        // One output per gain: two gains give an noutput of 2.
        network = chainNetwork(waveform, static_cast<long>(request.gains.size()),
                               {{"TestWaveChannels", "waves", gains}});
    } else if (request.kind == "se-prod") {
        options["feature-extractor-type"] = "default";
        network = chainNetwork(request.dim, request.dim,
                               {{"TestProd", "prod1", "values=\"" + ones(request.dim) + "\""}});
    } else if (request.kind == "se-target") {
        requireGains(request, 1);
        network = chainNetwork(waveform, static_cast<long>(request.gains.size()),
                               {{"TestWaveChannels", "waves", gains},
                                {"TestProd", "prod1", "values=\"" + ones(request.dim) + "\""}});
    } else if (request.kind == "spk-mean") {
        kind = kSpeakerEncoderKind;
        network = chainNetwork(request.dim, request.dim, {{"TestScale", "scale", "factor=\"1\""}});
    } else if (request.kind == "vad-energy") {
        kind = kVoiceActivityKind;
        network = chainNetwork(request.dim, 2,
                               {{"TestEnergyLogits", "logits",
                                 "threshold=\"" + floatText(request.threshold) + "\""}});
    } else if (request.kind == "se-lstm") {
        // Feature frames through a speaker-conditioned recurrent network back to features.
        SeededWeights weights(request.seed);
        options["feature-extractor-type"] = "default";
        // Elements of a braced list are evaluated left to right, so fc_in draws first, then the
        // LSTM, then fc_out. Inserting or moving a seeded layer changes the weights of those after
        // it.
        network = chainNetwork(kMelBins, kMelBins,
                               {fullyConnected("fc_in", kMelBins, kHidden, weights), prodOnes(kHidden),
                                lstm("lstm", kHidden, weights),
                                fullyConnected("fc_out", kHidden, kMelBins, weights)});
    } else if (request.kind == "spk-fc") {
        kind = kSpeakerEncoderKind;
        SeededWeights weights(request.seed);
        network = chainNetwork(kMelBins, kHidden, {fullyConnected("fc", kMelBins, kHidden, weights)});
    } else if (request.kind == "vad-fc") {
        // The energy detector of vad-energy as an affine map: silence logit T minus the
        // frame's mean, the voice logit its negative.
        kind = kVoiceActivityKind;
        // Each weight is 1/23 in size, so a row sums to plus or minus the frame's mean. With T = 2
        // and a mean of 5 the logits are -3 for silence and 3 for voice; at a mean of 2 both are
        // 0.
        const float share = 1.0f / static_cast<float>(kMelBins);
        const float t = request.threshold;
        std::string body = "<weight>" +
                           matrixText(2, kMelBins, [&](long r, long) { return r == 0 ? -share : share; }) +
                           "</weight><bias>" + vectorText(2, [&](long r) { return r == 0 ? t : -t; }) +
                           "</bias>";
        network = chainNetwork(kMelBins, 2, {{"FullyConnected", "fc", "", std::move(body)}});
    } else {
        throw std::invalid_argument("unknown model kind: " + request.kind);
    }
    // Applied after the kind's own options, so a value from the request replaces the one set
    // above.
    for (const auto& [name, value] : request.options) options[name] = value;

    std::ostringstream xml;
    // The magic stands directly before the XML declaration, without a separator; `makeModel` reads
    // it back from the first four characters.
    xml << kind.magicXml << "<?xml version=\"1.0\"?>\n";
    xml << "<" << kind.fileType << " version=\"" << kModelFileVersion << "\">\n";
    xml << "  <encoder>\n" << network << "  </encoder>\n";
    // The map is sorted by name, so the order in which options were given does not affect the
    // bytes.
    for (const auto& [name, value] : options)
        xml << "  <option name=\"" << escaped(name) << "\" value=\"" << escaped(value) << "\"/>\n";
    xml << "</" << kind.fileType << ">\n";
    return xml.str();
}

std::string makeModel(const ModelRequest& request) {
    std::string xml = makeModelXml(request);
    if (request.xml) return xml;
    // `makeModelXml` has just written one of the known magics, so a kind is found and `kind` can
    // be dereferenced.
    const auto kind = kindOfMagic(std::string_view(xml).substr(0, 4));
    EncoderModel model(std::make_shared<ContainerModelImpl>(*kind));
    // `load` takes a 32-bit size; the check must come before the cast, which would otherwise cut a
    // longer size short.
    if (xml.size() > UINT32_MAX) throw std::length_error("model too large");
    model.load(xml.data(), static_cast<std::uint32_t>(xml.size()), false);
    std::ostringstream binary;
    model.save(binary);
    return binary.str();
}

namespace {

// Splits at commas. An empty text gives no gains and a comma at the end adds none; whether the
// number fits is left to `requireGains`.
std::vector<float> parseGains(const std::string& text) {
    std::vector<float> gains;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) gains.push_back(textToFloat(item));
    return gains;
}

}  // namespace

ModelRequest parseModelArguments(const std::vector<std::string>& arguments, std::string& out) {
    static const char* usage =
        "usage: speech_model_make KIND [--form bin|xml] [--set KEY=VALUE]... [--gains G0[,G1[,G2]]] "
        "[--switching] [--dim D] [--threshold T] [--seed N] OUT\n"
        "  KIND: se-gain, se-prod, se-target, spk-mean, vad-energy (test layers),\n"
        "        se-lstm, spk-fc (seeded weights), vad-fc (the energy detector)";
    // The kind and the output path are the least a command line needs.
    if (arguments.size() < 2) throw std::invalid_argument(usage);
    ModelRequest request;
    request.kind = arguments.front();
    // Steps `k` on to the flag's value. The last argument is reserved for OUT, so a flag right
    // before it has no value: in "se-prod --dim out", `k` is 1 and 2 >= 2 raises the usage error.
    const auto value = [&](std::size_t& k) -> const std::string& {
        if (k + 1 >= arguments.size() - 1) throw std::invalid_argument(usage);
        return arguments[++k];
    };
    try {
        for (std::size_t k = 1; k + 1 < arguments.size(); ++k) {
            const std::string& flag = arguments[k];
            if (flag == "--form") {
                const std::string& form = value(k);
                if (form != "bin" && form != "xml") throw std::invalid_argument(usage);
                request.xml = form == "xml";
            } else if (flag == "--set") {
                const std::string& pair = value(k);
                const auto equals = pair.find('=');
                // Splitting at the first equals sign lets the value contain more of them or be
                // empty, but the key must not be empty. A repeated key keeps its last value.
                if (equals == std::string::npos || equals == 0) throw std::invalid_argument(usage);
                request.options[pair.substr(0, equals)] = pair.substr(equals + 1);
            } else if (flag == "--gains") {
                request.gains = parseGains(value(k));
            } else if (flag == "--switching") {
                request.switching = true;
            } else if (flag == "--dim") {
                request.dim = textToInt(value(k));
            } else if (flag == "--seed") {
                const int seed = textToInt(value(k));
                // Refused before the conversion, which would turn a negative seed into a large
                // unsigned one.
                if (seed < 0) throw std::invalid_argument(usage);
                request.seed = static_cast<unsigned>(seed);
            } else if (flag == "--threshold") {
                request.threshold = textToFloat(value(k));
            } else {
                throw std::invalid_argument(usage);
            }
        }
    } catch (const std::out_of_range&) {
        // Makes an out-of-range number look like any other bad command line. The
        // `std::invalid_argument` errors raised above are not caught here and pass through
        // unchanged.
        throw std::invalid_argument(usage);
    }
    out = arguments.back();
    // A leading dash means that a flag stands where the output path belongs.
    if (out.empty() || out.front() == '-') throw std::invalid_argument(usage);
    return request;
}
