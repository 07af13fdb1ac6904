// The implementation behind every model handle: the model's variables, its preprocessing
// stage, its encoder, the option texts of its file, and the container's readers and writer.
//
// Binary form (little-endian, no padding): magic (4 bytes), version (8), preprocessor flag
// (u32), when set the flow component (u32 id 0, u32 length, the flow's XML text), the encoder
// component (u32 id 1, u32 length, the NN parameter set's binary form), and, when the version's
// first number is 1 or more, the option count (i32) and per option its u32-counted name and
// value. XML form: the XML magic, then a document whose root is named after "file-type".
#pragma once

#include <Eigen/Core>

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "e2easr_model/base.h"
#include "e2easr_model/node.h"
#include "e2easr_model/result.h"

namespace rapidxml {
template <class Ch>
class xml_document;
}  // namespace rapidxml

class EncoderModel;
class ModelContainerReader;

class EncoderModelImpl : public Component {
public:
    EncoderModelImpl();
    ~EncoderModelImpl() override;

    // One block of features (a column per frame) through the encoder; the result holds the
    // network's output under "encoded".
    virtual E2EResult execute(const Eigen::MatrixXf& input);
    // Drops every per-stream state of the network; fails on a model without an encoder.
    virtual void reset();
    // Fails unless an encoder is loaded.
    virtual void checkLoaded() const;
    // The binary form after its magic.
    virtual void loadBinary(std::istream& is, bool flag);
    // The XML form, parsed.
    virtual void loadXml(const rapidxml::xml_document<char>& document, bool flag);
    // Drops both stages and the option texts.
    virtual void clear();
    // The binary form of the loaded model, with the option texts its file held.
    virtual void saveBinary(std::ostream& os);
    // Converts `text` to the type of the variable `name` and stores it past its read-only mark.
    virtual void setVariableFromString(const std::string& name, const std::string& text);

    // The preprocessing stage's operations; without a stage, preprocess hands the frames on as
    // items (a column each) or the items themselves, and the flush gives nothing.
    void resetPreprocessor();
    ItemList preprocess(const Eigen::MatrixXf& frames);
    ItemList preprocess(const ItemList& items);
    ItemList flushPreprocessor();

    // Refuses a second load, tells the form by its magic and reads it; any failure leaves the
    // model cleared and unloaded.
    void load(std::istream& is, bool flag);
    void save(std::ostream& os);
    bool isLoaded() const { return loaded; }
    std::shared_ptr<Node> getEncoder() const { return encoder; }
    std::shared_ptr<Preprocessor> getPreprocessor() const { return preprocessor; }
    const std::map<std::string, std::string>& getOptions() const { return options; }

protected:
    friend class EncoderModel;

    std::shared_ptr<Preprocessor> preprocessor;
    std::shared_ptr<Node> encoder;
    std::map<std::string, std::string> options;
    bool loaded = false;

private:
    void readBinaryFlow(std::istream& is, ModelContainerReader& reader);
    void readBinaryEncoder(std::istream& is, ModelContainerReader& reader, bool flag);
    void readBinaryOptions(std::istream& is, ModelContainerReader& reader);
    void storeOption(const std::string& name, const std::string& text);
};
