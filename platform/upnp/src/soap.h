// SOAP control and GENA event bodies, and the conversion between the texts of UPnP data types
// and automation values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/oleauto.h"

namespace soundry::upnp {

inline constexpr std::string_view kControlNamespace = "urn:schemas-upnp-org:control-1-0";
inline constexpr std::size_t kMaxArgumentCharacters = 2048;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;  // a control request or response, a NOTIFY

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct SoapRequest {
    std::string service_type;  // the action element's namespace
    std::string action;
    NamedValues arguments;     // in document order
};

// The action call of a control request body; false (with `error`) when the body is not XML or
// has no Envelope, Body or action element.
bool parse_soap_request(std::string_view body, SoapRequest& out, std::string* error);

// The service type and action of a SOAPACTION header value ("\"urn:...:1#Action\"").
bool parse_soap_action(std::string_view header, std::string& service_type, std::string& action);

std::string soap_request(std::string_view service_type, std::string_view action, const NamedValues& arguments);
std::string soap_response(std::string_view service_type, std::string_view action, const NamedValues& arguments);
std::string soap_fault(int code, std::string_view description);

// The UPnPError of a fault body, when it is one.
std::optional<std::pair<int, std::string>> parse_soap_fault(std::string_view body);
// The out-arguments of a response body for `action`, in document order.
std::optional<NamedValues> parse_soap_response(std::string_view body, std::string_view action);

// The standard description of a UPnP error code ("Invalid Action" for 401).
std::string_view upnp_error_text(int code);

// GENA: a property set and its parse.
std::string property_set(const NamedValues& properties);
std::optional<NamedValues> parse_property_set(std::string_view body);

// A BSTR's text as UTF-8 (empty for null).
std::string utf8_of(const OLECHAR* bstr);

// Code points of UTF-8 text.
std::size_t character_count(std::string_view text);

// The value of `text` as the UPnP data type `type` has it: ui1..ui4 as VT_UI4, i1..i4 and int
// as VT_I4, r4 as VT_R4, r8, number, float and fixed.14.4 as VT_R8 (finite only), boolean as
// VT_BOOL, every other type as VT_BSTR. False when the text is not a value of that type.
bool value_from_text(std::string_view text, std::string_view type, VARIANT* out);

// The text of a value: numbers in decimal, floating values as the shortest text that reads
// back exactly, booleans as 1 and 0, texts as UTF-8. Nullopt for a value without a text.
std::optional<std::string> value_to_text(const VARIANT& value);

}  // namespace soundry::upnp
