// Shared test helpers: markup in a temporary package folder, a UI thread on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "win32/clock.h"
#include "winrt/testing.h"
#include "xaml/markup.h"
#include "xaml/render.h"

namespace xt {

using namespace soundry::xaml;

inline constexpr const char* kNs =
    "xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\" "
    "xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\"";

// Markup with the namespaces filled in where "NS" stands.
inline std::string markup(std::string text) {
    if (auto at = text.find("NS"); at != std::string::npos) text.replace(at, 2, kNs);
    return text;
}

inline LoadedMarkup load(std::string const& text) { return load_markup(markup(text), "test.xaml"); }

template <class T>
std::shared_ptr<T> named(LoadedMarkup const& m, std::string const& name) {
    auto e = std::dynamic_pointer_cast<T>(m.root->FindName(name));
    if (!e) ADD_FAILURE() << "no " << name;
    return e;
}

// A temporary folder that stands for the app's package.
class PackageFolder {
public:
    PackageFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xaml_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        set_app_folder(dir_);
    }
    ~PackageFolder() {
        set_app_folder({});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path const& dir() const { return dir_; }
    void write(std::string const& name, std::string const& text) const {
        std::filesystem::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name) << text;
    }

private:
    std::filesystem::path dir_;
};

// The test thread as the UI thread, on virtual time, with a fresh window.
class UiTest : public ::testing::Test {
protected:
    win32::clock::VirtualClockScope virtual_time;
    winrt::testing::UiThread ui;
    std::shared_ptr<Window> window = Window::Current();
    PackageFolder package;

    void settle() {
        ui.run_until_idle();
        window->UpdateLayout();
        ui.run_until_idle();
    }
};

}  // namespace xt
