// Helpers for the .par tests: a per-test scratch folder and stdout capture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace soundry::dsp::testing {

// A fresh folder per test, removed afterwards.
class ParFolder {
public:
    ParFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        dir_ = std::filesystem::path(::testing::TempDir()) / ("soundry_dsp_" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~ParFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ParFolder(const ParFolder&) = delete;
    ParFolder& operator=(const ParFolder&) = delete;

    // Writes text (bytes as given) to name and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string captured(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace soundry::dsp::testing
