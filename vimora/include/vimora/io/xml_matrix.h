// Matrices in XML model texts: the matrix element (inline text or a `ref` to a resource, both
// with placeholders expanded by the script environment), the typed attribute readers, and the
// writers of the inline text form.
#pragma once

#include <Eigen/Core>

#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "vimora/io/matrix.h"
#include "vimora/io/xml.h"
#include "vimora/variable/script_env.h"

namespace vimora {

using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Reads the matrix of an element: `type` names the content type ("text/plain" when absent);
// with `ref` the expanded name is opened and read, otherwise the expanded element text is read
// with every ";" ending a row. Instances for float, std::int32_t and double. A `ref` naming
// standard input ("-") is refused.
template <class T>
MatrixX<T> load_matrix_xml(const XmlNode* element, std::shared_ptr<ScriptEnv> env);

// The element's float matrix (process-wide environment) as a vector: its only row when it has
// exactly one row, else its first column.
void load_vector_xml(Eigen::VectorXf& vector, const XmlNode* element);
Eigen::VectorXf load_vector_xml(const XmlNode* element);
// The element's float matrix (process-wide environment), stored row by row.
void load_row_major_matrix_xml(RowMajorMatrixXf& matrix, const XmlNode* element);
RowMajorMatrixXf load_row_major_matrix_xml(const XmlNode* element);

// The attribute's whole text as a number (std::int32_t or double instances); raises "attribute
// <name> cannot be parsed" for a text that is not one, and fetch_attribute's error when absent.
template <class T>
T read_attribute(const XmlNode* element, const std::string& name);

namespace detail {
// Replaces the element's children by one text node holding `text`, copied into the pool.
void set_element_text(XmlNode* element, const std::string& text, XmlAllocator& document);
}  // namespace detail

// Writes a float or double matrix as the element's text: every value with six significant
// digits (classic locale) followed by a tab, every row ended by a line feed; a one-column matrix
// has " ; " in place of the line feeds. Reads back with load_matrix_xml in the same shape.
template <class Derived>
void dump_matrix_xml(XmlNode* element, const Eigen::DenseBase<Derived>& matrix,
                     XmlAllocator& document) {
    using T = typename Derived::Scalar;
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>,
                  "the XML matrix text holds float or double values");
    std::ostringstream text;
    text.imbue(std::locale::classic());
    const char* row_end = matrix.cols() == 1 ? " ; " : "\n";
    for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
        for (Eigen::Index c = 0; c < matrix.cols(); ++c) text << matrix(r, c) << '\t';
        text << row_end;
    }
    detail::set_element_text(element, text.str(), document);
}

// Writes a float vector as a one-column matrix: every value followed by a tab and " ; ".
void dump_vector_xml(XmlNode* element, const Eigen::VectorXf& vector, XmlAllocator& document);

}  // namespace vimora
