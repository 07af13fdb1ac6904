// Runtime values: PropertyValue and boxing, boxed records, ValueSet, observable vectors and
// property-change notification, byte buffers, I/O control codes, URIs.
#pragma once

#include <map>
#include <span>
#include <typeindex>
#include <variant>

#include "winrt/inspectable.h"

namespace winrt::Windows::Foundation {

enum class PropertyType : std::int32_t {
    Empty = 0,
    Int32 = 4,
    UInt32 = 5,
    Double = 9,
    Boolean = 11,
    String = 12,
    Inspectable = 13,
    OtherType = 20,
    UInt8Array = 1025,
};

// A boxed value of one of the property types.
class IPropertyValue {
public:
    IPropertyValue() = default;
    IPropertyValue(std::nullptr_t) {}
    explicit operator bool() const noexcept { return object_ != nullptr; }

    PropertyType Type() const;
    // Each getter requires its own type (else invalid cast).
    std::uint32_t GetUInt32() const;
    std::int32_t GetInt32() const;
    bool GetBoolean() const;
    double GetDouble() const;
    hstring GetString() const;
    std::vector<std::uint8_t> GetUInt8Array() const;

    // The property value inside `value`, or null when it holds something else.
    static IPropertyValue From(IInspectable const& value);

private:
    std::shared_ptr<impl::Object> object_;
};

class PropertyValue {
public:
    static IInspectable CreateUInt32(std::uint32_t value);
    static IInspectable CreateInt32(std::int32_t value);
    static IInspectable CreateBoolean(bool value);
    static IInspectable CreateDouble(double value);
    static IInspectable CreateString(hstring value);
    static IInspectable CreateUInt8Array(std::span<const std::uint8_t> value);
};

}  // namespace winrt::Windows::Foundation

namespace winrt::impl {

using property_variant = std::variant<std::uint32_t, std::int32_t, bool, double, hstring, std::vector<std::uint8_t>>;

class PropertyValueObject final : public Object {
public:
    explicit PropertyValueObject(property_variant value) : value(std::move(value)) {}
    Windows::Foundation::PropertyType type() const;
    hstring runtime_class_name() const override;
    hstring to_string() const override;
    const property_variant value;
};

// The full type name of a record that can be boxed: specialise for each record type.
//   template <> struct winrt::impl::record_name<MyPage::NavigateParam> {
//       static constexpr std::u16string_view value = u"MyApp.MyPage+NavigateParam"; };
template <class T>
struct record_name;

class RecordObjectBase : public Object {
public:
    RecordObjectBase(std::type_index tag, hstring name) : tag(tag), name(std::move(name)) {}
    hstring runtime_class_name() const override { return name; }
    const std::type_index tag;
    const hstring name;
};

template <class T>
class RecordObject final : public RecordObjectBase {
public:
    explicit RecordObject(T value)
        : RecordObjectBase(typeid(T), hstring(record_name<T>::value)), value(std::move(value)) {}
    const T value;
};

template <class T>
concept boxable_record = requires { record_name<T>::value; };

}  // namespace winrt::impl

namespace winrt {

using Windows::Foundation::IInspectable;

inline IInspectable box_value(std::uint32_t v) { return Windows::Foundation::PropertyValue::CreateUInt32(v); }
inline IInspectable box_value(std::int32_t v) { return Windows::Foundation::PropertyValue::CreateInt32(v); }
inline IInspectable box_value(bool v) { return Windows::Foundation::PropertyValue::CreateBoolean(v); }
inline IInspectable box_value(double v) { return Windows::Foundation::PropertyValue::CreateDouble(v); }
inline IInspectable box_value(hstring v) { return Windows::Foundation::PropertyValue::CreateString(std::move(v)); }
inline IInspectable box_value(const char16_t* v) { return box_value(hstring(v)); }
inline IInspectable box_value(std::span<const std::uint8_t> v) { return Windows::Foundation::PropertyValue::CreateUInt8Array(v); }
inline IInspectable box_value(std::vector<std::uint8_t> const& v) { return box_value(std::span<const std::uint8_t>(v)); }

template <impl::boxable_record T>
IInspectable box_value(T value) {
    return IInspectable(std::make_shared<impl::RecordObject<T>>(std::move(value)));
}

// The value inside a box of exactly the type T, or null: the type test of a boxed value.
template <class T>
T const* try_unbox(IInspectable const& value) {
    if constexpr (impl::boxable_record<T>) {
        auto* record = value.as_object<impl::RecordObjectBase>();
        if (!record || record->tag != std::type_index(typeid(T))) return nullptr;
        return &static_cast<impl::RecordObject<T>*>(record)->value;
    } else {
        auto* property = value.as_object<impl::PropertyValueObject>();
        return property ? std::get_if<T>(&property->value) : nullptr;
    }
}

// The value inside the box; invalid cast when it holds another type (or is null).
template <class T>
T unbox_value(IInspectable const& value) {
    if (auto* v = try_unbox<T>(value)) return *v;
    throw hresult_invalid_cast(u"Specified cast is not valid.");
}

template <class T>
T unbox_value_or(IInspectable const& value, T fallback) {
    if (auto* v = try_unbox<T>(value)) return *v;
    return fallback;
}

}  // namespace winrt

namespace winrt::Windows::Foundation::Collections {

template <class K, class V>
class IKeyValuePair {
public:
    IKeyValuePair(K key, V value) : key_(std::move(key)), value_(std::move(value)) {}
    K const& Key() const { return key_; }
    V const& Value() const { return value_; }

private:
    K key_;
    V value_;
};

// A map from text keys to property values (a null value is allowed), as app services carry it.
class ValueSet {
public:
    ValueSet();
    ValueSet(std::nullptr_t) {}
    explicit operator bool() const noexcept { return map_ != nullptr; }

    // Inserts or replaces; true when a value was replaced. Only property values (and null)
    // may go in (else invalid argument).
    bool Insert(hstring const& key, IInspectable const& value) const;
    // The value of the key; out of bounds when it is missing.
    IInspectable Lookup(hstring const& key) const;
    // The value of the key, or null when it is missing.
    IInspectable TryLookup(hstring const& key) const;
    bool HasKey(hstring const& key) const;
    // Out of bounds when the key is missing.
    void Remove(hstring const& key) const;
    void Clear() const;
    std::uint32_t Size() const;
    // The entries, by key.
    std::vector<IKeyValuePair<hstring, IInspectable>> Entries() const;

private:
    std::shared_ptr<std::map<hstring, IInspectable>> map_;
};

enum class CollectionChange : std::int32_t { Reset = 0, ItemInserted = 1, ItemRemoved = 2, ItemChanged = 3 };

struct IVectorChangedEventArgs {
    Collections::CollectionChange CollectionChange() const noexcept { return change; }
    std::uint32_t Index() const noexcept { return index; }
    Collections::CollectionChange change;
    std::uint32_t index;
};

// A vector that tells its listeners about every change (on the changing thread).
template <class T>
class IObservableVector {
public:
    IObservableVector() = default;
    IObservableVector(std::nullptr_t) {}
    explicit operator bool() const noexcept { return state_ != nullptr; }

    std::uint32_t Size() const { return static_cast<std::uint32_t>(state().items.size()); }
    T GetAt(std::uint32_t index) const { return state().items.at(checked(index, false)); }
    void SetAt(std::uint32_t index, T value) const {
        state().items.at(checked(index, false)) = std::move(value);
        changed(CollectionChange::ItemChanged, index);
    }
    void Append(T value) const {
        state().items.push_back(std::move(value));
        changed(CollectionChange::ItemInserted, Size() - 1);
    }
    void InsertAt(std::uint32_t index, T value) const {
        state().items.insert(state().items.begin() + checked(index, true), std::move(value));
        changed(CollectionChange::ItemInserted, index);
    }
    void RemoveAt(std::uint32_t index) const {
        state().items.erase(state().items.begin() + checked(index, false));
        changed(CollectionChange::ItemRemoved, index);
    }
    void Clear() const {
        state().items.clear();
        changed(CollectionChange::Reset, 0);
    }
    bool IndexOf(T const& value, std::uint32_t& index) const {
        auto& items = state().items;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i] == value) {
                index = static_cast<std::uint32_t>(i);
                return true;
            }
        return false;
    }
    std::vector<T> const& items() const { return state().items; }
    auto begin() const { return state().items.begin(); }
    auto end() const { return state().items.end(); }

    event_token VectorChanged(std::function<void(IObservableVector const&, IVectorChangedEventArgs const&)> handler) const {
        return state().changed.add(std::move(handler));
    }
    void VectorChanged(event_token token) const { state().changed.remove(token); }

    friend bool operator==(IObservableVector const&, IObservableVector const&) = default;

    struct State {
        std::vector<T> items;
        event<IObservableVector const&, IVectorChangedEventArgs const&> changed;
    };
    explicit IObservableVector(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    State& state() const {
        if (!state_) throw hresult_argument_null(u"vector");
        return *state_;
    }
    std::size_t checked(std::uint32_t index, bool end_allowed) const {
        if (index > Size() || (!end_allowed && index == Size())) throw hresult_out_of_bounds();
        return index;
    }
    void changed(CollectionChange change, std::uint32_t index) const {
        state().changed(*this, IVectorChangedEventArgs{change, index});
    }
    std::shared_ptr<State> state_;
};

}  // namespace winrt::Windows::Foundation::Collections

namespace winrt {

template <class T>
Windows::Foundation::Collections::IObservableVector<T> single_threaded_observable_vector(std::vector<T> items = {}) {
    auto state = std::make_shared<typename Windows::Foundation::Collections::IObservableVector<T>::State>();
    state->items = std::move(items);
    return Windows::Foundation::Collections::IObservableVector<T>(std::move(state));
}

}  // namespace winrt

namespace winrt::Windows::UI::Xaml::Data {

class PropertyChangedEventArgs {
public:
    explicit PropertyChangedEventArgs(hstring name) : name_(std::move(name)) {}
    hstring const& PropertyName() const noexcept { return name_; }

private:
    hstring name_;
};

// An object that tells its listeners when one of its properties changes.
class INotifyPropertyChanged {
public:
    virtual ~INotifyPropertyChanged() = default;
    event_token PropertyChanged(std::function<void(Foundation::IInspectable const&, PropertyChangedEventArgs const&)> handler) {
        return property_changed_.add(std::move(handler));
    }
    void PropertyChanged(event_token token) { property_changed_.remove(token); }

protected:
    void RaisePropertyChanged(hstring const& name, Foundation::IInspectable const& sender = nullptr) {
        property_changed_(sender, PropertyChangedEventArgs(name));
    }

private:
    event<Foundation::IInspectable const&, PropertyChangedEventArgs const&> property_changed_;
};

}  // namespace winrt::Windows::UI::Xaml::Data

namespace winrt::Windows::Storage::Streams {

// A byte buffer: Capacity bytes of room, of which the first Length are its content.
class Buffer {
public:
    explicit Buffer(std::uint32_t capacity);
    Buffer(std::nullptr_t) {}
    explicit operator bool() const noexcept { return bytes_ != nullptr; }

    std::uint32_t Capacity() const;
    std::uint32_t Length() const;
    // Beyond the capacity: invalid argument.
    void Length(std::uint32_t length) const;
    // All Capacity bytes.
    std::uint8_t* data() const;
    // The content (Length bytes) as a new array.
    std::vector<std::uint8_t> ToArray() const;
    // A buffer holding these bytes (Capacity = Length = their count).
    static Buffer FromArray(std::span<const std::uint8_t> bytes);

    friend bool operator==(Buffer const&, Buffer const&) = default;

private:
    struct Bytes {
        std::vector<std::uint8_t> storage;
        std::uint32_t length = 0;
    };
    std::shared_ptr<Bytes> bytes_;
};

using IBuffer = Buffer;

}  // namespace winrt::Windows::Storage::Streams

namespace winrt::Windows::Devices::Custom {

enum class IOControlAccessMode : std::int32_t { Any = 0, Read = 1, Write = 2, ReadWrite = 3 };
enum class IOControlBufferingMethod : std::int32_t { Buffered = 0, DirectInput = 1, DirectOutput = 2, Neither = 3 };

class IOControlCode {
public:
    // The function number has 12 bits (larger: invalid argument).
    IOControlCode(std::uint16_t device_type, std::uint16_t function, IOControlAccessMode access,
                  IOControlBufferingMethod buffering);
    std::uint16_t DeviceType() const noexcept { return device_type_; }
    std::uint16_t Function() const noexcept { return function_; }
    IOControlAccessMode AccessMode() const noexcept { return access_; }
    IOControlBufferingMethod BufferingMethod() const noexcept { return buffering_; }
    // (device type << 16) | (access << 14) | (function << 2) | method, as CTL_CODE builds it.
    std::uint32_t ControlCode() const noexcept;

private:
    std::uint16_t device_type_;
    std::uint16_t function_;
    IOControlAccessMode access_;
    IOControlBufferingMethod buffering_;
};

using IIOControlCode = IOControlCode;

}  // namespace winrt::Windows::Devices::Custom

namespace winrt::Windows::Foundation {

// An absolute URI: a scheme ("ms-settings") and what follows its colon.
class Uri {
public:
    // Invalid argument unless the text starts with a scheme (a letter, then letters, digits,
    // '+', '-' or '.') and a colon.
    explicit Uri(hstring const& text);
    hstring const& AbsoluteUri() const noexcept { return text_; }
    hstring SchemeName() const;  // lower case
    hstring ToString() const { return text_; }

private:
    hstring text_;
    std::size_t colon_ = 0;
};

}  // namespace winrt::Windows::Foundation
