// RIFF WAVE header reading and the front end's diagnostic dumps.
//
// Dumping is on from a DumpOpen that finds AI_SPEECH_ENHANCE_DUMP_DIR set (a Windows path)
// to the next DumpClose: a CSV event log "dump_<ts>.csv" and two raw 16-bit PCM files,
// "dump_<ts>_in.pcm" and "dump_<ts>_out.pcm", with every block entering and leaving Execute.
// One front end dumps at a time: a second DumpOpen while dumping is on is refused.
#pragma once

#include <cstdint>
#include <cstdio>

namespace soundry::ai {

// Reads the chunk headers of a file positioned at its start. 0, or 1 when it does not begin
// with a "RIFF" chunk of positive size whose form type is "WAVE". A field whose chunk is not
// found (or whose "fmt " chunk is shorter than 16 bytes) keeps the caller's value; the data
// size is the data chunk's size rounded up to even.
int wavRead(std::FILE* file, std::uint16_t* format_tag, std::uint16_t* channels,
            std::uint16_t* bits, std::uint32_t* rate, std::uint32_t* data_offset,
            std::uint32_t* data_size);

// The 44-byte canonical header (16-bit PCM unless told otherwise; 3 and 32 for float).
void wavHeader(unsigned char (&header)[44], std::uint16_t channels, std::uint32_t rate,
               std::uint32_t data_bytes, std::uint16_t format_tag = 1, std::uint16_t bits = 16);

// 0 when dumping is now on, 1 when it stays off.
int DumpOpen(float rate, std::uint16_t channels, std::uint16_t length, float in_ms, float out_ms,
             std::uint16_t active);
// kind 0: an input block, 1: an output block (length x channels interleaved floats).
void DumpBlock(int kind, const char* message, const float* samples, std::uint16_t active);
void DumpClose();

}  // namespace soundry::ai
