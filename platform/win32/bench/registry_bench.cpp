// Costs of the registry's store beside the whole-file store of earlier builds: one value write
// into a hive of a factory notebook's size (time, and bytes written as /proc/self/io counts
// them), a value changed by another process read here after its change notification, a read
// of an unchanged value, and the earlier store's own steps.
//
// The hive is a synthetic tree shaped like a notebook's machine hive after its audio setup,
// written in the earlier file format and converted by the first open. Set REGISTRY_BENCH_HIVE to
// a hive file of the earlier format to measure that one instead.
//
// The earlier store, measured before the change on the same machine (release, loaded):
// BM_SetValue 6.58 ms, BM_RefreshAfterOtherWriter (a reader's reload) 5.00 ms,
// BM_QueryValueUnchanged 9.2 us; 50 meeting-mode requests to the driver host wrote 660.9 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "win32/synch.h"

#include "registry_store.h"
#include "win32/machine_root.h"
#include "win32/unicode.h"

namespace {

namespace reg = win32::registry;

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

reg::Key& add_key(reg::Key& parent, const std::string& name, std::uint64_t& next_id) {
    auto k = std::make_unique<reg::Key>();
    k->id = next_id++;
    k->last_write = 133000000000000000ull;
    k->name = u16(name);
    k->upper = win32::to_upper(k->name);
    const std::size_t at = parent.lower_bound(k->upper);
    return **parent.subkeys.insert(parent.subkeys.begin() + static_cast<std::ptrdiff_t>(at), std::move(k));
}

void add_value(reg::Key& key, const std::string& name, DWORD type, std::size_t size, unsigned seed) {
    reg::Value v;
    v.name = u16(name);
    v.upper = win32::to_upper(v.name);
    v.type = type;
    v.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) v.data[i] = static_cast<BYTE>(seed * 31 + i * 7);
    key.values.push_back(std::move(v));
}

// Audio endpoints with their property stores: per endpoint ten effect parameter blobs of
// about 33 KB and some 160 small values, then a few system keys: about 2.1 MB in 1000 values,
// as on the factory notebook.
reg::Tree synthetic_tree() {
    reg::Tree t;
    t.nonce = 0x1234567890abcdefull;
    t.generation = 1000;
    reg::Key& sw = add_key(t.root, "SOFTWARE", t.next_id);
    reg::Key& vendor = add_key(sw, "Soundry", t.next_id);
    for (int e = 0; e < 6; ++e) {
        reg::Key& ep = add_key(vendor, "Endpoint" + std::to_string(e), t.next_id);
        reg::Key& fx = add_key(ep, "FxProperties", t.next_id);
        for (int p = 0; p < 10; ++p)
            add_value(fx, "{1315ACCC-3D6D-499D-A5B8-0FA46B4DF6A0}," + std::to_string(260 + p), REG_BINARY,
                      33 * 1024, e * 10 + p);
        for (int m = 0; m < 4; ++m) {
            reg::Key& mode = add_key(ep, "Mode" + std::to_string(m), t.next_id);
            for (int p = 0; p < 40; ++p)
                add_value(mode, "EffectParameter" + std::to_string(p), REG_DWORD, 4, e * 100 + m * 40 + p);
        }
    }
    reg::Key& sys = add_key(t.root, "SYSTEM", t.next_id);
    for (int i = 0; i < 20; ++i) {
        reg::Key& k = add_key(sys, "Service" + std::to_string(i), t.next_id);
        add_value(k, "ImagePath", REG_SZ, 80, i);
        add_value(k, "Start", REG_DWORD, 4, i);
    }
    return t;
}

std::vector<BYTE> hive_bytes() {
    if (const char* file = std::getenv("REGISTRY_BENCH_HIVE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return reg::serialize(synthetic_tree());
}

void write_file(const std::filesystem::path& path, const std::vector<BYTE>& bytes) {
    const auto temp = std::filesystem::path(path).replace_extension(".bench");
    std::ofstream(temp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::filesystem::rename(temp, path);
}

// A fresh machine root with the hive as its HKLM.
struct Machine {
    std::filesystem::path root;
    explicit Machine(const std::vector<BYTE>& hive) {
        std::string dir = (std::filesystem::temp_directory_path() / "registry-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        root = dir;
        win32::set_machine_root(root);
        std::filesystem::create_directories(root / "registry");
        if (!hive.empty()) write_file(reg::machine_hive_path(), hive);
    }
    ~Machine() { std::filesystem::remove_all(root); }
};

// Bytes this process has caused to be written to storage so far.
double written_bytes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    double value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

constexpr const char16_t* kModeKey = u"SOFTWARE\\Soundry\\Endpoint3\\Mode2";

HKEY open_mode_key() {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kModeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
}

void BM_SetValue(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    Machine machine(hive);
    HKEY key = open_mode_key();
    if (!key) {
        state.SkipWithError("cannot open the key");
        return;
    }
    DWORD v = 0;
    const double before = written_bytes();
    for (auto _ : state) {
        ++v;
        if (RegSetValueExW(key, u"EffectParameter7", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                           sizeof v) != ERROR_SUCCESS)
            state.SkipWithError("write failed");
    }
    state.counters["written_bytes_per_set"] = (written_bytes() - before) / static_cast<double>(state.iterations());
    RegCloseKey(key);
    state.counters["hive_bytes"] = static_cast<double>(hive.size());
    state.counters["store_bytes"] = static_cast<double>(std::filesystem::file_size(reg::machine_hive_path()));
}
BENCHMARK(BM_SetValue)->Unit(benchmark::kMicrosecond);

// What the earlier store did for the same write: the whole tree serialized and written to a new
// file renamed over the hive.
void BM_OldStoreSetValue(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    reg::Tree tree;
    if (!reg::parse(hive.data(), hive.size(), tree).ok) {
        state.SkipWithError("hive does not parse");
        return;
    }
    Machine machine({});
    reg::Key* mode = reg::find_key(tree.root, {u"SOFTWARE", u"SOUNDRY", u"ENDPOINT3", u"MODE2"});
    reg::Value* value = mode ? mode->find_value(u"EFFECTPARAMETER7") : nullptr;
    if (!value) {
        state.SkipWithError("no such value");
        return;
    }
    const auto file = machine.root / "registry" / "Old.hive";
    std::vector<BYTE> bytes;
    DWORD v = 0;
    const double before = written_bytes();
    for (auto _ : state) {
        ++v;
        std::memcpy(value->data.data(), &v, sizeof v);
        ++tree.generation;
        reg::serialize(tree, bytes);
        write_file(file, bytes);
    }
    state.counters["written_bytes_per_set"] = (written_bytes() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OldStoreSetValue)->Unit(benchmark::kMicrosecond);

// A value read from a hive no one changes.
void BM_QueryValueUnchanged(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    Machine machine(hive);
    HKEY key = open_mode_key();
    if (!key) {
        state.SkipWithError("cannot open the key");
        return;
    }
    const DWORD one = 1;
    RegSetValueExW(key, u"EffectParameter7", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    for (auto _ : state) {
        DWORD v = 0, size = sizeof v;
        benchmark::DoNotOptimize(RegQueryValueExW(key, u"EffectParameter7", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_QueryValueUnchanged)->Unit(benchmark::kMicrosecond);

// Another process writes a value; this one waits for the change notification and reads the
// new value. The time runs from just before the writer's RegSetValueExW to the read's end
// (the monotonic clock is the machine's, shared by both processes).
void BM_ReadAfterOtherProcessWrite(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    Machine machine(hive);
    HKEY key = open_mode_key();
    if (!key) {
        state.SkipWithError("cannot open the key");
        return;
    }
    int go[2], stamp[2];
    if (::pipe(go) != 0 || ::pipe(stamp) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(go[1]);
        ::close(stamp[0]);
        HKEY k = open_mode_key();
        DWORD v = 0;
        while (::read(go[0], &v, sizeof v) == sizeof v) {
            const auto t0 = std::chrono::steady_clock::now().time_since_epoch().count();
            RegSetValueExW(k, u"EffectParameter7", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
            if (::write(stamp[1], &t0, sizeof t0) != sizeof t0) break;
        }
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(stamp[1]);
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD v = 1000;
    for (auto _ : state) {
        ++v;
        if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) != ERROR_SUCCESS ||
            ::write(go[1], &v, sizeof v) != sizeof v) {
            state.SkipWithError("cannot arm or ask");
            break;
        }
        WaitForSingleObject(changed, INFINITE);
        DWORD read = 0, size = sizeof read;
        RegQueryValueExW(key, u"EffectParameter7", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size);
        const auto t1 = std::chrono::steady_clock::now().time_since_epoch().count();
        decltype(std::chrono::steady_clock::now().time_since_epoch().count()) t0 = 0;
        if (::read(stamp[0], &t0, sizeof t0) != sizeof t0 || read != v) {
            state.SkipWithError("the new value was not read");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::duration(t1 - t0)).count());
    }
    ::close(go[1]);
    ::close(stamp[0]);
    ::waitpid(writer, nullptr, 0);
    CloseHandle(changed);
    RegCloseKey(key);
}
BENCHMARK(BM_ReadAfterOtherProcessWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What a reader of the earlier store did after another process wrote: the whole hive parsed.
void BM_OldStoreRefreshAfterOtherWriter(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    for (auto _ : state) {
        reg::Tree tree;
        benchmark::DoNotOptimize(reg::parse(hive.data(), hive.size(), tree).ok);
    }
}
BENCHMARK(BM_OldStoreRefreshAfterOtherWriter)->Unit(benchmark::kMillisecond);

// The first open of a factory-sized hive of the earlier format: its conversion.
void BM_ConvertHive(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    for (auto _ : state) {
        state.PauseTiming();
        {
            Machine machine(hive);
            state.ResumeTiming();
            DWORD size = 0;
            benchmark::DoNotOptimize(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"Missing", nullptr, nullptr, nullptr, &size));
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConvertHive)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Crc32(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(reg::crc32(hive.data(), hive.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hive.size()));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMicrosecond);

}  // namespace
