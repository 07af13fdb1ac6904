/*
 * Loads an encoder network, an optional preprocessing flow and a table of named options, runs the
 * network on a matrix, and saves the whole again. The first four bytes choose the binary or the
 * XML route; both fill the same three members, preprocessor, encoder and options, in that order.
 * The binary route counts its offsets in a reader and confines the network's parser to a window of
 * the declared length. The writer emits the fields in the order the binary loader reads them, so
 * the two must change together. Loading needs an object without an encoder, and running or saving
 * needs one with it.
 */
#include "e2easr_model/encoder_model_impl.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "e2easr_model/conversions.h"
#include "e2easr_model/messages.h"
#include "vimora/base/vorn_time.h"
#include "vimora/error.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/frontend/flow.h"
#include "vimora/io/stream_read.h"
#include "vimora/io/xml.h"

using vimora::XmlNode;

// Reads the binary form field by field, counting the bytes from the container's first one so
// that a field the stream does not hold is reported with its offset.
class ModelContainerReader {
public:
    // The starting offset accounts for bytes the caller has already taken. loadBinary passes 4
    // because load has read the four magic bytes by then.
    explicit ModelContainerReader(std::uint64_t offset) : offset_(offset) {}

    // Builds the value from little-endian bytes, so the host's byte order has no effect: 01 02 00
    // 00 gives 1 + 2 * 256 = 513.
    std::uint32_t u32(std::istream& is, const char* field) {
        unsigned char bytes[4];
        fixed(is, bytes, sizeof bytes, field);
        // Each byte is widened before its shift. An unsigned char would otherwise promote to int,
        // and a last byte of 0x80 or more shifted by 24 would overflow it.
        return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
               static_cast<std::uint32_t>(bytes[2]) << 16 |
               static_cast<std::uint32_t>(bytes[3]) << 24;
    }
    // The same four bytes read as a signed value: FF FF FF FF gives -1.
    std::int32_t i32(std::istream& is, const char* field) {
        return static_cast<std::int32_t>(u32(is, field));
    }
    void fixed(std::istream& is, void* into, std::size_t size, const char* field) {
        is.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
        // The check stands before the offset moves, so the error names the place where the field
        // begins and not where the stream ran out.
        if (static_cast<std::size_t>(is.gcount()) != size) shortRead(field);
        offset_ += size;
    }
    // `size` bytes into the storage `destination` gives, asked for only once the stream has
    // shown it holds them.
    void counted(std::istream& is, std::uint64_t size, const char* field,
                 const std::function<char*()>& destination) {
        if (!vimora::read_exact(is, size, destination)) shortRead(field);
        offset_ += size;
    }
    // Refuses a field of `size` bytes that the stream, when it can tell, does not hold; true
    // when the stream has shown it holds them.
    bool require(std::istream& is, std::uint64_t size, const char* field) const {
        // An empty optional means that the stream cannot tell its length, which is not the same as
        // nothing left. The field then passes here, and missing bytes show up only when they are
        // read.
        const auto remaining = vimora::remaining_bytes(is);
        if (remaining && *remaining < size) shortRead(field);
        return remaining.has_value();
    }
    // Reads nothing. It accounts for bytes that were consumed past this reader, as the network's
    // parser does through its window.
    void skip(std::uint64_t size) { offset_ += size; }

    [[noreturn]] void shortRead(const char* field) const {
        raiseSpeechError(speech_messages::kShortRead, {field, std::to_string(offset_)});
    }

private:
    std::uint64_t offset_;
};

namespace {

constexpr const char* kParseFunction = "EncoderModelImpl::load";

// A read-only window of `size` bytes over another stream buffer, from its present position. It
// reads through to the source without buffering of its own. It can seek inside the window, and
// so tell its readers how much remains, only when the source can seek and has shown that it
// holds the whole window; otherwise a reader learns the end by reaching it.
class ByteWindowBuf : public std::streambuf {
public:
    // Asking for the current position moves nothing, and an answer of -1 marks a source that
    // cannot seek. base_ is set only for a seekable window, the one case in which sync_source
    // needs it.
    ByteWindowBuf(std::streambuf& source, std::uint64_t size, bool sourceHoldsWindow)
        : source_(source), size_(size) {
        const auto here = source_.pubseekoff(0, std::ios::cur, std::ios::in);
        seekable_ = sourceHoldsWindow && here != pos_type(off_type(-1));
        if (seekable_) base_ = here;
    }

    // The window's bytes read so far, up to the read position.
    std::uint64_t position() const { return position_; }

protected:
    // Peeks without consuming, so position_ stays. No get area is ever set up, so single-character
    // reads come through underflow and uflow, and position_ stays exact.
    int_type underflow() override {
        if (position_ >= size_ || !sync_source()) return traits_type::eof();
        return source_.sgetc();
    }
    // The inherited version would step a get pointer that this buffer does not have, so consuming
    // a character has to be done here.
    int_type uflow() override {
        if (position_ >= size_ || !sync_source()) return traits_type::eof();
        const int_type c = source_.sbumpc();
        if (!traits_type::eq_int_type(c, traits_type::eof())) advance(1);
        return c;
    }
    // Cuts the request at the window's end, which keeps a parser from reading into the fields
    // behind it. With a size of 100, a position of 90 and a count of 32, only 10 bytes are asked
    // for.
    std::streamsize xsgetn(char* into, std::streamsize count) override {
        if (count <= 0 || position_ >= size_ || !sync_source()) return 0;
        const auto wanted =
            static_cast<std::streamsize>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count),
                                                                 size_ - position_));
        const std::streamsize got = source_.sgetn(into, wanted);
        // The source may deliver less than was wanted, so only the bytes that arrived are counted.
        if (got > 0) advance(static_cast<std::uint64_t>(got));
        return got;
    }
    // Valid targets run from 0 to size_ inclusive, size_ being the end position. A seek changes
    // position_ alone and the source follows at the next read, so going to the end and back to
    // learn the remaining length does not move the source.
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode) override {
        std::int64_t base = 0;
        if (way == std::ios_base::cur) base = static_cast<std::int64_t>(position_);
        else if (way == std::ios_base::end) base = static_cast<std::int64_t>(size_);
        std::int64_t target = 0;
        if (__builtin_add_overflow(base, static_cast<std::int64_t>(off), &target) || target < 0 ||
            static_cast<std::uint64_t>(target) > size_)
            return pos_type(off_type(-1));
        // A source that cannot seek can still tell where the window stands.
        if (!seekable_ && static_cast<std::uint64_t>(target) != position_)
            return pos_type(off_type(-1));
        position_ = static_cast<std::uint64_t>(target);
        return pos_type(off_type(target));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    // Moves the source to the window's read position when a seek has left them apart.
    bool sync_source() {
        // Sequential reading always takes this exit, and so does a window that cannot seek,
        // because seekoff lets it stay only where it is. With a base of 120 and a position of 30,
        // a source left elsewhere is sent to 150.
        if (position_ == sourceAt_) return true;
        const auto target = base_ + off_type(position_);
        if (source_.pubseekpos(target, std::ios::in) != target) return false;
        // Recorded only after the source has confirmed the target. After a failed seek the read
        // reports the end of file, and the next read tries the seek again.
        sourceAt_ = position_;
        return true;
    }
    // Runs only after sync_source has succeeded, so both positions describe the same byte and may
    // be set together.
    void advance(std::uint64_t count) {
        position_ += count;
        sourceAt_ = position_;
    }

    // Not owned: the source must outlive the window, and nothing else may read from it while the
    // window is in use.
    std::streambuf& source_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;  // the window's read position
    std::uint64_t sourceAt_ = 0;  // where the source stands, relative to the window
    // While this is false, position_ and sourceAt_ never part.
    bool seekable_ = false;
    pos_type base_ = pos_type(off_type(0));
};

// The first child element of that exact name.
const XmlNode* childElement(const XmlNode* parent, std::string_view name) {
    for (const XmlNode* child = parent->first_node(); child != nullptr;
         child = child->next_sibling()) {
        // Other node kinds can stand among the children, and a processing instruction has a name
        // too, hence the type test. The name is compared by its length because rapidxml does not
        // promise a terminator in every parse mode.
        if (child->type() == rapidxml::node_element &&
            std::string_view(child->name(), child->name_size()) == name)
            return child;
    }
    return nullptr;
}

// The counterpart of ModelContainerReader::u32: 513 is written as 01 02 00 00, whatever the host's
// byte order.
void writeU32(std::ostream& os, std::uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    os.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A length that the binary form stores as u32.
std::uint32_t storedLength(std::size_t size) {
    // Without this check the cast would drop the high bits. A size of 2^32 + 5 would be stored as
    // 5, and a reader would take the remaining bytes for the fields that follow.
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a model component of 4 GiB or more cannot be stored");
    return static_cast<std::uint32_t>(size);
}

// Writes the length and then the raw bytes without a terminator, the layout that a u32 followed by
// counted reads back.
void writeCounted(std::ostream& os, const std::string& bytes) {
    writeU32(os, storedLength(bytes.size()));
    os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The text's first `size` bytes, NUL bytes where it is shorter.
void writePadded(std::ostream& os, std::string text, std::size_t size) {
    // The text is a copy, so it can be resized freely. A text longer than the field is cut: an
    // eight-character version fills its field with no NUL left over.
    text.resize(size, '\0');
    os.write(text.data(), static_cast<std::streamsize>(size));
}

// These variables say what kind of file the object accepts and writes. setVariableFromString
// refuses them, so that an option inside a model file cannot change them.
bool isIdentityVariable(const std::string& name) {
    return name == "file-type" || name == "file-version" || name == "magic-number-bin" ||
           name == "magic-number-xml";
}

}  // namespace

EncoderModelImpl::EncoderModelImpl() = default;

EncoderModelImpl::~EncoderModelImpl() = default;

E2EResult EncoderModelImpl::execute(const Eigen::MatrixXf& input) {
    checkLoaded();
    VornTimeGuard executeWatch("EncoderModelImpl::execute");
    VornTimeGuard encoderWatch("EncoderModelImpl::encoder");
    const NodeData output = encoder->run(NodeData(input), nullptr);
    E2EResult result;
    // boost::get throws when the network's output is not a single matrix. SEModelImpl::execute
    // looks the result up under this same key.
    result.set<Eigen::MatrixXf>("encoded", boost::get<Eigen::MatrixXf>(output));
    return result;
}

// The network's running state lives in the scorer, so a reset makes a new scorer from the
// parameters already held and reloads nothing. The cast gives null for a missing encoder as well
// as for another kind of node, and both are reported as not loaded.
void EncoderModelImpl::reset() {
    auto* node = dynamic_cast<VimoraNNNode*>(encoder.get());
    if (node == nullptr || !node->parameter) raiseSpeechError(speech_messages::kNotLoaded);
    node->renewScorer();
}

// Only marks the stage: the flow hears of the new stream at the next feeding call.
void EncoderModelImpl::resetPreprocessor() {
    if (preprocessor) preprocessor->reset();
}

// Without a stage each column becomes one item. With one the result may be null, when the flow has
// not yet produced any output, so callers must test it.
ItemList EncoderModelImpl::preprocess(const Eigen::MatrixXf& frames) {
    if (preprocessor) return preprocessor->process(frames);
    return columnItems(frames);
}

// Without a stage the caller gets back the list it passed in, shared and not copied.
ItemList EncoderModelImpl::preprocess(const ItemList& items) {
    if (preprocessor) return preprocessor->process(items);
    return items;
}

// Null means that nothing was held back, either because there is no stage or because its flow had
// no items left.
ItemList EncoderModelImpl::flushPreprocessor() {
    if (preprocessor) return preprocessor->flush();
    return nullptr;
}

void EncoderModelImpl::checkLoaded() const {
    if (!encoder) raiseSpeechError(speech_messages::kNotLoaded);
}

// Drops the loaded parts but leaves alone the variables that the options have set;
// SEModelImpl::clear restores those itself.
void EncoderModelImpl::clear() {
    preprocessor.reset();
    encoder.reset();
    options.clear();
}

void EncoderModelImpl::load(std::istream& is, bool flag) {
    try {
        if (encoder) raiseSpeechError(speech_messages::kAlreadyLoaded);
        // The fifth byte stays zero and terminates the text. A stream of fewer than four bytes
        // simply gives a shorter text.
        char magic[5] = {};
        is.read(magic, 4);
        const std::string magicText(magic);
        // The magic numbers are variables, so each model class brings its own pair; SEModelImpl
        // defines "senb" and "senx".
        if (magicText == get<std::string>("magic-number-bin")) {
            loadBinary(is, flag);
            loaded = true;
            return;
        }
        if (magicText == get<std::string>("magic-number-xml")) {
            // Bounded by the library's cap on stored texts.
            const std::string text = vimora::read_stream(is);
            // Reading up to the end can set the fail bit along with the end-of-file bit, so a
            // failure counts as an error only when the end was not reached.
            if (is.bad() || (is.fail() && !is.eof()))
                raiseSpeechError(speech_messages::kStreamReadError);
            vimora::XmlDocument document;
            vimora::detail::parse_xml(document, text, kParseFunction);
            loadXml(document, flag);
            loaded = true;
            return;
        }
        raiseSpeechError(speech_messages::kNotE2EModel, {magicText});
    } catch (const std::bad_alloc&) {
        // This handler must come before the one for std::exception, from which bad_alloc derives.
        // Both empty the object before they report, so no half-loaded model stays behind and
        // another load can be tried.
        clear();
        loaded = false;
        raiseSpeechError(speech_messages::kLoadOutOfMemory);
    } catch (const std::exception& e) {
        clear();
        loaded = false;
        raiseSpeechError(speech_messages::kLoadFailed, {e.what()});
    }
}

// Writes the binary form also for a model that was loaded from XML.
void EncoderModelImpl::save(std::ostream& os) {
    checkLoaded();
    saveBinary(os);
}

void EncoderModelImpl::loadBinary(std::istream& is, bool flag) {
    try {
        ModelContainerReader reader(4);
        // Eight bytes go into a zeroed array of sixteen, so the text is terminated even when the
        // version uses all eight.
        char version[16] = {};
        reader.fixed(is, version, 8, "version");
        std::vector<std::string> parts;
        const std::string versionText(version);
        // Only the number before the first dot decides below. "0.9" gives 0 and no option table is
        // read; "20231004" has no dot, gives that one number and has its options read. A split
        // yields at least one part, so front() always has an element.
        boost::algorithm::split(parts, versionText, boost::algorithm::is_any_of("."));
        std::vector<int> numbers;
        for (const auto& part : parts) numbers.push_back(textToInt(part));

        // With a flag of 0 the model ends up without a stage, whatever it held before.
        preprocessor.reset();
        if (reader.u32(is, "preprocessor flag") != 0) readBinaryFlow(is, reader);
        readBinaryEncoder(is, reader, flag);
        if (numbers.front() >= 1) readBinaryOptions(is, reader);
    } catch (const std::bad_alloc&) {
        raiseSpeechError(speech_messages::kBinaryOutOfMemory);
    } catch (const std::exception& e) {
        raiseSpeechError(speech_messages::kBinaryLoadFailed, {e.what()});
    }
}

void EncoderModelImpl::readBinaryFlow(std::istream& is, ModelContainerReader& reader) {
    // The component id saveBinary writes before a flow is 0, and no other is accepted.
    const std::uint32_t id = reader.u32(is, "flow component id");
    if (id != 0) raiseSpeechError(speech_messages::kUnknownFlowComponent, {std::to_string(id)});
    try {
        const std::uint32_t length = reader.u32(is, "flow length");
        std::string text;
        // The string is sized inside the callback and not before the call, so that a wrong length,
        // which can be close to 4 GiB, is refused before memory is taken for it.
        reader.counted(is, length, "flow text", [&] {
            text.resize(length);
            return text.data();
        });
        std::istringstream flowText(std::move(text));
        // Built aside and handed to the member only once the flow has been read, so a failure
        // leaves no stage without a flow.
        auto stage = std::make_shared<Preprocessor>();
        stage->flow = std::make_shared<vimora::Flow>("", flowText);
        preprocessor = std::move(stage);
    } catch (const std::bad_alloc&) {
        raiseSpeechError(speech_messages::kFlowOutOfMemory);
    } catch (const vimora::BaseRuntimeError& e) {
        // Exceptions of other types go on to the handlers in loadBinary.
        raiseSpeechError(speech_messages::kFlowLoadFailed, {e.what()});
    }
}

void EncoderModelImpl::readBinaryEncoder(std::istream& is, ModelContainerReader& reader,
                                         bool flag) {
    if (reader.u32(is, "encoder component id") != 1)
        raiseSpeechError(speech_messages::kUnknownEncoderComponent);
    const std::uint32_t length = reader.u32(is, "encoder length");
    // False when the stream cannot tell how much it holds. The window then refuses to seek, since
    // the declared length has not been confirmed.
    const bool held = reader.require(is, length, "NN parameter set");
    try {
        auto node = std::make_shared<VimoraNNNode>(flag);
        // The window works on the stream's own buffer, so what the parser reads is gone from the
        // stream as well, and the option table can be read from it afterwards.
        ByteWindowBuf window(*is.rdbuf(), length, held);
        std::istream windowStream(&window);
        node->loadBinary(windowStream, length);
        // The parser must use the declared length exactly. With a length of 1000 and only 990
        // bytes read, the option table would be looked for ten bytes too early.
        if (window.position() != length)
            raiseSpeechError(speech_messages::kEncoderLengthMismatch,
                             {std::to_string(window.position()), std::to_string(length)});
        encoder = std::move(node);
    } catch (const std::bad_alloc&) {
        raiseSpeechError(speech_messages::kEncoderOutOfMemory);
    } catch (const vimora::BuilderNotFound& e) {
        raiseSpeechError(speech_messages::kUnsupportedLayerBinary, {e.what()});
    } catch (const vimora::BaseRuntimeError& e) {
        raiseSpeechError(speech_messages::kVimoraLoadFailed, {e.what()});
    }
    // The parser's bytes did not pass through this reader. Without this step every later error
    // would report an offset that is too small by the network's length.
    reader.skip(length);
}

void EncoderModelImpl::readBinaryOptions(std::istream& is, ModelContainerReader& reader) {
    try {
        options.clear();
        // Signed on purpose of the loop below: a negative count makes it run zero times and skips
        // the size check.
        const std::int32_t count = reader.i32(is, "option count");
        // Every entry holds two lengths at least.
        if (count > 0) reader.require(is, static_cast<std::uint64_t>(count) * 8, "option table");
        // One buffer serves all the texts and only grows, by doubling, until it holds the text and
        // a terminator: a length of 256 needs 257 bytes and takes it to 512. The sum is formed in
        // 64 bits because the largest u32 plus one would wrap to 0.
        std::vector<char> buffer(256, '\0');
        const auto readText = [&](const char* lengthField, const char* textField) {
            const std::uint32_t length = reader.u32(is, lengthField);
            reader.counted(is, length, textField, [&] {
                while (buffer.size() < std::uint64_t{length} + 1) buffer.resize(buffer.size() * 2);
                return buffer.data();
            });
            // Cuts off what a longer text left in the buffer: "on" read after "feature" would
            // otherwise come out as "onature". The returned string also ends at the first NUL
            // inside the text.
            if (buffer.size() > length) buffer[length] = '\0';
            return std::string(buffer.data());
        };
        for (std::int32_t k = 0; k < count; ++k) {
            const std::string name = readText("option name length", "option name");
            const std::string value = readText("option value length", "option value");
            storeOption(name, value);
        }
    } catch (const std::bad_alloc&) {
        raiseSpeechError(speech_messages::kOptionsOutOfMemory);
    } catch (const std::exception& e) {
        raiseSpeechError(speech_messages::kOptionsLoadFailed, {e.what()});
    }
}

// Keeps the text as it was written, for saveBinary, and applies it to the variable of that name. A
// name the model does not know, or a value it refuses, raises an error and so fails the whole
// load.
void EncoderModelImpl::storeOption(const std::string& name, const std::string& text) {
    options.emplace(name, text);
    setVariableFromString(name, text);
}

void EncoderModelImpl::loadXml(const rapidxml::xml_document<char>& document, bool flag) {
    try {
        // The root element must carry the name held in this variable, which is "SE" for
        // SEModelImpl.
        const std::string fileType = get<std::string>("file-type");
        const XmlNode* root = childElement(&document, fileType);
        if (root == nullptr) raiseSpeechError(speech_messages::kNoRootElement);
        const auto* version = root->first_attribute("version");
        // The version only has to be present and not empty; unlike in the binary form, its value
        // does not decide whether options are read.
        if (version == nullptr || version->value_size() == 0)
            raiseSpeechError(speech_messages::kNoVersion);

        preprocessor.reset();
        if (const XmlNode* preproc = childElement(root, "preproc")) {
            auto stage = std::make_shared<Preprocessor>();
            // The member and the local pointer share one object, so the flow set below reaches the
            // member too. If reading the flow fails, load clears the stage again.
            preprocessor = stage;
            // A reference takes precedence: an inline flow beside it is not looked at.
            if (const XmlNode* ref = childElement(preproc, "ref")) {
                const std::string format =
                    vimora::fetch_attribute_or_default(ref, "format", "text/xml");
                if (format != "text/xml")
                    raiseSpeechError(speech_messages::kFlowFormatUnsupported, {format});
                // The flow is a regular file: "-" names a file of that name, and a FIFO or a
                // device is refused, never waited on.
                const std::string path = vimora::fetch_text(ref);
                bool not_regular = false;
                const std::unique_ptr<std::istream> file = vimora::open_regular_file(path, not_regular);
                if (!file) raiseSpeechError(speech_messages::kFlowFileNotOpen, {path});
                stage->flow = std::make_shared<vimora::Flow>("", *file);
            } else if (const XmlNode* flow = childElement(preproc, "flow")) {
                try {
                    stage->flow = std::make_shared<vimora::Flow>("preproc", flow);
                } catch (const std::bad_alloc&) {
                    // Passed on unchanged, so that the outer handler reports it as lack of memory
                    // and not as an unreadable flow.
                    throw;
                } catch (const std::exception& e) {
                    raiseSpeechError(speech_messages::kFlowReadFailed, {e.what()});
                }
            } else {
                raiseSpeechError(speech_messages::kPreprocWithoutFlow);
            }
        }

        auto node = std::make_shared<VimoraNNNode>(flag);
        encoder = node;
        const XmlNode* encoderElement = childElement(root, "encoder");
        if (encoderElement == nullptr) raiseSpeechError(speech_messages::kNoEncoder);
        if (const XmlNode* ref = childElement(encoderElement, "ref")) {
            // Unlike the flow's reference this one has no default format, because loadStorage
            // needs it as the content type.
            const std::string format = vimora::fetch_attribute_or_default(ref, "format", "");
            if (format.empty()) raiseSpeechError(speech_messages::kEncoderRefWithoutFormat);
            const std::string resource = vimora::fetch_text(ref);
            vimora::refuse_standard_input(resource, "encoder", "e2easr_model/src/models/encoder_model_impl", __LINE__,
                                          "EncoderModelImpl::loadXml");
            node->loadStorage(resource, format);
        } else if (const XmlNode* network = childElement(encoderElement, "NN")) {
            node->loadXml(network);
        } else {
            raiseSpeechError(speech_messages::kEncoderWithoutNetwork);
        }

        // Options come after the parts, as in the binary form. The lookup goes by name alone, so
        // the node type is tested separately.
        for (const XmlNode* option = root->first_node("option"); option != nullptr;
             option = option->next_sibling("option")) {
            if (option->type() != rapidxml::node_element) continue;
            storeOption(vimora::fetch_attribute(option, "name"),
                        vimora::fetch_attribute(option, "value"));
        }
    } catch (const std::bad_alloc&) {
        raiseSpeechError(speech_messages::kXmlOutOfMemory);
    } catch (const std::exception& e) {
        raiseSpeechError(speech_messages::kXmlLoadFailed, {e.what()});
    }
}

// The type the variable was defined with decides how the text is converted, so "80" for an int
// variable is stored as the number 80. The variable must already exist, since options never create
// one.
void EncoderModelImpl::setVariableFromString(const std::string& name, const std::string& text) {
    if (isIdentityVariable(name)) raiseSpeechError(speech_messages::kOptionIdentity, {name});
    const VariableBase* variable = find(name);
    if (variable == nullptr) raiseSpeechError(speech_messages::kOptionUnknown, {name});
    const std::string type = variable->typeName();
    if (type == VariableType<int>::name) {
        overwrite<int>(name, textToInt(text));
    } else if (type == VariableType<float>::name) {
        overwrite<float>(name, textToFloat(text));
    } else if (type == VariableType<std::string>::name) {
        overwrite<std::string>(name, text);
    } else if (type == VariableType<bool>::name) {
        std::string lower = text;
        // Lowers only the ASCII letters, independent of the locale: "True" and "ON" are accepted,
        // while "1" and "yes" are refused.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        if (lower == "true" || lower == "on")
            overwrite<bool>(name, true);
        else if (lower == "false" || lower == "off")
            overwrite<bool>(name, false);
        else
            raiseSpeechError(speech_messages::kOptionBadBool, {name, text});
    } else {
        raiseSpeechError(speech_messages::kOptionTypeUnsupported, {type});
    }
}

void EncoderModelImpl::saveBinary(std::ostream& os) {
    writePadded(os, get<std::string>("magic-number-bin"), 4);
    writePadded(os, get<std::string>("file-version"), 8);
    writeU32(os, preprocessor ? 1 : 0);
    if (preprocessor) {
        // The flow is written to memory first because its length has to stand before its text. The
        // network below is handled likewise, so saving needs room for a second copy of each.
        std::ostringstream flowText;
        preprocessor->flow->dump_xml(flowText);
        writeU32(os, 0);
        writeCounted(os, flowText.str());
    }
    // The cast to a reference throws std::bad_cast if the encoder is another kind of node.
    const auto& node = dynamic_cast<const VimoraNNNode&>(*encoder);
    std::ostringstream network;
    node.parameter->dump_binary_stream(network);
    // The component id that readBinaryEncoder insists on.
    writeU32(os, 1);
    writeCounted(os, network.str());
    writeU32(os, storedLength(options.size()));
    for (const auto& [name, value] : options) {
        writeCounted(os, name);
        writeCounted(os, value);
    }
}
