#include "model_maker.h"

#include <sstream>
#include <stdexcept>

#include "e2easr_model/conversions.h"
#include "e2easr_model/encoder_model.h"
#include "model_kinds.h"

namespace {

constexpr int kDefaultChunkFrames = 80;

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

std::string floatText(float value) {
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}

std::string floatsText(const std::vector<float>& values) {
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k) text += (k > 0 ? "," : "") + floatText(values[k]);
    return text;
}

std::string ones(int count) {
    std::string text;
    for (int k = 0; k < count; ++k) text += k > 0 ? ",1" : "1";
    return text;
}

struct Layer {
    std::string type;
    std::string id;
    std::string attributes;  // already formatted: name="value" ...
};

// An "NN" element of layers in a chain from the input to the output.
std::string chainNetwork(long ninput, long noutput, const std::vector<Layer>& layers) {
    std::ostringstream nn;
    nn << "    <NN magic=\"VimNNpar\" ninput=\"" << ninput << "\" noutput=\"" << noutput << "\">\n";
    nn << "      <layers>\n";
    for (const auto& layer : layers)
        nn << "        <layer type=\"" << layer.type << "\" id=\"" << layer.id << "\" "
           << layer.attributes << "/>\n";
    nn << "      </layers>\n      <links>\n";
    std::string from = "_input";
    for (const auto& layer : layers) {
        nn << "        <link from_id=\"" << from << "\" to_id=\"" << layer.id << "\"/>\n";
        from = layer.id;
    }
    nn << "        <link from_id=\"" << from << "\" to_id=\"_output\"/>\n";
    nn << "      </links>\n    </NN>\n";
    return nn.str();
}

int chunkFrames(const ModelRequest& request) {
    const auto found = request.options.find("chunk-size");
    if (found == request.options.end()) return kDefaultChunkFrames;
    const int frames = textToInt(found->second);
    if (frames < 1 || frames > (1 << 20))
        throw std::invalid_argument("chunk-size must lie between 1 and 1048576");
    return frames;
}

void requireGains(const ModelRequest& request, std::size_t least) {
    if (request.gains.size() < least || request.gains.size() > 3)
        throw std::invalid_argument(least == 3 ? "a switching model takes three gains"
                                               : "--gains takes one to three values");
}

}  // namespace

std::string makeModelXml(const ModelRequest& request) {
    ModelKind kind = kSpeechEnhancementKind;
    std::map<std::string, std::string> options;
    std::string network;
    if (request.dim < 1 || request.dim > (1 << 24))
        throw std::invalid_argument("--dim must lie between 1 and 16777216");
    // Waveform networks take blocks of any length: the first chunk of a run holds a window more
    // than a frame shift, the last one what the input had left.
    chunkFrames(request);
    const long waveform = 0;
    const std::string gains = "gains=\"" + floatsText(request.gains) + "\"";
    if (request.kind == "se-gain") {
        requireGains(request, request.switching ? 3 : 1);
        if (request.switching) options["is-switching-se"] = "true";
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
    } else {
        throw std::invalid_argument("unknown model kind: " + request.kind);
    }
    for (const auto& [name, value] : request.options) options[name] = value;

    std::ostringstream xml;
    xml << kind.magicXml << "<?xml version=\"1.0\"?>\n";
    xml << "<" << kind.fileType << " version=\"" << kModelFileVersion << "\">\n";
    xml << "  <encoder>\n" << network << "  </encoder>\n";
    for (const auto& [name, value] : options)
        xml << "  <option name=\"" << escaped(name) << "\" value=\"" << escaped(value) << "\"/>\n";
    xml << "</" << kind.fileType << ">\n";
    return xml.str();
}

std::string makeModel(const ModelRequest& request) {
    std::string xml = makeModelXml(request);
    if (request.xml) return xml;
    const auto kind = kindOfMagic(std::string_view(xml).substr(0, 4));
    EncoderModel model(std::make_shared<ContainerModelImpl>(*kind));
    if (xml.size() > UINT32_MAX) throw std::length_error("model too large");
    model.load(xml.data(), static_cast<std::uint32_t>(xml.size()), false);
    std::ostringstream binary;
    model.save(binary);
    return binary.str();
}

namespace {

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
        "[--switching] [--dim D] [--threshold T] OUT\n"
        "  KIND: se-gain, se-prod, se-target, spk-mean, vad-energy";
    if (arguments.size() < 2) throw std::invalid_argument(usage);
    ModelRequest request;
    request.kind = arguments.front();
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
                if (equals == std::string::npos || equals == 0) throw std::invalid_argument(usage);
                request.options[pair.substr(0, equals)] = pair.substr(equals + 1);
            } else if (flag == "--gains") {
                request.gains = parseGains(value(k));
            } else if (flag == "--switching") {
                request.switching = true;
            } else if (flag == "--dim") {
                request.dim = textToInt(value(k));
            } else if (flag == "--threshold") {
                request.threshold = textToFloat(value(k));
            } else {
                throw std::invalid_argument(usage);
            }
        }
    } catch (const std::out_of_range&) {
        throw std::invalid_argument(usage);
    }
    out = arguments.back();
    if (out.empty() || out.front() == '-') throw std::invalid_argument(usage);
    return request;
}
