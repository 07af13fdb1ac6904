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

// What both buffers share: the chunk buffer with the get area inside it, put-back, the
// relative seeks and the failing sync.
template <class CharT, class Traits>
class ChunkStreamBuf : public std::basic_streambuf<CharT, Traits> {
    static_assert(sizeof(CharT) == 1, "the stream buffers read bytes");
    using Base = std::basic_streambuf<CharT, Traits>;

public:
    using int_type = typename Base::int_type;
    using pos_type = typename Base::pos_type;
    using off_type = typename Base::off_type;

    ChunkStreamBuf(const ChunkStreamBuf&) = delete;
    ChunkStreamBuf& operator=(const ChunkStreamBuf&) = delete;

protected:
    ChunkStreamBuf() : buffer_(new CharT[kChunkBytes]) { emptyGetArea(); }

    // The source position just past the chunk in the buffer, where the next chunk starts;
    // negative when it cannot be told.
    virtual off_type sourcePosition() const = 0;
    // Where an end-relative seek counts from; a source without one refuses that direction.
    virtual off_type endPosition() const { raiseSpeechError(speech_messages::kBadSeekDirection); }
    // Moves the source to `target` so that the next read starts there; false when it cannot.
    virtual bool putBackTo(off_type target) = 0;

    // Steps back inside the chunk, or moves the source one character back. The character in
    // the buffer is not replaced by `ch`.
    int_type pbackfail(int_type ch) override {
        if (Traits::eq_int_type(ch, Traits::eof())) return Traits::eof();
        if (this->eback() < this->gptr()) {
            this->gbump(-1);
            return ch;
        }
        const off_type position = readPosition();
        if (position <= 0 || !putBackTo(position - 1)) return Traits::eof();
        emptyGetArea();
        return ch;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir way,
                     std::ios_base::openmode which) override {
        off_type base = 0;
        if (way == std::ios_base::cur)
            base = readPosition();
        else if (way == std::ios_base::end)
            base = endPosition();
        else if (way != std::ios_base::beg)
            raiseSpeechError(speech_messages::kBadSeekDirection);
        off_type target = 0;
        if (base < 0 || __builtin_add_overflow(base, off, &target)) return pos_type(off_type(-1));
        return this->seekpos(pos_type(target), which);
    }

    int sync() override { return -1; }

    // The source position of the next character a read returns; negative when it cannot be
    // told.
    off_type readPosition() const {
        const off_type position = sourcePosition();
        return position < 0 ? -1 : position - unread();
    }
    // A seek to a position inside the chunk in the buffer (either end included) only moves the
    // get area: nothing is read again, and the source stays just past the chunk. False, and
    // nothing moved, for any other position.
    bool seekInsideChunk(off_type target) {
        const off_type after = sourcePosition();
        const off_type before = after - static_cast<off_type>(this->egptr() - this->eback());
        if (after < 0 || target < before || target > after) return false;
        this->setg(this->eback(), this->egptr() - (after - target), this->egptr());
        return true;
    }

    CharT* chunk() const { return buffer_.get(); }
    void setChunk(std::size_t count) { this->setg(chunk(), chunk(), chunk() + count); }
    void emptyGetArea() { setChunk(0); }
    off_type unread() const { return static_cast<off_type>(this->egptr() - this->gptr()); }

private:
    std::unique_ptr<CharT[]> buffer_;
};

}  // namespace stream_detail

template <class CharT, class Traits = std::char_traits<CharT>>
class VornInputFPStreamBuf : public stream_detail::ChunkStreamBuf<CharT, Traits> {
    using Base = stream_detail::ChunkStreamBuf<CharT, Traits>;

public:
    using typename Base::int_type;
    using typename Base::off_type;
    using typename Base::pos_type;

    // Reads `file` from its present position to the size it has now; the position is left
    // where it was.
    explicit VornInputFPStreamBuf(std::FILE* file) : file_(file) {
        if (file_ == nullptr) raiseSpeechError(speech_messages::kStreamNoFile);
        start_ = std::ftell(file_);
        if (start_ < 0 || std::fseek(file_, 0, SEEK_END) != 0)
            raiseSpeechError(speech_messages::kStreamUntellable);
        end_ = std::ftell(file_);
        if (end_ < 0 || std::fseek(file_, start_, SEEK_SET) != 0)
            raiseSpeechError(speech_messages::kStreamUntellable);
        if (end_ > stream_detail::kLargestSource)
            raiseSpeechError(speech_messages::kStreamFileTooLarge);
    }

protected:
    int_type underflow() override {
        if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
        const long position = std::ftell(file_);
        if (position < 0 || position >= end_) return Traits::eof();
        const auto wanted = static_cast<std::size_t>(
            std::min<long>(end_ - position, static_cast<long>(stream_detail::kChunkBytes)));
        const std::size_t count = std::fread(this->chunk(), 1, wanted, file_);
        if (count == 0) return Traits::eof();
        this->setChunk(count);
        return Traits::to_int_type(*this->gptr());
    }

    // Absolute file offsets: 0 is the start of the file, also for a stream built further on.
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        const off_type target = off_type(pos);
        if (this->seekInsideChunk(target)) return pos;
        if (target > end_ || std::fseek(file_, static_cast<long>(target), SEEK_SET) != 0)
            return pos_type(off_type(-1));
        this->emptyGetArea();
        return pos;
    }

    off_type sourcePosition() const override { return std::ftell(file_); }

    bool putBackTo(off_type target) override {
        if (target < start_) return false;
        const long position = std::ftell(file_);
        return position >= 0 &&
               std::fseek(file_, static_cast<long>(target) - position, SEEK_CUR) == 0;
    }

private:
    std::FILE* file_;
    long start_ = 0;  // position at construction; put-back never goes before it
    long end_ = 0;    // size at construction; reads never go past it
};

template <class CharT, class Traits = std::char_traits<CharT>>
class VornInputMemStreamBuf : public stream_detail::ChunkStreamBuf<CharT, Traits> {
    using Base = stream_detail::ChunkStreamBuf<CharT, Traits>;

public:
    using typename Base::int_type;
    using typename Base::off_type;
    using typename Base::pos_type;

    // Reads the `size` bytes at `data`; nothing is copied before the first read.
    VornInputMemStreamBuf(const CharT* data, std::uint32_t size)
        : begin_(data), size_(size), current_(data) {
        if (data == nullptr && size != 0) raiseSpeechError(speech_messages::kStreamNullBlock);
        if (size > stream_detail::kLargestSource)
            raiseSpeechError(speech_messages::kStreamBlockTooLarge);
    }

protected:
    int_type underflow() override {
        if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
        const std::size_t left = size_ - static_cast<std::size_t>(current_ - begin_);
        if (left == 0) return Traits::eof();
        const std::size_t count = std::min(left, stream_detail::kChunkBytes);
        Traits::copy(this->chunk(), current_, count);
        current_ += count;
        this->setChunk(count);
        return Traits::to_int_type(*this->gptr());
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        const off_type target = off_type(pos);
        if (this->seekInsideChunk(target)) return pos;
        if (target < 0 || target > static_cast<off_type>(size_)) return pos_type(off_type(-1));
        current_ = begin_ + target;
        this->emptyGetArea();
        return pos;
    }

    off_type sourcePosition() const override { return static_cast<off_type>(current_ - begin_); }

    off_type endPosition() const override { return static_cast<off_type>(size_); }

    bool putBackTo(off_type target) override {
        current_ = begin_ + target;
        return true;
    }

private:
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
        : std::istream(nullptr),
          buffer_(std::make_unique<VornInputMemStreamBuf<char>>(data, size)) {
        rdbuf(buffer_.get());
    }

private:
    std::unique_ptr<VornInputMemStreamBuf<char>> buffer_;
};
