/*
 * Checks reading and writing of matrices in binary and text form, the choice between the two by
 * content type, and the byte order of single scalars. Binary tests build records by hand or with
 * the dump functions and read them back through string streams or through a buffer that cannot
 * seek. Records are consumed one after another from a stream, so several tests also depend on a
 * read stopping exactly at the end of its record. Refused input is checked by its message where
 * the loader raises BaseRuntimeError, and by exception type where memory allocation fails instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <sstream>

#include "vimora/error.h"
#include "vimora/io/matrix.h"

using namespace vimora;

namespace {

// Builds a record by hand: a 16-byte header holding the row count and then the column count as
// 64-bit integers in host order, followed by the payload. The counts are not checked against the
// payload, which lets tests claim sizes that the bytes do not back.
std::string record(std::int64_t rows, std::int64_t cols, const std::string& payload = {}) {
    std::string bytes(16, '\0');
    std::memcpy(bytes.data(), &rows, 8);
    std::memcpy(bytes.data() + 8, &cols, 8);
    return bytes + payload;
}

// Returns the message of the BaseRuntimeError raised by the load, or "no error" if it succeeds.
// Other exceptions, such as std::bad_alloc, pass through to the caller.
template <class T>
std::string expect_error(const std::string& text, bool binary) {
    std::istringstream in(text);
    try {
        if (binary)
            load_matrix_bin<T>(in);
        else
            load_matrix_text<T>(in);
    } catch (const BaseRuntimeError& e) {
        EXPECT_STREQ(e.file, "vimora/include/vimora/io/matrix");
        return e.what();
    }
    return "no error";
}

// A stream that cannot seek, like a pipe on standard input.
class PipeBuffer : public std::streambuf {
public:
    // The whole text becomes the get area, so reading past it gives end of file. Seeking is not
    // overridden, and the std::streambuf default reports failure. setg has to point into data_,
    // not into the moved-from argument.
    explicit PipeBuffer(std::string data) : data_(std::move(data)) {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

private:
    std::string data_;
};

}  // namespace

TEST(MatrixBinary, LayoutOfAFloatMatrix) {
    Eigen::MatrixXf m(2, 3);
    m << 1, 2, 3, 4, 5, 6;
    std::ostringstream out;
    dump_matrix_bin(out, m);
    const std::string bytes = out.str();
    // A 16-byte header plus 6 floats of 4 bytes gives 40.
    ASSERT_EQ(bytes.size(), 40u);
    float elements[6];
    std::memcpy(elements, bytes.data() + 16, sizeof elements);
    EXPECT_EQ(bytes.substr(0, 16), record(2, 3));
    // Elements lie in the record row by row, although Eigen stores this matrix by columns. Written
    // in memory order they would read 1, 4, 2, 5, 3, 6.
    EXPECT_EQ(std::vector<float>(elements, elements + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    std::istringstream in(bytes);
    const Eigen::MatrixXf back = load_matrix_bin<float>(in);
    EXPECT_EQ(back, m);
    EXPECT_EQ(back(1, 0), 4.0f);
}

TEST(MatrixBinary, BackToBackAndVectors) {
    Eigen::VectorXf v(3);
    v << 7, 8, 9;
    Eigen::MatrixXf m(1, 2);
    m << -1, 0.5f;
    std::stringstream io;
    dump_matrix_bin(io, v);
    dump_matrix_bin(io, m);
    // The vector is written as a 3 by 1 matrix, so both records have a full header: 16 + 12 and 16
    // + 8, 52 bytes together.
    EXPECT_EQ(io.str().size(), 16u + 12u + 16u + 8u);
    const Eigen::MatrixXf first = load_matrix_bin<float>(io);
    EXPECT_EQ(first.rows(), 3);
    EXPECT_EQ(first.cols(), 1);
    EXPECT_EQ(Eigen::VectorXf(first), v);
    EXPECT_EQ(load_matrix_bin<float>(io), m);
    // Nothing may be left over: the two loads must have consumed precisely their own bytes.
    EXPECT_EQ(io.peek(), std::char_traits<char>::eof());
}

TEST(MatrixBinary, AddedWritersRoundTrip) {
    std::stringstream io;
    VectorXh hv(3);
    // These are compared as raw 16-bit patterns, including one with the top bit set.
    hv << 0x3C00, 0x7BFF, 0x8001;
    MatrixXh hm(2, 2);
    hm << 1, 2, 3, 4;
    Eigen::VectorXi iv(2);
    iv << -5, 2147483647;
    Eigen::MatrixXd dm(2, 2);
    dm << 1e300, -2.5, 3, std::numeric_limits<double>::infinity();
    Eigen::VectorXd dv(1);
    dv << 0.125;
    dump_matrix_bin(io, hv);
    dump_matrix_bin(io, hm);
    dump_matrix_bin(io, iv);
    dump_matrix_bin(io, dm);
    dump_matrix_bin(io, dv);
    // A vector comes back as a matrix of one column, so the expected vector is converted before
    // comparing.
    EXPECT_EQ(MatrixXh(load_matrix_bin<std::uint16_t>(io)), MatrixXh(hv));
    EXPECT_EQ(load_matrix_bin<std::uint16_t>(io), hm);
    EXPECT_EQ(Eigen::MatrixXi(load_matrix_bin<std::int32_t>(io)), Eigen::MatrixXi(iv));
    EXPECT_EQ(load_matrix_bin<double>(io), dm);
    EXPECT_EQ(Eigen::MatrixXd(load_matrix_bin<double>(io)), Eigen::MatrixXd(dv));
}

TEST(MatrixBinary, RefusedCounts) {
    const std::string failed = "Failed to read matrix binary";
    EXPECT_EQ(expect_error<float>("", true), failed);
    EXPECT_EQ(expect_error<float>(record(0, 5), true), failed);
    EXPECT_EQ(expect_error<float>(record(5, 0), true), failed);
    EXPECT_EQ(expect_error<float>(record(-1, 5), true), failed);
    EXPECT_EQ(expect_error<float>(record(5, -1), true), failed);
    // Four floats need 16 bytes and the payload has 15.
    EXPECT_EQ(expect_error<float>(record(2, 2, std::string(15, 'x')), true), failed);
    // 2^60 elements of 8 bytes make 2^63 bytes, one more than a signed 64-bit count can hold.
    EXPECT_EQ(expect_error<double>(record(1LL << 40, 1LL << 20), true), failed);
    // 2^62 elements of 4 bytes make 2^64 bytes, which would wrap to 0 in 64-bit arithmetic and
    // look like a tiny record.
    EXPECT_EQ(expect_error<float>(record(2, std::int64_t{1} << 61), true), failed);
    // Here the element count itself, 2^80, exceeds 64 bits. The result is std::bad_alloc rather
    // than a read error, so expect_error cannot be used.
    std::istringstream huge(record(std::int64_t{1} << 40, std::int64_t{1} << 40));
    EXPECT_THROW(load_matrix_bin<float>(huge), std::bad_alloc);

    // An empty matrix can be written, but not read back.
    std::stringstream io;
    dump_matrix_bin(io, Eigen::MatrixXf(0, 4));
    EXPECT_EQ(io.str(), record(0, 4));
    EXPECT_THROW(load_matrix_bin<float>(io), BaseRuntimeError);
}

TEST(MatrixBinary, UnseekableStreams) {
    Eigen::MatrixXf m = Eigen::MatrixXf::Random(300, 1000);  // more than one read chunk
    std::ostringstream out;
    dump_matrix_bin(out, m);
    PipeBuffer pipe(out.str());
    std::istream in(&pipe);
    EXPECT_EQ(load_matrix_bin<float>(in), m);

    // A claimed 4 GiB record on a short pipe fails without claiming the memory.
    PipeBuffer short_pipe(record(1 << 20, 1 << 10, std::string(64, 'x')));
    std::istream short_in(&short_pipe);
    EXPECT_THROW(load_matrix_bin<float>(short_in), BaseRuntimeError);
}

TEST(MatrixBinary, MutatedRecordsEndInErrorsOnly) {
    Eigen::MatrixXf m = Eigen::MatrixXf::Random(4, 5);
    std::ostringstream out;
    dump_matrix_bin(out, m);
    dump_matrix_bin(out, Eigen::VectorXf::Ones(3));
    const std::string good = out.str();
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = good;
        // Rounds rotate through three kinds of damage: a cut at a random length, changed bytes
        // within the first header, and changed bytes anywhere. The cut is always shorter than the
        // good text, since the remainder is below its size.
        if (round % 3 == 0) {
            bytes.resize(random() % bytes.size());
        } else {
            const int flips = 1 + random() % 4;
            for (int k = 0; k < flips; ++k) {
                const std::size_t at = random() % (round % 3 == 1 ? 16 : bytes.size());
                bytes[at] = static_cast<char>(random());
            }
        }
        // The same bytes go through a seekable and an unseekable stream. Either a normal result or
        // one of the two caught exceptions is acceptable; another exception would fail the test.
        for (bool pipe : {false, true}) {
            PipeBuffer buffer(bytes);
            std::istringstream seekable(bytes);
            std::istream piped(&buffer);
            std::istream& in = pipe ? piped : seekable;
            try {
                const Eigen::MatrixXf a = load_matrix_bin<float>(in);
                const Eigen::MatrixXf b = load_matrix_bin<float>(in);
                EXPECT_LE(a.size() + b.size(), 40);  // whatever was read fits in the stream
            } catch (const BaseRuntimeError&) {
            } catch (const std::bad_alloc&) {
            }
        }
    }
}

TEST(MatrixText, Tables) {
    struct Case {
        const char* text;
        Eigen::MatrixXf expected;
    };
    Eigen::MatrixXf two(2, 2);
    two << 1, 2, 3, 4;
    Eigen::MatrixXf one_row(1, 2);
    one_row << 1, 2;
    // Between them the cases cover spaces, tabs and single commas as separators, CRLF line ends, a
    // last line without a newline, and comment or blank lines before, between and after the rows.
    const Case cases[] = {
        {"1 2\n3 4\n", two},
        {"1,2\r\n3,4", two},
        {"  # comment\n\n1\t2\n", one_row},
        {"\t1 2  \n# x\n 3 4\n\n", two},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(load_matrix_text<float>(in), c.expected) << c.text;
    }
}

TEST(MatrixText, Floats) {
    // Names of special values are read regardless of case, with an optional sign, and nan may
    // carry a parenthesised argument.
    std::istringstream in("-inf nan(1) Infinity +1.5e3 -NaN iNf\n");
    const Eigen::MatrixXf m = load_matrix_text<float>(in);
    ASSERT_EQ(m.cols(), 6);
    EXPECT_EQ(m(0, 0), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(m(0, 1)));
    EXPECT_EQ(m(0, 2), std::numeric_limits<float>::infinity());
    EXPECT_EQ(m(0, 3), 1500.0f);
    EXPECT_TRUE(std::isnan(m(0, 4)));
    // The sign of a NaN survives parsing; isnan alone would not show that.
    EXPECT_TRUE(std::signbit(m(0, 4)));
    EXPECT_EQ(m(0, 5), std::numeric_limits<float>::infinity());
    std::istringstream ints("-2147483648 +7\n");
    // The lowest int is written as a subtraction because the literal 2147483648 does not fit in an
    // int.
    EXPECT_EQ(load_matrix_text<std::int32_t>(ints)(0, 0), -2147483647 - 1);
    std::istringstream doubles("1e300\n");
    // 1e300 is beyond the range of float, so it can only come out right if it is parsed as double.
    EXPECT_EQ(load_matrix_text<double>(doubles)(0, 0), 1e300);
}

TEST(MatrixText, Errors) {
    const std::string parse = "Parse error in load_matrix_text";
    // A comma followed by a space, a trailing comma, and a number that stops before its exponent
    // or digits are complete are refused, not read up to the bad character.
    for (const char* text : {"1, 2\n", "1,2,\n", "1 abc\n", "1 2e\n", "1 2e+\n", "1 -\n"})
        EXPECT_EQ(expect_error<float>(text, false), parse) << text;
    // Integer tables take decimal digits only: no fraction, hexadecimal or exponent, and
    // 2147483648 is one above the largest value.
    for (const char* text : {"1.5\n", "0x10\n", "2147483648\n", "1e3\n"})
        EXPECT_EQ(expect_error<std::int32_t>(text, false), parse) << text;
    EXPECT_EQ(expect_error<float>("1 2\n3\n", false), "Column-size error");
    // Comment and blank lines add no rows, so a text made of them counts as empty.
    EXPECT_EQ(expect_error<float>("# only\n\n   \n", false), "Empty matrix (ncol == 0)");
    EXPECT_EQ(expect_error<float>("", false), "Empty matrix (ncol == 0)");

    std::istringstream failed("1 2\n");
    failed.setstate(std::ios::badbit);  // a failed stream ends the reading
    EXPECT_THROW(load_matrix_text<float>(failed), BaseRuntimeError);
}

TEST(MatrixDispatch, ContentTypes) {
    const std::string text = "1 2\n";
    Eigen::MatrixXf m(1, 2);
    m << 1, 2;
    for (const char* type : {"text/plain", "text/tab-separated-values"}) {
        std::istringstream in(text);
        EXPECT_EQ(load_matrix<float>(in, type), m);
    }
    std::ostringstream out;
    dump_matrix_bin(out, m);
    // Any type here other than the two exact text names is read as binary, including text/csv. The
    // match respects case and trailing spaces.
    for (const char* type : {"", "text/csv", "TEXT/PLAIN", "text/plain "}) {
        std::istringstream in(out.str());
        EXPECT_EQ(load_matrix<float>(in, type), m) << type;
    }
}

TEST(MatrixScalars, ByteOrder) {
    std::stringstream io;
    dump_scalar_bin<std::int32_t>(io, 0x01020304, false);
    dump_scalar_bin<std::int32_t>(io, 0x01020304, true);
    dump_scalar_bin<std::int64_t>(io, -2, true);
    dump_scalar_bin<double>(io, 2.5, false);
    // With false the dump puts the low byte first, with true the high byte first.
    EXPECT_EQ(io.str().substr(0, 8), std::string("\x04\x03\x02\x01\x01\x02\x03\x04", 8));
    // The load flag runs opposite to the dump flag: bytes dumped with false are loaded with true,
    // and the reverse. Passing the same value to both would return the bytes swapped.
    EXPECT_EQ(load_scalar_bin<std::int32_t>(io, true), 0x01020304);
    EXPECT_EQ(load_scalar_bin<std::int32_t>(io, false), 0x01020304);
    EXPECT_EQ(load_scalar_bin<std::int64_t>(io, false), -2);
    EXPECT_EQ(load_scalar_bin<double>(io, true), 2.5);
}
