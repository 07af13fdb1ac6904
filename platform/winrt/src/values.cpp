// Property values, boxes, value sets and their wire form, buffers, control codes, URIs.
#include <charconv>
#include <cstring>

#include "value_codec.h"

namespace winrt::impl {

using Windows::Foundation::PropertyType;

// Holds a property value as a variant and builds the rest on it: a typed read that refuses other
// types, a binary encoding of value sets with its checking decoder, and the string-keyed map they
// travel in. Separately it keeps byte buffers, packs control codes and checks URI schemes. The
// order of the variant's alternatives decides the property type, and that type's number is what
// the encoder writes and the decoder switches on, so the two must change together. Maps and buffer
// bytes sit behind shared pointers, which lets const members change them.
PropertyType PropertyValueObject::type() const {
    switch (value.index()) {
        case 0: return PropertyType::UInt32;
        case 1: return PropertyType::Int32;
        case 2: return PropertyType::Boolean;
        case 3: return PropertyType::Double;
        case 4: return PropertyType::String;
        default: return PropertyType::UInt8Array;
    }
}

// The default branch serves the byte array, the one type left that type() can return, and names an
// array reference instead of a plain one.
hstring PropertyValueObject::runtime_class_name() const {
    switch (type()) {
        case PropertyType::UInt32: return u"Windows.Foundation.IReference`1<UInt32>";
        case PropertyType::Int32: return u"Windows.Foundation.IReference`1<Int32>";
        case PropertyType::Boolean: return u"Windows.Foundation.IReference`1<Boolean>";
        case PropertyType::Double: return u"Windows.Foundation.IReference`1<Double>";
        case PropertyType::String: return u"Windows.Foundation.IReference`1<String>";
        default: return u"Windows.Foundation.IReferenceArray`1<UInt8>";
    }
}

// Switches on the variant index directly, so these case numbers must follow the same order as in
// type(). A byte array yields a fixed name, not its contents.
hstring PropertyValueObject::to_string() const {
    char text[64];
    switch (value.index()) {
        case 0: return to_hstring(std::to_string(std::get<0>(value)));
        case 1: return to_hstring(std::to_string(std::get<1>(value)));
        case 2: return std::get<2>(value) ? u"True" : u"False";
        case 3: {
            // With no format given, to_chars writes the shortest text that reads back as the same
            // double: 0.1 gives "0.1", where std::to_string would give "0.100000". The longest
            // such text has 24 characters, so 64 are enough. No terminator is written, hence the
            // explicit length below.
            auto [end, ec] = std::to_chars(text, text + sizeof text, std::get<3>(value));
            return to_hstring(std::string_view(text, end - text));
        }
        case 4: return std::get<4>(value);
        default: return u"System.Byte[]";
    }
}

// Walks the units once and accepts a high surrogate only with a low one right after it: D83D DE00
// passes, while D83D alone or DE00 first fails. Empty text is well formed.
bool well_formed_utf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The test for the end comes first, so that text[i + 1] is not read past the text.
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Steps over the low half just checked; the next turn would otherwise take it for an
            // unpaired one.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

namespace {

// Appends each value as its bytes lie in memory, so the little-endian wire form rests on a
// little-endian host. T must be a plain fixed-size type; strings and arrays go in with a length
// before them.
class Writer {
public:
    template <class T>
    void put(T v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof v);
    }
    void text(std::u16string_view t) {
        // The length counts units, not bytes: "App" is written as 3 followed by 6 bytes, 10 bytes
        // in all.
        put(static_cast<std::uint32_t>(t.size()));
        const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
        bytes.insert(bytes.end(), p, p + t.size() * 2);
    }
    std::vector<std::uint8_t> bytes;
};

// A cursor over bytes it doesn't own, which must outlive it. Each read first calls need() and
// moves at_ only afterwards, so at_ stays within the data; a read that doesn't fit throws.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    template <class T>
    T get(const char16_t* what) {
        need(sizeof(T), what);
        T v;
        // Copied rather than read through a cast pointer, because at_ may be odd, for example
        // after a Boolean's single byte.
        std::memcpy(&v, data_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    hstring text(const char16_t* what) {
        const auto units = get<std::uint32_t>(what);
        // Widened before doubling: a declared 0x80000000 units would wrap to 0 bytes in 32 bits
        // and pass the check. Checking before the string is made also keeps a false length from
        // causing a large allocation.
        need(static_cast<std::size_t>(units) * 2, what);
        hstring t(units, u'\0');
        std::memcpy(t.data(), data_.data() + at_, static_cast<std::size_t>(units) * 2);
        at_ += static_cast<std::size_t>(units) * 2;
        if (!well_formed_utf16(t)) fail(u"is not well-formed UTF-16", what);
        return t;
    }
    std::vector<std::uint8_t> bytes(const char16_t* what) {
        const auto count = get<std::uint32_t>(what);
        need(count, what);
        std::vector<std::uint8_t> b(data_.begin() + at_, data_.begin() + at_ + count);
        at_ += count;
        return b;
    }
    bool done() const { return at_ == data_.size(); }
    // Static, so that the decoder can report problems the reader itself doesn't see. The parts
    // join into a sentence such as "Malformed value set: a key appears twice."
    [[noreturn]] static void fail(const char16_t* problem, const char16_t* what) {
        throw hresult_invalid_argument(u"Malformed value set: " + hstring(what) + u" " + problem + u".");
    }

private:
    void need(std::size_t size, const char16_t* what) const {
        // Compares with what is left instead of adding size to at_, since that sum could overflow.
        // The subtraction can't wrap, as at_ is at most the data's size.
        if (data_.size() - at_ < size) fail(u"runs past the end", what);
    }
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

}  // namespace

// Entries come in the map's key order, so the order of insertion doesn't show in the bytes. A set
// with the single entry "n" as a UInt32 takes 16 bytes: 4 for the count, 4 and 2 for the key, 2
// for the type, 4 for the value.
std::vector<std::uint8_t> encode_value_set(Windows::Foundation::Collections::ValueSet const& set) {
    Writer w;
    const auto entries = set.Entries();
    w.put(static_cast<std::uint32_t>(entries.size()));
    for (auto const& entry : entries) {
        w.text(entry.Key());
        auto* property = entry.Value().as_object<PropertyValueObject>();
        // Insert() admits only property values and null, so no property here means an empty value:
        // its type is written and nothing follows.
        if (!property) {
            w.put(static_cast<std::uint16_t>(PropertyType::Empty));
            continue;
        }
        w.put(static_cast<std::uint16_t>(property->type()));
        // Picks the layout by the alternative held. A Boolean becomes an explicit 0 or 1 byte, the
        // only two the decoder accepts; the last branch copies the numbers whole.
        std::visit(
            [&](auto const& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool>) w.put(static_cast<std::uint8_t>(v ? 1 : 0));
                else if constexpr (std::is_same_v<V, hstring>) w.text(v);
                else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
                    w.put(static_cast<std::uint32_t>(v.size()));
                    w.bytes.insert(w.bytes.end(), v.begin(), v.end());
                } else w.put(v);
            },
            property->value);
    }
    // A member of a local isn't moved on return by itself; without std::move the whole vector
    // would be copied.
    return std::move(w.bytes);
}

// Fills a local set and throws at the first problem, so a caller gets a whole set or none.
Windows::Foundation::Collections::ValueSet decode_value_set(std::span<const std::uint8_t> bytes) {
    using Windows::Foundation::PropertyValue;
    Reader r(bytes);
    Windows::Foundation::Collections::ValueSet set;
    const auto count = r.get<std::uint32_t>(u"the entry count");
    // The smallest entry has 6 bytes: a zero key length (4) and the type Empty (2). Twelve bytes
    // of input thus can't announce more than 2 entries. This turns down absurd counts early; the
    // exact limit comes from the reads in the loop.
    if (count > bytes.size() / 6) Reader::fail(u"is larger than the data can hold", u"the entry count");
    for (std::uint32_t i = 0; i < count; ++i) {
        const hstring key = r.text(u"a key");
        // Insert() replaces the value of a key it already has, so a repeated key must be caught
        // before it.
        if (set.HasKey(key)) Reader::fail(u"appears twice", u"a key");
        // Stays null for Empty, and Insert() stores that null under the key.
        IInspectable value;
        switch (static_cast<PropertyType>(r.get<std::uint16_t>(u"a value type"))) {
            case PropertyType::Empty: break;
            case PropertyType::UInt32: value = PropertyValue::CreateUInt32(r.get<std::uint32_t>(u"a UInt32")); break;
            case PropertyType::Int32: value = PropertyValue::CreateInt32(r.get<std::int32_t>(u"an Int32")); break;
            case PropertyType::Double: value = PropertyValue::CreateDouble(r.get<double>(u"a Double")); break;
            case PropertyType::Boolean: {
                const auto b = r.get<std::uint8_t>(u"a Boolean");
                if (b > 1) Reader::fail(u"is neither 0 nor 1", u"a Boolean");
                value = PropertyValue::CreateBoolean(b == 1);
                break;
            }
            case PropertyType::String: value = PropertyValue::CreateString(r.text(u"a String")); break;
            case PropertyType::UInt8Array: value = PropertyValue::CreateUInt8Array(r.bytes(u"a UInt8Array")); break;
            // fail() doesn't return, so an unknown type never reaches the Insert below.
            default: Reader::fail(u"is not one a value set carries", u"a value type");
        }
        set.Insert(key, value);
    }
    if (!r.done()) Reader::fail(u"follow the last entry", u"bytes");
    return set;
}

}  // namespace winrt::impl

namespace winrt::Windows::Foundation {

hstring IInspectable::GetRuntimeClassName() const {
    if (!object_) throw hresult_argument_null(u"value");
    return object_->runtime_class_name();
}

hstring IInspectable::ToString() const {
    if (!object_) throw hresult_argument_null(u"value");
    return object_->to_string();
}

// Doesn't throw for null or for an object that is no property value: the result is then empty, and
// Type() and the getters throw when used.
IPropertyValue IPropertyValue::From(IInspectable const& value) {
    IPropertyValue result;
    if (value.as_object<impl::PropertyValueObject>()) result.object_ = value.object();
    return result;
}

namespace {

// Reads without converting: an Int32 of 5 asked for as UInt32 throws an invalid cast. An empty
// holder gives a different error, argument null.
template <class T>
T get_as(std::shared_ptr<impl::Object> const& object) {
    auto* property = dynamic_cast<impl::PropertyValueObject*>(object.get());
    if (!property) throw hresult_argument_null(u"value");
    if (auto* v = std::get_if<T>(&property->value)) return *v;
    throw hresult_invalid_cast(u"The property value is of another type.");
}

}  // namespace

PropertyType IPropertyValue::Type() const {
    auto* property = dynamic_cast<impl::PropertyValueObject*>(object_.get());
    if (!property) throw hresult_argument_null(u"value");
    return property->type();
}
std::uint32_t IPropertyValue::GetUInt32() const { return get_as<std::uint32_t>(object_); }
std::int32_t IPropertyValue::GetInt32() const { return get_as<std::int32_t>(object_); }
bool IPropertyValue::GetBoolean() const { return get_as<bool>(object_); }
double IPropertyValue::GetDouble() const { return get_as<double>(object_); }
hstring IPropertyValue::GetString() const { return get_as<hstring>(object_); }
std::vector<std::uint8_t> IPropertyValue::GetUInt8Array() const { return get_as<std::vector<std::uint8_t>>(object_); }

namespace {
// The argument's static type chooses the variant's alternative, so each Create function must pass
// exactly the type it is named for.
IInspectable make(impl::property_variant v) {
    return IInspectable(std::make_shared<impl::PropertyValueObject>(std::move(v)));
}
}  // namespace

IInspectable PropertyValue::CreateUInt32(std::uint32_t value) { return make(value); }
IInspectable PropertyValue::CreateInt32(std::int32_t value) { return make(value); }
IInspectable PropertyValue::CreateBoolean(bool value) { return make(value); }
IInspectable PropertyValue::CreateDouble(double value) { return make(value); }
IInspectable PropertyValue::CreateString(hstring value) { return make(std::move(value)); }
// Copies the bytes, so the span need not outlive the call.
IInspectable PropertyValue::CreateUInt8Array(std::span<const std::uint8_t> value) {
    return make(std::vector<std::uint8_t>(value.begin(), value.end()));
}

// Checks the scheme alone: a letter, then letters, digits, "+", "-" or "." up to the first colon.
// "a:" passes, ":x" and "1a:b" don't, and what follows the colon isn't looked at.
Uri::Uri(hstring const& text) : text_(text) {
    auto is_alpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    const auto colon = text.find(u':');
    bool ok = colon != hstring::npos && colon > 0 && is_alpha(text[0]);
    // Testing ok in the condition matters: with no colon found, colon is npos and the loop would
    // run past the text.
    for (std::size_t i = 1; ok && i < colon; ++i) {
        const char16_t c = text[i];
        ok = is_alpha(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
    }
    if (!ok) throw hresult_invalid_argument(u"The text is not an absolute URI: " + text);
    colon_ = colon;
}

// Lowers ASCII letters in a copy, so "HTTP:x" gives "http" while text_ keeps its spelling.
hstring Uri::SchemeName() const {
    hstring scheme = text_.substr(0, colon_);
    for (auto& c : scheme)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return scheme;
}

}  // namespace winrt::Windows::Foundation

namespace winrt::Windows::Foundation::Collections {

ValueSet::ValueSet() : map_(std::make_shared<std::map<hstring, IInspectable>>()) {}

// Null is allowed and stands for an empty value. Returns true when the key was there and its value
// has been replaced, false when it is new.
bool ValueSet::Insert(hstring const& key, IInspectable const& value) const {
    if (value && !value.as_object<impl::PropertyValueObject>())
        throw hresult_invalid_argument(u"A value set holds property values only (key \"" + key + u"\").");
    auto [it, inserted] = map_->insert_or_assign(key, value);
    return !inserted;
}

IInspectable ValueSet::Lookup(hstring const& key) const {
    auto it = map_->find(key);
    if (it == map_->end()) throw hresult_out_of_bounds(u"The value set has no key \"" + key + u"\".");
    return it->second;
}

// Null can mean a missing key or a stored empty value; HasKey() tells them apart.
IInspectable ValueSet::TryLookup(hstring const& key) const {
    auto it = map_->find(key);
    return it == map_->end() ? IInspectable(nullptr) : it->second;
}

bool ValueSet::HasKey(hstring const& key) const { return map_->count(key) != 0; }

void ValueSet::Remove(hstring const& key) const {
    if (!map_->erase(key)) throw hresult_out_of_bounds(u"The value set has no key \"" + key + u"\".");
}

void ValueSet::Clear() const { map_->clear(); }
std::uint32_t ValueSet::Size() const { return static_cast<std::uint32_t>(map_->size()); }

// The list is built afresh on each call, so keys added or removed later don't change it.
std::vector<IKeyValuePair<hstring, IInspectable>> ValueSet::Entries() const {
    std::vector<IKeyValuePair<hstring, IInspectable>> entries;
    for (auto const& [k, v] : *map_) entries.emplace_back(k, v);
    return entries;
}

}  // namespace winrt::Windows::Foundation::Collections

namespace winrt::Windows::Storage::Streams {

// Capacity is the size of the storage, set here and zero-filled. Length is kept apart and says how
// much of it counts as content.
Buffer::Buffer(std::uint32_t capacity) : bytes_(std::make_shared<Bytes>()) { bytes_->storage.resize(capacity); }

std::uint32_t Buffer::Capacity() const { return static_cast<std::uint32_t>(bytes_->storage.size()); }
std::uint32_t Buffer::Length() const { return bytes_->length; }

void Buffer::Length(std::uint32_t length) const {
    // ToArray() relies on this bound for its end iterator. Raising the length writes nothing; it
    // uncovers whatever the storage holds.
    if (length > Capacity()) throw hresult_invalid_argument(u"The length exceeds the buffer's capacity.");
    bytes_->length = length;
}

// Points at the whole capacity. Writing through it doesn't move the length, which the caller has
// to set.
std::uint8_t* Buffer::data() const { return bytes_->storage.data(); }

std::vector<std::uint8_t> Buffer::ToArray() const {
    return std::vector<std::uint8_t>(bytes_->storage.begin(), bytes_->storage.begin() + bytes_->length);
}

Buffer Buffer::FromArray(std::span<const std::uint8_t> bytes) {
    Buffer buffer(static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.bytes_->storage.begin());
    buffer.bytes_->length = static_cast<std::uint32_t>(bytes.size());
    return buffer;
}

}  // namespace winrt::Windows::Storage::Streams

namespace winrt::Windows::Devices::Custom {

IOControlCode::IOControlCode(std::uint16_t device_type, std::uint16_t function, IOControlAccessMode access,
                             IOControlBufferingMethod buffering)
    : device_type_(device_type), function_(function), access_(access), buffering_(buffering) {
    // A wider number would spill into the access bits: 0x1000 shifted left by 2 is 0x4000, which
    // is bit 14.
    if (function > 0xFFF) throw hresult_invalid_argument(u"The function number has 12 bits.");
    if (static_cast<std::uint32_t>(access) > 3 || static_cast<std::uint32_t>(buffering) > 3)
        throw hresult_invalid_argument(u"The access mode or buffering method is out of range.");
}

// From the top: 16 bits of device type, 2 of access, 12 of function, 2 of buffering. Device 0x22
// with function 0x800 and zeros for the rest gives 0x220000 | 0x2000 = 0x222000. The constructor's
// range checks keep the fields from overlapping.
std::uint32_t IOControlCode::ControlCode() const noexcept {
    return (static_cast<std::uint32_t>(device_type_) << 16) | (static_cast<std::uint32_t>(access_) << 14) |
           (static_cast<std::uint32_t>(function_) << 2) | static_cast<std::uint32_t>(buffering_);
}

}  // namespace winrt::Windows::Devices::Custom
