// Helpers of the statistical-model tests: stored forms as strings, frame lists, hand-written
// binary records, and the loops that feed damaged forms to a loader.
#pragma once

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>

#include "alloc_cap.h"
#include "test_util.h"
#include "vimora/base/flow_item.h"
#include "vimora/error.h"

namespace vimora_test {

template <class T>
void load_xml_text(T& object, const std::string& text) {
    std::istringstream in(text);
    object.load_xml_stream(in);
}

template <class T>
std::string xml_text_of(const T& object, const std::string& root) {
    std::ostringstream out;
    object.dump_xml_stream(out, root);
    return out.str();
}

template <class T>
void load_binary_text(T& object, const std::string& bytes) {
    std::istringstream in(bytes);
    object.load_binary_stream(in);
}

template <class T>
std::string binary_of(const T& object) {
    std::ostringstream out;
    object.dump_binary_stream(out);
    return out.str();
}

// One frame per column.
inline std::shared_ptr<vimora::FlowItemVector> frames_of(const Eigen::MatrixXf& columns) {
    auto frames = std::make_shared<vimora::FlowItemVector>();
    for (Eigen::Index t = 0; t < columns.cols(); ++t)
        frames->push_back(Eigen::VectorXf(columns.col(t)));
    return frames;
}

// A binary form written field by field.
struct Bytes {
    std::string bytes;

    explicit Bytes(const std::string& start = "") : bytes(start) {}
    template <class T>
    Bytes& scalar(T value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Bytes& u32(std::uint32_t v) { return scalar(v); }
    // A matrix record: 64-bit rows and columns, then the elements row after row.
    template <class Derived>
    Bytes& record(const Eigen::DenseBase<Derived>& m) {
        scalar(static_cast<std::int64_t>(m.rows()));
        scalar(static_cast<std::int64_t>(m.cols()));
        for (Eigen::Index r = 0; r < m.rows(); ++r)
            for (Eigen::Index c = 0; c < m.cols(); ++c) scalar(m(r, c));
        return *this;
    }
};

// Whether two float arrays hold the same bits.
template <class A, class B>
bool same_bits(const A& a, const B& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// Stores `object` under each content type of a table, checks which form the file holds (a binary
// form begins with `magic`), and reads it back under the same content type into a fresh object
// handed to `check`.
template <class T>
void check_content_types(const T& object, const std::string& magic,
                         const std::function<void(const T&, const std::string&)>& check) {
    const TempDir dir;
    const struct {
        const char* content_type;
        bool xml;
    } cases[] = {{"text/xml", true},  {"text/xml;x=y", true}, {" text/xml ; charset=utf-8", true},
                 {"TEXT/XML", false}, {"", false},            {"application/octet-stream", false},
                 {"text/xml2", false}};
    for (const auto& c : cases) {
        const std::string file = dir.file("model");
        object.dump_storage(file, c.content_type);
        std::ifstream in(file, std::ios::binary);
        std::string start(magic.size(), '\0');
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start == magic, !c.xml) << c.content_type;
        T back;
        back.load_storage(file, c.content_type);
        check(back, c.content_type);
    }
}

// Runs `load` and reports what it raised: "ok", the library's message, or the name of the
// standard error it let through ("bad_lexical_cast", "bad_alloc", "bad_get", "out_of_range").
inline std::string outcome_of(const std::function<void()>& load) {
    try {
        load();
    } catch (const vimora::BaseRuntimeError& e) {
        return e.what();
    } catch (const boost::bad_lexical_cast&) {
        return "bad_lexical_cast";
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const boost::bad_get&) {
        return "bad_get";
    } catch (const std::out_of_range&) {
        return "out_of_range";
    }
    return "ok";
}

// Feeds every prefix of `good` shorter than `complete` bytes to `load`, which must refuse each
// of them, and then
// `rounds` copies with a few bytes overwritten, which it must load or refuse with an error;
// `use` runs on every copy that loads. Large claimed sizes must be refused without being
// allocated (the test binary caps allocations).
inline void damage_loop(const std::string& good, std::size_t complete,
                        const std::function<void(const std::string&)>& load,
                        const std::function<void()>& use, int rounds, std::uint32_t seed) {
    for (std::size_t n = 0; n < complete; ++n) {
        const std::string result = outcome_of([&] { load(good.substr(0, n)); });
        EXPECT_NE(result, "ok") << "prefix of " << n << " bytes";
    }
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round) {
        std::string bytes = good;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < changes; ++k)
            bytes[random() % bytes.size()] = static_cast<char>(random());
        if (outcome_of([&] { load(bytes); }) == "ok") use();
    }
}

}  // namespace vimora_test
