// Stored forms of quantized matrices and vectors: a binary record inside a layer's binary form,
// and the attributes and children of an element that the layer names.
#pragma once

#include <istream>
#include <ostream>

#include "vimora/io/xml.h"
#include "vimora/math/quantized.h"

namespace vimora {

// The four 32-bit sizes, the scales as a one-column binary matrix, the offsets and the sums as a
// 64-bit count and 32-bit values, then the align_size_major x align_size_minor bytes.
void dump_quantized_matrix_bin(std::ostream& stream, const QuantizedMatrix& matrix);
// Reads that record into `matrix` (whatever it held is freed first). Sizes that break the
// layout rules (see quantized_layout_fault), counts that differ from size_major, a scale column
// count other than 1 and a stream that ends early raise a BaseRuntimeError.
void load_quantized_matrix_bin(std::istream& stream, QuantizedMatrix& matrix);

// Replaces the element's children: the attributes "size_major", "size_minor",
// "align_size_major", "align_size_minor" and the children "qvector", "rqpmin", "sumqp" and
// "quantized_param", each a tab-separated text. Scales carry 9 significant digits, so a
// written matrix reads back exactly. Without `document`, the element's own document is used.
void dump_quantized_matrix_xml(XmlNode* element, const QuantizedMatrix& matrix,
                               XmlAllocator* document = nullptr);
// Reads that form. A missing attribute or child raises std::runtime_error with the text
// "\"<name>\" not found in \"QuantizedMatrix\" "; inconsistent sizes or value counts raise a
// BaseRuntimeError. Missing bytes stay 0.
void load_quantized_matrix_xml(const XmlNode* element, QuantizedMatrix& matrix);

// The same for one vector: size_minor, align_size_minor, qparam, rqpmin, sumqp, then the bytes;
// in XML all but the bytes are attributes and the bytes are the child "quantized_param".
void dump_quantized_vector_bin(std::ostream& stream, const QuantizedVector& vector);
void load_quantized_vector_bin(std::istream& stream, QuantizedVector& vector);
void dump_quantized_vector_xml(XmlNode* element, const QuantizedVector& vector,
                               XmlAllocator* document = nullptr);
void load_quantized_vector_xml(const XmlNode* element, QuantizedVector& vector);

}  // namespace vimora
