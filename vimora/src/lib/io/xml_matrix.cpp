/*
 * Moves matrices, vectors and single numbers between XML elements and Eigen or plain types. A
 * matrix element either names a resource in its "ref" attribute or carries the numbers as its own
 * text; both ways end in load_matrix on a stream, with the format taken from the "type" attribute.
 * The vector and row-major loaders build on that one function, using the shared ScriptEnv instance
 * to expand variables.
 */
#include "vimora/io/xml_matrix.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <sstream>

#include "vimora/error.h"
#include "vimora/io/opener.h"

namespace vimora {
namespace {

constexpr const char* matrix_xml_header = "vimora/include/vimora/io/xml";
constexpr const char* xml_matrix_source = "vimora/src/lib/io/xml_matrix";

bool has_attribute(const XmlNode* element, const char* name) {
    return element->first_attribute(name) != nullptr;
}

}  // namespace

template <class T>
MatrixX<T> load_matrix_xml(const XmlNode* element, std::shared_ptr<ScriptEnv> env) {
    const std::string type = fetch_attribute_or_default(element, "type", "text/plain");
    if (has_attribute(element, "ref")) {
        // env is used without a check in both branches, so it must not be null.
        const std::string name = env->expand(fetch_attribute(element, "ref"));
        refuse_standard_input(name, "matrix", xml_matrix_source, __LINE__, "vimora::load_matrix_xml");
        const std::shared_ptr<std::istream> stream = ref_input_open(name);
        return load_matrix<T>(*stream, type);
    }
    std::string text = env->expand(fetch_text(element));
    // Semicolons become line breaks, so "1 2;3 4" reads as two lines. This runs after the
    // expansion, so semicolons that come from expanded variables break lines too.
    std::replace(text.begin(), text.end(), ';', '\n');
    std::istringstream stream(std::move(text), std::ios::in | std::ios::binary);
    return load_matrix<T>(stream, type);
}

// The template body is visible in this source alone, so another element type needs its own line
// here to link.
template MatrixX<float> load_matrix_xml<float>(const XmlNode*, std::shared_ptr<ScriptEnv>);
template MatrixX<std::int32_t> load_matrix_xml<std::int32_t>(const XmlNode*,
                                                             std::shared_ptr<ScriptEnv>);
template MatrixX<double> load_matrix_xml<double>(const XmlNode*, std::shared_ptr<ScriptEnv>);

void load_vector_xml(Eigen::VectorXf& vector, const XmlNode* element) {
    const MatrixX<float> matrix = load_matrix_xml<float>(element, ScriptEnv::get_instance());
    // A single row is turned into a column; otherwise the first column is taken. Both "1 2 3" and
    // "1;2;3" can thus describe one vector.
    if (matrix.rows() == 1)
        vector = matrix.row(0).transpose();
    else
        vector = matrix.col(0);
}

Eigen::VectorXf load_vector_xml(const XmlNode* element) {
    Eigen::VectorXf vector;
    load_vector_xml(vector, element);
    return vector;
}

void load_row_major_matrix_xml(RowMajorMatrixXf& matrix, const XmlNode* element) {
    matrix = load_matrix_xml<float>(element, ScriptEnv::get_instance());
}

RowMajorMatrixXf load_row_major_matrix_xml(const XmlNode* element) {
    RowMajorMatrixXf matrix;
    load_row_major_matrix_xml(matrix, element);
    return matrix;
}

template <class T>
T read_attribute(const XmlNode* element, const std::string& name) {
    const std::string text = fetch_attribute(element, name);
    T value{};
    // The whole text must convert: "3x" is refused here, not read as 3.
    if (!boost::conversion::try_lexical_convert(text, value))
        throw_runtime_error(matrix_xml_header, 79, "vimora::read_attribute", nullptr,
                            "attribute %s cannot be parsed", name.c_str());
    return value;
}

template std::int32_t read_attribute<std::int32_t>(const XmlNode*, const std::string&);
template double read_attribute<double>(const XmlNode*, const std::string&);

namespace detail {

// Removes every child, nested elements included, but keeps the attributes. The text is copied into
// the document's pool, so the caller's string may go away.
void set_element_text(XmlNode* element, const std::string& text, XmlAllocator& document) {
    element->remove_all_nodes();
    char* value = document.allocate_string(text.c_str(), text.size() + 1);
    element->append_node(
        document.allocate_node(rapidxml::node_data, nullptr, value, 0, text.size()));
}

}  // namespace detail

void dump_vector_xml(XmlNode* element, const Eigen::VectorXf& vector, XmlAllocator& document) {
    dump_matrix_xml(element, vector, document);
}

}  // namespace vimora
