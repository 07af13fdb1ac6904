// Costs of the registry's hive files: one value write into a hive of a notebook's size, a
// reader's refresh after another process wrote, and the format's own steps.
//
// The hive is a synthetic tree shaped like a notebook's machine hive after its audio setup.
// Set REGISTRY_BENCH_HIVE to a hive file to measure that one instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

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
        write_file(reg::machine_hive_path(), hive);
    }
    ~Machine() { std::filesystem::remove_all(root); }
};

void BM_SetValue(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    Machine machine(hive);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Soundry\\Endpoint3\\Mode2", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        state.SkipWithError("cannot open the key");
        return;
    }
    DWORD v = 0;
    for (auto _ : state) {
        ++v;
        if (RegSetValueExW(key, u"EffectParameter7", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                           sizeof v) != ERROR_SUCCESS)
            state.SkipWithError("write failed");
    }
    RegCloseKey(key);
    state.counters["hive_bytes"] = static_cast<double>(hive.size());
}
BENCHMARK(BM_SetValue)->Unit(benchmark::kMillisecond);

// A value read from a hive no one changes: what every read pays to learn that its copy is current.
void BM_QueryValueUnchanged(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    Machine machine(hive);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Soundry\\Endpoint3\\Mode2", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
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

// Another process stores the hive; this one reads a value and so reloads it.
void BM_RefreshAfterOtherWriter(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    reg::Tree tree;
    if (!reg::parse(hive.data(), hive.size(), tree).ok) {
        state.SkipWithError("hive does not parse");
        return;
    }
    Machine machine(hive);
    std::vector<BYTE> versions[2];
    for (int i = 0; i < 2; ++i) {
        ++tree.generation;
        versions[i] = reg::serialize(tree);
    }
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key);
    int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        write_file(reg::machine_hive_path(), versions[next]);
        next ^= 1;
        state.ResumeTiming();
        DWORD size = 0;
        benchmark::DoNotOptimize(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_RefreshAfterOtherWriter)->Unit(benchmark::kMillisecond);

void BM_Crc32(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(reg::crc32(hive.data(), hive.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hive.size()));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMicrosecond);

void BM_Serialize(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    reg::Tree tree;
    reg::parse(hive.data(), hive.size(), tree);
    for (auto _ : state) benchmark::DoNotOptimize(reg::serialize(tree));
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMicrosecond);

void BM_Parse(benchmark::State& state) {
    const std::vector<BYTE> hive = hive_bytes();
    for (auto _ : state) {
        reg::Tree tree;
        benchmark::DoNotOptimize(reg::parse(hive.data(), hive.size(), tree).ok);
    }
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

}  // namespace
