// The PkgSweep scan over oem0 .. oem998 with 30 packages, against reading the same 30 files
// alone, and against trying all 999 numbers and reading the files found.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkgsweep.h"
#include "win32/test_support.h"

namespace {

namespace fs = std::filesystem;

// The class goes into [Version] near the top and the model into the last line, after 20 sections
// of 10 value lines each. A line search for the model therefore has to read through the whole text
// before it can hit.
std::string inf_text(const std::string& cls, const std::string& model) {
    std::string text = "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=" + cls +
                       "\r\nClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}\r\nProvider=%Mfg%\r\n"
                       "[Manufacturer]\r\n%Mfg%=Models,NTamd64\r\n[Models.NTamd64]\r\n%Desc%=Install,ROOT\\M\r\n";
    // A package of ordinary size: some sections of install directives.
    for (int s = 0; s < 20; ++s) {
        text += "[Install" + std::to_string(s) + "]\r\nCopyFiles=Files" + std::to_string(s) +
                "\r\nAddReg=Reg" + std::to_string(s) + "\r\n";
        for (int l = 0; l < 10; ++l) text += "HKR,,Value" + std::to_string(l) + ",0x00010001,0x" + std::to_string(l) + "\r\n";
    }
    return text + "[Strings]\r\nMfg=\"Marlow\"\r\nDesc=\"" + model + "\"\r\n";
}

// Puts the byte order mark FF FE first and then a zero byte after each character, so "A" becomes
// 41 00. This gives correct UTF-16 for ASCII input only.
std::string utf16(const std::string& ascii) {
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) bytes += c, bytes += '\0';
    return bytes;
}

// The INF folder the benchmarks read: the constructor writes 30 packages under the temporary root
// and keeps their Windows paths in `files`.
struct Machine {
    win32::testing::TempMachineRoot root;
    std::vector<std::u16string> files;
    Machine() {
        const fs::path folder = root.path() / "drives" / "c" / "Windows" / "INF";
        fs::create_directories(folder);
        const char* classes[][2] = {{"MEDIA", "Marlow Audio Relay"},
                                    {"SoftwareComponent", "Marlow Audio Effects Component"},
                                    {"Extension", "DerU Device Extension"},
                                    {"System", "MARLOW Soundry Settings"},
                                    {"AudioProcessingObject", "Other Effects"},
                                    {"Net", "Other Network Adapter"}};
        for (int i = 0; i < 30; ++i) {
            // Gives 0, 33, 66 and so on up to 957, so every number lies within the scan's range
            // and most numbers stay free.
            const int n = i * 33;  // spread over the numbers
            const auto& c = classes[i % 6];
            const std::string text = inf_text(c[0], c[1]);
            // Even i is written as UTF-16, odd i as plain bytes. With six classes in turn, each
            // class keeps one encoding: MEDIA, Extension and AudioProcessingObject are UTF-16, the
            // other three are bytes.
            std::ofstream(folder / ("oem" + std::to_string(n) + ".inf"), std::ios::binary) << (i % 2 ? text : utf16(text));
            files.push_back(u"C:\\Windows\\INF\\oem" + win32::utf8_to_utf16(std::to_string(n)) + u".INF");
        }
    }
};

Machine& machine() {
    // Built on the first call and shared by the benchmarks, so the files are written once per run.
    static Machine* m = new Machine;
    return *m;
}

void BM_Scan(benchmark::State& state) {
    // Called ahead of the loop so that writing the files is not timed.
    machine();
    std::FILE* sink = std::fopen("/dev/null", "w");
    pkgsweep::Selection list;
    list.list = true;
    for (auto _ : state) benchmark::DoNotOptimize(pkgsweep::Scan(list, u"C:\\Windows\\INF", "C", sink));
    std::fclose(sink);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

// The lower bound for the scan: the names are known beforehand, so nothing is listed, probed or
// searched.
void BM_ReadTheSameFiles(benchmark::State& state) {
    const auto& files = machine().files;
    // Each file is under 14 KB even as UTF-16, so 64 KB takes it in one read; the next read
    // returns 0 bytes and ends the loop.
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& f : files) {
            HANDLE h = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD got = 0;
            while (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got) total += got;
            CloseHandle(h);
        }
        // Uses the sum so that the compiler cannot drop it as unused.
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadTheSameFiles)->Unit(benchmark::kMillisecond);

// What the scan cannot do without: trying every number and reading the files that exist.
void BM_ProbeAllNumbersAndReadTheFiles(benchmark::State& state) {
    machine();
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        std::size_t total = 0;
        for (int n = 0; n <= 998; ++n) {
            const std::u16string f = u"C:\\Windows\\INF\\oem" + win32::utf8_to_utf16(std::to_string(n)) + u".INF";
            HANDLE h = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            // 969 of the 999 numbers end here; the cost of these failed opens is what this case
            // adds to reading the 30 files.
            if (h == INVALID_HANDLE_VALUE) continue;
            DWORD got = 0;
            while (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got) total += got;
            CloseHandle(h);
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ProbeAllNumbersAndReadTheFiles)->Unit(benchmark::kMillisecond);

}  // namespace
