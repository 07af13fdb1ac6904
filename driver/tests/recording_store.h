// A recording effect store in place of the endpoints, and a runner that moves the virtual clock
// on while an operation sleeps.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fx_store.h"
#include "win32/clock.h"

namespace driver_test {

struct KeyLess {
    bool operator()(const PROPERTYKEY& a, const PROPERTYKEY& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Keeps values by key (render and capture apart), records every write with its time on the
// platform clock and can fail a chosen write or every read of one key. A read delivers at most
// the caller's size and reports what it delivered, as the endpoints' stores do; a text is read
// with the caller's bound in characters and refused when it does not fit.
class RecordingStore : public driver_testing::EffectStore {
public:
    struct Record {
        bool capture;
        PROPERTYKEY key;
        std::vector<BYTE> bytes;
        ULONGLONG at_ms;
        float word(std::size_t i) const {
            float f;
            std::memcpy(&f, bytes.data() + i * 4, 4);
            return f;
        }
        DWORD dword() const {
            DWORD d = 0;
            std::memcpy(&d, bytes.data(), std::min<std::size_t>(4, bytes.size()));
            return d;
        }
    };
    std::map<PROPERTYKEY, std::vector<BYTE>, KeyLess> values[2];
    std::map<PROPERTYKEY, std::u16string, KeyLess> texts[2];
    std::set<PROPERTYKEY, KeyLess> absent[2];  // never found, even with unknown_reads_zero
    bool unknown_reads_zero = false;           // a key without a value reads as zero bytes
    std::vector<Record> writes;
    int fail_write = -1;  // index of the write to fail
    int reads = 0;

    RecordingStore() { driver_testing::SetEffectStore(this); }
    ~RecordingStore() { driver_testing::SetEffectStore(nullptr); }
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    DWORD Read(bool capture, const PROPERTYKEY& key, void* data, DWORD* size) override {
        ++reads;
        if (absent[capture].count(key)) return ERROR_NOT_FOUND;
        if (const auto text = texts[capture].find(key); text != texts[capture].end()) {
            if (text->second.size() + 1 > *size) return ERROR_INSUFFICIENT_BUFFER;
            std::memcpy(data, text->second.c_str(), (text->second.size() + 1) * sizeof(char16_t));
            return ERROR_SUCCESS;
        }
        const auto it = values[capture].find(key);
        if (it == values[capture].end()) {
            if (!unknown_reads_zero) return ERROR_NOT_FOUND;
            std::memset(data, 0, *size);
            return ERROR_SUCCESS;
        }
        *size = static_cast<DWORD>(std::min<std::size_t>(*size, it->second.size()));
        std::memcpy(data, it->second.data(), *size);
        return ERROR_SUCCESS;
    }
    // A text is kept up to its terminator, within the bytes written.
    DWORD Write(bool capture, const PROPERTYKEY& key, const void* data, DWORD cb, DWORD type) override {
        const auto* p = static_cast<const BYTE*>(data);
        writes.push_back({capture, key, {p, p + cb}, GetTickCount64()});
        if (int(writes.size()) - 1 == fail_write) return ERROR_GEN_FAILURE;
        if (type == REG_SZ) {
            const auto* chars = static_cast<const char16_t*>(data);
            texts[capture][key].assign(chars, std::find(chars, chars + cb / sizeof(char16_t), u'\0'));
            values[capture].erase(key);
            return ERROR_SUCCESS;
        }
        values[capture][key].assign(p, p + cb);
        texts[capture].erase(key);
        return ERROR_SUCCESS;
    }
    // Forgets every value, write and failure.
    void Clear() {
        for (bool side : {false, true}) {
            values[side].clear();
            texts[side].clear();
            absent[side].clear();
        }
        unknown_reads_zero = false;
        writes.clear();
        fail_write = -1;
        reads = 0;
    }
    std::vector<Record> Of(const PROPERTYKEY& key) const {
        std::vector<Record> out;
        for (const auto& w : writes)
            if (w.key == key) out.push_back(w);
        return out;
    }
    void SetWord(bool capture, const PROPERTYKEY& key, DWORD value) {
        values[capture][key].assign(reinterpret_cast<BYTE*>(&value), reinterpret_cast<BYTE*>(&value) + 4);
    }
    void SetFloats(bool capture, const PROPERTYKEY& key, const std::vector<float>& floats) {
        const auto* p = reinterpret_cast<const BYTE*>(floats.data());
        values[capture][key].assign(p, p + floats.size() * sizeof(float));
    }
    // The stored text; empty when the key holds none.
    std::u16string Text(bool capture, const PROPERTYKEY& key) const {
        const auto it = texts[capture].find(key);
        return it == texts[capture].end() ? std::u16string() : it->second;
    }
    // The stored word, or `missing` when the key holds nothing.
    DWORD Word(bool capture, const PROPERTYKEY& key, DWORD missing = 0xFFFFFFFF) const {
        const auto it = values[capture].find(key);
        if (it == values[capture].end() || it->second.size() < 4) return missing;
        DWORD d;
        std::memcpy(&d, it->second.data(), 4);
        return d;
    }
};

// Runs an operation on its own thread, moving virtual time on whenever it sleeps; returns its
// result. The caller's scope must have made the clock virtual.
template <class Op>
DWORD OnClock(Op op) {
    std::atomic<bool> done{false};
    DWORD result = 0;
    std::thread worker([&] {
        result = op();
        done = true;
    });
    while (!done) {
        if (win32::clock::blocked_count() > 0) win32::clock::advance_to_next_deadline();
        else std::this_thread::yield();
    }
    worker.join();
    return result;
}

}  // namespace driver_test
