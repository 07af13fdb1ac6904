// A recording effect store for the driver's tests, and running an operation on the virtual
// clock.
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

// Keeps values by key (render and capture apart), records every write with its time and can
// fail a chosen write. Texts are kept up to their terminator and read back as the effect store
// does: the read's size is in characters, and a text that does not fit is refused.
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
    };
    std::map<PROPERTYKEY, std::vector<BYTE>, KeyLess> values[2];
    std::set<PROPERTYKEY, KeyLess> texts[2];
    std::vector<Record> writes;
    int fail_write = -1;  // index of the write to fail
    int reads = 0;

    RecordingStore() { driver_testing::SetEffectStore(this); }
    ~RecordingStore() { driver_testing::SetEffectStore(nullptr); }

    DWORD Read(bool capture, const PROPERTYKEY& key, void* data, DWORD* size) override {
        ++reads;
        const auto it = values[capture].find(key);
        if (it == values[capture].end()) return ERROR_NOT_FOUND;
        if (texts[capture].count(key)) {
            if (it->second.size() / sizeof(WCHAR) > *size) return ERROR_INSUFFICIENT_BUFFER;
            std::memcpy(data, it->second.data(), it->second.size());
            return ERROR_SUCCESS;
        }
        std::memcpy(data, it->second.data(), std::min<std::size_t>(*size, it->second.size()));
        return ERROR_SUCCESS;
    }
    DWORD Write(bool capture, const PROPERTYKEY& key, const void* data, DWORD cb, DWORD type) override {
        const auto* p = static_cast<const BYTE*>(data);
        writes.push_back({capture, key, {p, p + cb}, GetTickCount64()});
        if (int(writes.size()) - 1 == fail_write) return ERROR_GEN_FAILURE;
        if (type == REG_SZ) {
            const auto* chars = static_cast<const WCHAR*>(data);
            SetText(capture, key, std::u16string(chars, std::find(chars, chars + cb / sizeof(WCHAR), u'\0')));
        } else {
            values[capture][key].assign(p, p + cb);
            texts[capture].erase(key);
        }
        return ERROR_SUCCESS;
    }
    std::vector<Record> Of(const PROPERTYKEY& key) const {
        std::vector<Record> out;
        for (const auto& w : writes)
            if (w.key == key) out.push_back(w);
        return out;
    }
    void SetWord(bool capture, const PROPERTYKEY& key, DWORD value) {
        values[capture][key].assign(reinterpret_cast<BYTE*>(&value), reinterpret_cast<BYTE*>(&value) + 4);
        texts[capture].erase(key);
    }
    void SetText(bool capture, const PROPERTYKEY& key, const std::u16string& text) {
        const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
        values[capture][key].assign(p, p + (text.size() + 1) * sizeof(WCHAR));
        texts[capture].insert(key);
    }
    bool Has(bool capture, const PROPERTYKEY& key) const { return values[capture].count(key) != 0; }
    // The stored word (or a block's first word); 0xFFFFFFFF when nothing is stored.
    DWORD Word(bool capture, const PROPERTYKEY& key) const {
        const auto it = values[capture].find(key);
        DWORD value = 0xFFFFFFFF;
        if (it != values[capture].end()) std::memcpy(&value, it->second.data(), std::min<std::size_t>(4, it->second.size()));
        return value;
    }
    std::u16string Text(bool capture, const PROPERTYKEY& key) const {
        const auto it = values[capture].find(key);
        if (it == values[capture].end()) return {};
        return std::u16string(reinterpret_cast<const WCHAR*>(it->second.data()), it->second.size() / sizeof(WCHAR) - 1);
    }
};

// Runs an operation on its own thread, moving virtual time on whenever it sleeps.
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
