/*
 * Builds and reads the XML bodies of SOAP control and GENA events, and converts argument values
 * between their UPnP text and VARIANTs. Requests and responses share one envelope writer, and
 * faults reuse its opening and closing text. The readers find elements by local name, so a peer
 * may choose its own prefixes, and they copy names and values into strings because the parsed
 * document ends with the call. For values, value_from_text goes by the UPnP data type and
 * value_to_text by the VARIANT's own type. No state is kept between calls.
 */
#include "soap.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "win32/unicode.h"
#include "xml.h"

namespace soundry::upnp {
namespace {

// Leaves Envelope and Body open; whatever follows must end with kEnvelopeEnd.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr std::string_view kEnvelopeEnd = "</s:Body></s:Envelope>\r\n";

// The node belongs to doc, so the caller keeps the document alive while using it. Null when the
// root is not an Envelope.
xml::Node* body_of(const xml::Document& doc) {
    xml::Node* envelope = doc.root();
    if (xml::local_name(envelope) != "Envelope") return nullptr;
    return xml::child(envelope, "Body");
}

// The service type and the values are escaped, but element and argument names go in as they are,
// so they must already be valid XML names. Arguments keep the given order.
std::string envelope(std::string_view service_type, std::string_view element, const NamedValues& arguments) {
    std::string out(kEnvelopeStart);
    out += "<u:";
    out += element;
    out += " xmlns:u=\"";
    out += xml::escape(service_type);
    out += "\">";
    for (const auto& [name, value] : arguments) {
        out += '<' + name + '>';
        out += xml::escape(value);
        out += "</" + name + '>';
    }
    out += "</u:";
    out += element;
    out += '>';
    out += kEnvelopeEnd;
    return out;
}

// Compares without regard to ASCII case, but lowers a alone, so b must be given in lower case. The
// cast is needed because tolower is undefined for negative char values.
bool equals_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// The whole text must be a number that fits T: "+5" gives 5, while "5 " and "5x" fail.
template <class T>
bool parse_integer(std::string_view text, T& value) {
    if (text.empty()) return false;
    // from_chars does not accept a leading plus, so it is removed first.
    if (text.front() == '+') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_double(std::string_view text, double& value) {
    if (text.empty()) return false;
    if (text.front() == '+') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", which isfinite turns away.
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

}  // namespace

// The first child of Body is taken as the action, and the namespace bound to its prefix as the
// service type. Nothing is checked against an SCPD here.
bool parse_soap_request(std::string_view body, SoapRequest& out, std::string* error) {
    xml::Document doc;
    if (!doc.parse(body, kMaxBodyBytes, error)) return false;
    xml::Node* soap_body = body_of(doc);
    xml::Node* action = nullptr;
    if (soap_body) {
        const auto elements = xml::children(soap_body);
        if (!elements.empty()) action = elements.front();
    }
    if (!action) {
        if (error) *error = "no Envelope, Body or action element";
        return false;
    }
    out.action = xml::local_name(action);
    out.service_type = xml::namespace_of(action, xml::prefix(action));
    out.arguments.clear();
    for (xml::Node* a : xml::children(action))
        out.arguments.emplace_back(std::string(xml::local_name(a)), std::string(xml::text(a)));
    return true;
}

bool parse_soap_action(std::string_view header, std::string& service_type, std::string& action) {
    // The quotes are optional. The size test keeps a lone quote from counting as both the opening
    // and the closing one.
    if (header.size() >= 2 && header.front() == '"' && header.back() == '"') header = header.substr(1, header.size() - 2);
    // Splits at the last '#', with text required on both sides: "urn:x:1#Play" gives "urn:x:1" and
    // "Play". On failure the outputs are unchanged.
    const auto hash = header.rfind('#');
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == header.size()) return false;
    service_type = header.substr(0, hash);
    action = header.substr(hash + 1);
    return true;
}

std::string soap_request(std::string_view service_type, std::string_view action, const NamedValues& arguments) {
    return envelope(service_type, action, arguments);
}

std::string soap_response(std::string_view service_type, std::string_view action, const NamedValues& arguments) {
    return envelope(service_type, std::string(action) + "Response", arguments);
}

// Each fault has the same faultcode and faultstring; the UPnP error code and its text travel in
// the detail element.
std::string soap_fault(int code, std::string_view description) {
    std::string out(kEnvelopeStart);
    out += "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
    out += std::to_string(code);
    out += "</errorCode><errorDescription>";
    out += xml::escape(description);
    out += "</errorDescription></UPnPError></detail></s:Fault>";
    out += kEnvelopeEnd;
    return out;
}

// An empty result means the body carries no readable UPnP error; an errorCode that is not a whole
// int counts as that too.
std::optional<std::pair<int, std::string>> parse_soap_fault(std::string_view body) {
    xml::Document doc;
    if (!doc.parse(body, kMaxBodyBytes)) return std::nullopt;
    xml::Node* error = xml::child(xml::child(xml::child(body_of(doc), "Fault"), "detail"), "UPnPError");
    if (!error) return std::nullopt;
    int code = 0;
    if (!parse_integer(xml::child_text(error, "errorCode"), code)) return std::nullopt;
    return std::make_pair(code, std::string(xml::child_text(error, "errorDescription")));
}

// Nullopt and an empty list differ: the list is empty when the action succeeded without out
// arguments, while a fault body has no matching response element and gives nullopt.
std::optional<NamedValues> parse_soap_response(std::string_view body, std::string_view action) {
    xml::Document doc;
    if (!doc.parse(body, kMaxBodyBytes)) return std::nullopt;
    xml::Node* response = xml::child(body_of(doc), std::string(action) + "Response");
    if (!response) return std::nullopt;
    NamedValues out;
    for (xml::Node* a : xml::children(response))
        out.emplace_back(std::string(xml::local_name(a)), std::string(xml::text(a)));
    return out;
}

// The views refer to string literals and stay valid. A code not listed gets the same text as 501.
std::string_view upnp_error_text(int code) {
    switch (code) {
        case 401: return "Invalid Action";
        case 402: return "Invalid Args";
        case 404: return "Invalid Var";
        case 501: return "Action Failed";
        case 600: return "Argument Value Invalid";
        case 601: return "Argument Value Out of Range";
        case 605: return "String Argument Too Long";
        default: return "Action Failed";
    }
}

// Gives each variable a property element of its own. As in envelope, values are escaped and names
// are not.
std::string property_set(const NamedValues& properties) {
    std::string out = "<?xml version=\"1.0\"?>\r\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto& [name, value] : properties) {
        out += "<e:property><" + name + '>';
        out += xml::escape(value);
        out += "</" + name + "></e:property>";
    }
    out += "</e:propertyset>\r\n";
    return out;
}

std::optional<NamedValues> parse_property_set(std::string_view body) {
    xml::Document doc;
    if (!doc.parse(body, kMaxBodyBytes)) return std::nullopt;
    if (xml::local_name(doc.root()) != "propertyset") return std::nullopt;
    NamedValues out;
    // A property holding several variables yields them all, in document order.
    for (xml::Node* p : xml::children(doc.root()))
        for (xml::Node* v : xml::children(p)) out.emplace_back(std::string(xml::local_name(v)), std::string(xml::text(v)));
    return out;
}

// SysStringLen reads the length stored before the text, so the argument must be a real BSTR and
// not a plain wide string. Embedded zero characters are kept.
std::string utf8_of(const OLECHAR* bstr) {
    if (!bstr) return {};
    return win32::utf16_to_utf8(std::u16string_view(bstr, SysStringLen(const_cast<BSTR>(bstr))));
}

// Counts code points by skipping UTF-8 continuation bytes (binary 10xxxxxx): the two bytes C3 A9
// count as one character.
std::size_t character_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// VariantInit does not free old contents, so out must not own anything on entry. The vt is set
// last or on success, so after false it is still VT_EMPTY; after success the caller clears it, as
// it may hold a BSTR.
bool value_from_text(std::string_view text, std::string_view type, VARIANT* out) {
    VariantInit(out);
    // Parses in 64 bits and then applies the limit, so "256" fails as ui1. All unsigned widths end
    // up as VT_UI4, as the signed ones do as VT_I4.
    auto unsigned_upto = [&](std::uint64_t max) {
        std::uint64_t v = 0;
        if (!parse_integer(text, v) || v > max) return false;
        out->vt = VT_UI4;
        out->ulVal = static_cast<ULONG>(v);
        return true;
    };
    auto signed_within = [&](std::int64_t min, std::int64_t max) {
        std::int64_t v = 0;
        if (!parse_integer(text, v) || v < min || v > max) return false;
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(v);
        return true;
    };
    if (type == "ui1") return unsigned_upto(0xFF);
    if (type == "ui2") return unsigned_upto(0xFFFF);
    if (type == "ui4") return unsigned_upto(0xFFFFFFFFu);
    if (type == "i1") return signed_within(-128, 127);
    if (type == "i2") return signed_within(-32768, 32767);
    if (type == "i4" || type == "int") return signed_within(std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max());
    if (type == "r4") {
        double v = 0;
        // The range is checked before the cast, since converting a double beyond float's range,
        // such as 1e39, is undefined.
        if (!parse_double(text, v) || std::fabs(v) > std::numeric_limits<float>::max()) return false;
        out->vt = VT_R4;
        out->fltVal = static_cast<float>(v);
        return true;
    }
    if (type == "r8" || type == "number" || type == "float" || type == "fixed.14.4") {
        double v = 0;
        if (!parse_double(text, v)) return false;
        out->vt = VT_R8;
        out->dblVal = v;
        return true;
    }
    if (type == "boolean") {
        bool v = false;
        if (text == "1" || equals_word(text, "true") || equals_word(text, "yes")) v = true;
        else if (text == "0" || equals_word(text, "false") || equals_word(text, "no")) v = false;
        else return false;
        out->vt = VT_BOOL;
        out->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
        return true;
    }
    // Any other type name, known or not, is kept as a string without a format check.
    const std::u16string wide = win32::utf8_to_utf16(text);
    out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!out->bstrVal) return false;
    out->vt = VT_BSTR;
    return true;
}

std::optional<std::string> value_to_text(const VARIANT& value) {
    char buffer[64];
    auto chars = [&](auto v) {
        // Writes without regard to locale, and floating-point values in the shortest form that
        // reads back the same. 64 bytes hold the longest such double, so ec needs no test.
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
        return std::string(buffer, end);
    };
    switch (value.vt) {
        case VT_BSTR: return utf8_of(value.bstrVal);
        case VT_I4: return chars(value.lVal);
        case VT_UI4: return chars(value.ulVal);
        case VT_I2: return chars(value.iVal);
        case VT_UI2: return chars(value.uiVal);
        case VT_I1: return chars(static_cast<int>(value.cVal));
        case VT_UI1: return chars(static_cast<unsigned>(value.bVal));
        case VT_INT: return chars(value.intVal);
        case VT_UINT: return chars(value.uintVal);
        case VT_R4: return chars(value.fltVal);
        case VT_R8: return chars(value.dblVal);
        case VT_BOOL: return std::string(value.boolVal ? "1" : "0");
        default: break;
    }
    // Other types are converted to a BSTR by OLE Automation. The recursive call then takes the
    // VT_BSTR case, so it goes one level deep, and the temporary is cleared after its text has
    // been copied.
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return std::nullopt;
    std::optional<std::string> out = value_to_text(text);
    VariantClear(&text);
    return out;
}

}  // namespace soundry::upnp
