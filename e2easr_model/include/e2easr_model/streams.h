// Input streams over a caller's open FILE* and over a caller's memory block. Both read their
// source in chunks of 16384 bytes into a buffer of their own and serve reads, put-backs and
// seeks from it. The FILE* and the block stay the caller's: nothing here closes or frees them.
//
// Positions are those of the source (absolute file offsets, offsets from the block's start).
// Sources of 2 GiB or more, and files whose position or size cannot be told (pipes, terminals),
// are refused at construction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "e2easr_model/messages.h"

namespace stream_detail {

inline constexpr std::size_t kChunkBytes = 16384;
inline constexpr std::int64_t kLargestSource = std::numeric_limits<std::int32_t>::max();

[[noreturn]] inline void refuse(const SpeechMessage& message) {
    throw std::runtime_error(speechMessageText(message));
}

}  // namespace stream_detail

template <class CharT, class Traits = std::char_traits<CharT>>
class VornInputFPStreamBuf : public std::basic_streambuf<CharT, Traits> {
    static_assert(sizeof(CharT) == 1, "the stream buffers read bytes");
    using Base = std::basic_streambuf<CharT, Traits>;

public:
    using int_type = typename Base::int_type;
    using pos_type = typename Base::pos_type;
    using off_type = typename Base::off_type;

    // Reads `file` from its present position to the size it has now; the position is left
    // where it was.
    explicit VornInputFPStreamBuf(std::FILE* file) : buffer_(new CharT[stream_detail::kChunkBytes]), file_(file) {
        if (file_ == nullptr) stream_detail::refuse(speech_messages::kStreamNoFile);
        start_ = std::ftell(file_);
        if (start_ < 0 || std::fseek(file_, 0, SEEK_END) != 0)
            stream_detail::refuse(speech_messages::kStreamUntellable);
        end_ = std::ftell(file_);
        if (end_ < 0 || std::fseek(file_, start_, SEEK_SET) != 0)
            stream_detail::refuse(speech_messages::kStreamUntellable);
        if (end_ > stream_detail::kLargestSource)
            stream_detail::refuse(speech_messages::kStreamFileTooLarge);
        this->setg(buffer_.get(), buffer_.get(), buffer_.get());
    }

    VornInputFPStreamBuf(const VornInputFPStreamBuf&) = delete;
    VornInputFPStreamBuf& operator=(const VornInputFPStreamBuf&) = delete;

protected:
    int_type underflow() override {
        if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
        const long position = std::ftell(file_);
        if (position < 0 || position >= end_) return Traits::eof();
        const auto wanted = static_cast<std::size_t>(
            std::min<long>(end_ - position, static_cast<long>(stream_detail::kChunkBytes)));
        const std::size_t count = std::fread(buffer_.get(), 1, wanted, file_);
        if (count == 0) return Traits::eof();
        this->setg(buffer_.get(), buffer_.get(), buffer_.get() + count);
        return Traits::to_int_type(*this->gptr());
    }

    int_type pbackfail(int_type ch) override {
        if (Traits::eq_int_type(ch, Traits::eof())) return Traits::eof();
        if (this->eback() < this->gptr()) {
            this->gbump(-1);
            return ch;
        }
        const long position = std::ftell(file_);
        if (position < 0) return Traits::eof();
        const long target = position - unread() - 1;
        if (target < start_) return Traits::eof();
        if (std::fseek(file_, target - position, SEEK_CUR) != 0) return Traits::eof();
        emptyGetArea();
        return ch;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode which) override {
        if (way != std::ios_base::beg && way != std::ios_base::cur)
            stream_detail::refuse(speech_messages::kBadSeekDirection);
        off_type base = 0;
        if (way == std::ios_base::cur) {
            const long position = std::ftell(file_);
            if (position < 0) return pos_type(off_type(-1));
            base = position - unread();
        }
        off_type target = 0;
        if (__builtin_add_overflow(base, off, &target)) return pos_type(off_type(-1));
        return seekpos(pos_type(target), which);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        const off_type target = off_type(pos);
        if (target > end_ || std::fseek(file_, static_cast<long>(target), SEEK_SET) != 0)
            return pos_type(off_type(-1));
        emptyGetArea();
        return pos;
    }

    int sync() override { return -1; }

private:
    long unread() const { return static_cast<long>(this->egptr() - this->gptr()); }
    void emptyGetArea() { this->setg(buffer_.get(), buffer_.get(), buffer_.get()); }

    std::unique_ptr<CharT[]> buffer_;
    std::FILE* file_;
    long start_ = 0;  // position at construction; put-back never goes before it
    long end_ = 0;    // size at construction; reads never go past it
};

template <class CharT, class Traits = std::char_traits<CharT>>
class VornInputMemStreamBuf : public std::basic_streambuf<CharT, Traits> {
    static_assert(sizeof(CharT) == 1, "the stream buffers read bytes");
    using Base = std::basic_streambuf<CharT, Traits>;

public:
    using int_type = typename Base::int_type;
    using pos_type = typename Base::pos_type;
    using off_type = typename Base::off_type;

    // Reads the `size` bytes at `data`; nothing is copied before the first read.
    VornInputMemStreamBuf(const CharT* data, std::uint32_t size)
        : buffer_(new CharT[stream_detail::kChunkBytes]), begin_(data), size_(size), current_(data) {
        if (data == nullptr && size != 0) stream_detail::refuse(speech_messages::kStreamNullBlock);
        if (size > stream_detail::kLargestSource)
            stream_detail::refuse(speech_messages::kStreamBlockTooLarge);
        emptyGetArea();
    }

    VornInputMemStreamBuf(const VornInputMemStreamBuf&) = delete;
    VornInputMemStreamBuf& operator=(const VornInputMemStreamBuf&) = delete;

protected:
    int_type underflow() override {
        if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
        const std::size_t left = remaining();
        if (left == 0) return Traits::eof();
        const std::size_t count = std::min(left, stream_detail::kChunkBytes);
        Traits::copy(buffer_.get(), current_, count);
        current_ += count;
        this->setg(buffer_.get(), buffer_.get(), buffer_.get() + count);
        return Traits::to_int_type(*this->gptr());
    }

    int_type pbackfail(int_type ch) override {
        if (Traits::eq_int_type(ch, Traits::eof())) return Traits::eof();
        if (this->eback() < this->gptr()) {
            this->gbump(-1);
            return ch;
        }
        const off_type target = position() - 1;
        if (target < 0) return Traits::eof();
        current_ = begin_ + target;
        emptyGetArea();
        return ch;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode which) override {
        off_type base = 0;
        if (way == std::ios_base::cur)
            base = position();
        else if (way == std::ios_base::end)
            base = static_cast<off_type>(size_);
        else if (way != std::ios_base::beg)
            stream_detail::refuse(speech_messages::kBadSeekDirection);
        off_type target = 0;
        if (__builtin_add_overflow(base, off, &target)) return pos_type(off_type(-1));
        return seekpos(pos_type(target), which);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        const off_type target = off_type(pos);
        if (target < 0 || target > static_cast<off_type>(size_)) return pos_type(off_type(-1));
        current_ = begin_ + target;
        emptyGetArea();
        return pos;
    }

    int sync() override { return -1; }

private:
    std::size_t remaining() const { return size_ - static_cast<std::size_t>(current_ - begin_); }
    // Offset from the block's start of the next character a read returns.
    off_type position() const {
        return static_cast<off_type>(current_ - begin_) - (this->egptr() - this->gptr());
    }
    void emptyGetArea() { this->setg(buffer_.get(), buffer_.get(), buffer_.get()); }

    std::unique_ptr<CharT[]> buffer_;
    const CharT* begin_;
    std::uint32_t size_;
    const CharT* current_;  // next byte of the block not yet copied into the buffer
};

// A std::istream over a caller's FILE*, from its present position to its end.
class VornInputFPStream : public std::istream {
public:
    explicit VornInputFPStream(std::FILE* file)
        : std::istream(nullptr), buffer_(std::make_unique<VornInputFPStreamBuf<char>>(file)) {
        rdbuf(buffer_.get());
    }

private:
    std::unique_ptr<VornInputFPStreamBuf<char>> buffer_;
};

// A std::istream over a caller's memory block of `size` bytes.
class VornInputMemStream : public std::istream {
public:
    VornInputMemStream(const char* data, std::uint32_t size)
        : std::istream(nullptr), buffer_(std::make_unique<VornInputMemStreamBuf<char>>(data, size)) {
        rdbuf(buffer_.get());
    }

private:
    std::unique_ptr<VornInputMemStreamBuf<char>> buffer_;
};
