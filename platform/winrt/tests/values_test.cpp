// Property values, boxes, value sets and their wire form, buffers, control codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "value_codec.h"
#include "winrt/values.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;
using winrt::Windows::Devices::Custom::IOControlAccessMode;
using winrt::Windows::Devices::Custom::IOControlBufferingMethod;
using winrt::Windows::Devices::Custom::IOControlCode;
using winrt::Windows::Storage::Streams::Buffer;

namespace shellspace {
struct NavigateParam {
    bool bHeadphonesMode = false;
    std::int32_t iDrvGen = 0;
};
struct OtherParam {
    std::int32_t iDrvGen = 0;
};
}  // namespace shellspace

// Supplies the class name that a boxed record reports. A specialization must be declared before
// the first use that would instantiate the template for that type, so it stands ahead of the
// tests.
template <>
struct winrt::impl::record_name<shellspace::NavigateParam> {
    static constexpr std::u16string_view value = u"MarlowStore.MainPage_SP+NavigateParam";
};
// Differs from the name above only in the page part, HP against SP, so the two records share the
// ending "NavigateParam" but not the full name.
template <>
struct winrt::impl::record_name<shellspace::OtherParam> {
    static constexpr std::u16string_view value = u"MarlowStore.MainPage_HP+NavigateParam";
};

namespace {

// Test bytes that depend on their position: 1, 8, 15, 22 and so on, wrapping from 253 to 4 at
// index 37. Since 7 and 256 share no factor, the pattern repeats only after 256 bytes, so a lost
// or shifted byte shows.
std::vector<std::uint8_t> bytes_of(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

TEST(Values, EveryTypeRoundTripsThroughTheWireForm) {
    // Picks the edges of each type: both ends of the unsigned range, the lowest signed value, a
    // fraction without an exact binary form, empty text and empty bytes, a character that needs a
    // surrogate pair, a null value and an empty key.
    const std::vector<std::pair<hstring, IInspectable>> entries = {
        {u"u32 zero", box_value(0u)},
        {u"u32 max", box_value(0xFFFFFFFFu)},
        {u"i32 min", box_value(INT32_MIN)},
        {u"true", box_value(true)},
        {u"false", box_value(false)},
        {u"double", box_value(-0.1)},
        {u"double inf", box_value(INFINITY)},
        {u"empty text", box_value(hstring())},
        {u"japanese", box_value(u"ただいま処理に時間がかかっています𠮷")},
        {u"no bytes", box_value(std::vector<std::uint8_t>{})},
        {u"520 bytes", box_value(bytes_of(520))},
        {u"null", nullptr},
        {u"", box_value(1u)},
    };
    ValueSet set;
    for (auto const& [k, v] : entries) set.Insert(k, v);
    const ValueSet back = impl::decode_value_set(impl::encode_value_set(set));
    // With equal sizes and each key found below, no entry was dropped, merged or added on the way.
    ASSERT_EQ(back.Size(), entries.size());
    for (auto const& [key, value] : entries) {
        SCOPED_TRACE(to_string(key));
        ASSERT_TRUE(back.HasKey(key));
        const IInspectable got = back.Lookup(key);
        // HasKey has already passed, so this tells a stored null from a missing key.
        if (!value) {
            EXPECT_FALSE(got);
            continue;
        }
        // The types are compared before the values, because a getter for another type throws
        // instead of converting.
        const auto want = IPropertyValue::From(value), have = IPropertyValue::From(got);
        ASSERT_EQ(have.Type(), want.Type());
        switch (want.Type()) {
            case PropertyType::UInt32: EXPECT_EQ(have.GetUInt32(), want.GetUInt32()); break;
            case PropertyType::Int32: EXPECT_EQ(have.GetInt32(), want.GetInt32()); break;
            case PropertyType::Boolean: EXPECT_EQ(have.GetBoolean(), want.GetBoolean()); break;
            case PropertyType::Double: EXPECT_EQ(have.GetDouble(), want.GetDouble()); break;
            case PropertyType::String: EXPECT_EQ(have.GetString(), want.GetString()); break;
            case PropertyType::UInt8Array: EXPECT_EQ(have.GetUInt8Array(), want.GetUInt8Array()); break;
            // Reached when an entry of a type without a comparison above is added to the table;
            // add its case here as well.
            default: FAIL();
        }
    }
}

TEST(Values, TypeQueriesAndTextForms) {
    struct Case {
        IInspectable value;
        PropertyType type;
        hstring text;
    };
    // 2147541028 is above the signed maximum of 2147483647, so printing it as a signed number
    // would give -2147426268. A byte array gives its type name, not its contents.
    const Case cases[] = {
        {box_value(2147541028u), PropertyType::UInt32, u"2147541028"},
        {box_value(-5), PropertyType::Int32, u"-5"},
        {box_value(true), PropertyType::Boolean, u"True"},
        {box_value(0.5), PropertyType::Double, u"0.5"},
        {box_value(u"exit"), PropertyType::String, u"exit"},
        {box_value(bytes_of(4)), PropertyType::UInt8Array, u"System.Byte[]"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(IPropertyValue::From(c.value).Type(), c.type);
        EXPECT_EQ(c.value.ToString(), c.text);
    }
    // Unboxing needs the exact type and does no conversion: 9 would fit an Int32, yet the fallback
    // -1 comes back below because the box holds a UInt32.
    EXPECT_THROW(IPropertyValue::From(box_value(1u)).GetString(), hresult_invalid_cast);
    EXPECT_THROW(unbox_value<hstring>(box_value(1u)), hresult_invalid_cast);
    EXPECT_EQ(unbox_value<std::uint32_t>(box_value(9u)), 9u);
    EXPECT_EQ(unbox_value_or<std::int32_t>(box_value(9u), -1), -1);
}

TEST(Values, BoxedRecordsKnowTheirTypeAndFullName) {
    const IInspectable boxed = box_value(shellspace::NavigateParam{true, 9});
    EXPECT_EQ(boxed.GetRuntimeClassName(), u"MarlowStore.MainPage_SP+NavigateParam");
    // try_unbox gives a pointer to the boxed record, null for another type or a null box, so this
    // must hold before the next line reads through it.
    ASSERT_NE(try_unbox<shellspace::NavigateParam>(boxed), nullptr);
    EXPECT_EQ(try_unbox<shellspace::NavigateParam>(boxed)->iDrvGen, 9);
    EXPECT_EQ(try_unbox<shellspace::OtherParam>(boxed), nullptr);  // same shape, other type
    EXPECT_EQ(try_unbox<bool>(boxed), nullptr);
    EXPECT_EQ(try_unbox<shellspace::NavigateParam>(box_value(true)), nullptr);
    EXPECT_EQ(try_unbox<shellspace::NavigateParam>(nullptr), nullptr);
    EXPECT_THROW(unbox_value<shellspace::OtherParam>(boxed), hresult_invalid_cast);
    // A record is not a property value, so the conversion gives null instead of throwing.
    EXPECT_FALSE(IPropertyValue::From(boxed));
    // A record does not travel in a value set.
    EXPECT_THROW(ValueSet().Insert(u"param", boxed), hresult_invalid_argument);
}

// Joins hand-made parts into one encoding: a 32-bit entry count, then for each entry its key, a
// 16-bit type number and the value's bytes. Building it apart from the encoder lets the tests form
// input that the encoder would not write.
std::vector<std::uint8_t> wire(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Least significant byte first, whatever the host's byte order: 100 becomes 64 00 00 00.
std::vector<std::uint8_t> u32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
// Same order in two bytes: 1025, which is 0x0401, becomes 01 04.
std::vector<std::uint8_t> u16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
// The length counts UTF-16 units, not bytes: "k" becomes 01 00 00 00 6B 00. Units are copied
// unchecked, so lone surrogates can be written, and string values use the same form.
std::vector<std::uint8_t> key(std::u16string_view k) {
    auto out = u32(static_cast<std::uint32_t>(k.size()));
    for (char16_t c : k) {
        out.push_back(std::uint8_t(c));
        out.push_back(std::uint8_t(c >> 8));
    }
    return out;
}

TEST(Values, MalformedEncodingsAreRefusedWithAClearError) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // The type numbers in use are 0 for null, 5 for UInt32, 11 for Boolean, 12 for String and 1025
    // for a byte array. Lengths are checked against what is left: the key that claims 100 units
    // needs 200 bytes and has 2, and the array claims 5 bytes and has 2. A count of zero followed
    // by one more byte is refused too.
    const Case cases[] = {
        {"empty", {}},
        {"count without entries", u32(1)},
        {"count beyond the data", u32(0x7FFFFFFF)},
        {"key past the end", wire({u32(1), u32(100), {0x61, 0}})},
        {"unpaired high surrogate in a key", wire({u32(1), key(u"\xD800"), u16(0)})},
        {"lone low surrogate in a string", wire({u32(1), key(u"k"), u16(12), key(u"a\xDC00")})},
        {"unknown type", wire({u32(1), key(u"k"), u16(7), u32(0)})},
        {"boolean 2", wire({u32(1), key(u"k"), u16(11), {2}})},
        {"truncated UInt32", wire({u32(1), key(u"k"), u16(5), {1, 2}})},
        {"array longer than the data", wire({u32(1), key(u"k"), u16(1025), u32(5), {1, 2}})},
        {"duplicate key", wire({u32(2), key(u"k"), u16(0), key(u"k"), u16(0)})},
        {"trailing bytes", wire({u32(0), {0}})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Returning at all is the failure here. An exception of another type is not caught, so
            // it fails the test as well.
            impl::decode_value_set(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (hresult_invalid_argument const& e) {
            EXPECT_NE(e.message().find(u"Malformed value set"), hstring::npos);
        }
    }
}

TEST(Values, RandomCorruptionNeverReadsOutOfBounds) {
    ValueSet set;
    set.Insert(u"request", box_value(0x8000E024u));
    set.Insert(u"payload", box_value(bytes_of(68)));
    set.Insert(u"WCHAR", box_value(u"Realtek Speaker"));
    const auto good = impl::encode_value_set(set);
    // A fixed seed gives the same 3000 inputs on each run, so a failure can be repeated.
    std::mt19937 random(28);
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        auto bytes = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        // One to four bytes are overwritten, possibly with the value they had. The right side of
        // an assignment is evaluated first since C++17, which keeps the order of the two draws
        // fixed.
        for (int e = 0; e < edits; ++e) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        // About one round in three also cuts the data to between zero and size - 1 bytes.
        if (random() % 3 == 0) bytes.resize(random() % bytes.size());
        try {
            // Both outcomes are fine, since a change inside the payload can leave a valid set.
            // Only an exception other than the invalid argument ends the test.
            impl::decode_value_set(bytes);
        } catch (hresult_invalid_argument const&) {
            ++refused;
        }
    }
    // Shows that the edits do reach the decoder's checks; if each round decoded, the loop would
    // prove little.
    EXPECT_GT(refused, 0);
}

TEST(Values, ValueSetLookups) {
    ValueSet set;
    // Insert returns whether it replaced a value: false for a new key, true for the second insert,
    // whose value wins.
    EXPECT_FALSE(set.Insert(u"a", box_value(1u)));
    EXPECT_TRUE(set.Insert(u"a", box_value(2u)));
    EXPECT_EQ(unbox_value<std::uint32_t>(set.Lookup(u"a")), 2u);
    // For a missing key TryLookup gives null, while Lookup and Remove throw.
    EXPECT_FALSE(set.TryLookup(u"b"));
    EXPECT_THROW(set.Lookup(u"b"), hresult_out_of_bounds);
    EXPECT_THROW(set.Remove(u"b"), hresult_out_of_bounds);
    set.Remove(u"a");
    EXPECT_EQ(set.Size(), 0u);
}

TEST(Values, BufferLengthStaysWithinItsCapacity) {
    Buffer buffer(4);
    EXPECT_EQ(buffer.Capacity(), 4u);
    EXPECT_EQ(buffer.Length(), 0u);
    // Writing through data() does not move the length, so Length(2) has to follow; ToArray then
    // gives two of the four bytes.
    std::memcpy(buffer.data(), "\x01\x02\x03\x04", 4);
    buffer.Length(2);
    EXPECT_EQ(buffer.ToArray(), (std::vector<std::uint8_t>{1, 2}));
    // 5 is above the capacity of 4, and a buffer does not grow to fit.
    EXPECT_THROW(buffer.Length(5), hresult_invalid_argument);
    const auto copy = Buffer::FromArray(bytes_of(3));
    EXPECT_EQ(copy.Capacity(), 3u);
    EXPECT_EQ(copy.ToArray(), bytes_of(3));
}

TEST(Values, IoControlCodesAreBuiltAsCtlCode) {
    struct Case {
        std::uint16_t device, function;
        IOControlAccessMode access;
        IOControlBufferingMethod method;
        std::uint32_t code;
    };
    // The code is device << 16 | access << 14 | function << 2 | method. In the first row 0x808 <<
    // 2 is 0x2020, read and write access adds 0xC000 and buffered adds 0, giving 0xE020 below
    // device 0x8000.
    const Case cases[] = {
        {0x8000, 0x808, IOControlAccessMode::ReadWrite, IOControlBufferingMethod::Buffered, 0x8000E020},
        {0x8000, 0x87F, IOControlAccessMode::ReadWrite, IOControlBufferingMethod::Buffered, 0x8000E1FC},
        {0x0022, 0x001, IOControlAccessMode::Any, IOControlBufferingMethod::Neither, 0x00220007},
        {0xFFFF, 0xFFF, IOControlAccessMode::Read, IOControlBufferingMethod::DirectOutput, 0xFFFF7FFE},
    };
    for (auto const& c : cases) EXPECT_EQ(IOControlCode(c.device, c.function, c.access, c.method).ControlCode(), c.code);
    // The function field has 12 bits. 0x1000 << 2 is 0x4000, which would spill into the access
    // bits, so it is refused instead of masked.
    EXPECT_THROW(IOControlCode(0x8000, 0x1000, IOControlAccessMode::Any, IOControlBufferingMethod::Buffered),
                 hresult_invalid_argument);
}

TEST(Values, ObservableVectorReportsEveryChange) {
    auto vector = single_threaded_observable_vector<int>();
    std::vector<std::pair<CollectionChange, std::uint32_t>> seen;
    // The handler fills a local by reference, and the list is compared right after the last
    // change, so the events must arrive during the calls themselves.
    vector.VectorChanged([&](auto const&, IVectorChangedEventArgs const& e) { seen.emplace_back(e.CollectionChange(), e.Index()); });
    // The contents go 1; 1 2; 0 1 2; 0 1 5; 0 5; then empty. An append reports the index the new
    // item got, and Clear reports a single Reset with index 0 instead of one removal per item.
    vector.Append(1);
    vector.Append(2);
    vector.InsertAt(0, 0);
    vector.SetAt(2, 5);
    vector.RemoveAt(1);
    vector.Clear();
    const std::vector<std::pair<CollectionChange, std::uint32_t>> want = {
        {CollectionChange::ItemInserted, 0}, {CollectionChange::ItemInserted, 1}, {CollectionChange::ItemInserted, 0},
        {CollectionChange::ItemChanged, 2},  {CollectionChange::ItemRemoved, 1},  {CollectionChange::Reset, 0}};
    EXPECT_EQ(seen, want);
    EXPECT_THROW(vector.GetAt(0), hresult_out_of_bounds);
}

TEST(Values, UrisNeedAScheme) {
    // Schemes ignore case, so the name comes back in lower case.
    EXPECT_EQ(Uri(u"MS-Settings:privacy-microphone").SchemeName(), u"ms-settings");
    // In order: nothing at all, no colon, an empty scheme, a scheme that starts with a digit, and
    // one with a space in it.
    for (const char16_t* bad : {u"", u"privacy", u":x", u"1ms:x", u"ms settings:x"})
        EXPECT_THROW(Uri{bad}, hresult_invalid_argument) << to_string(bad);
}

}  // namespace
