// What the APO18, APO20 and APO22 page tests share: the page of one class shown on the harness
// with its start-up run to its end, its first tick taken with the poll then stopped, runs of the
// page's operations, and the driver's words and endpoint fields as the relay answers them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "endpoint_keys.h"
#include "main_page_mtg_apo22.h"
#include "page_harness.h"

namespace meeting_apo_fixture {

// A 4-byte little-endian word.
inline std::vector<std::uint8_t> Word(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// A text as UTF-16LE in `bytes` bytes (zero-filled after it, cut at the end).
inline std::vector<std::uint8_t> Field(std::u16string_view text, std::size_t bytes = MarlowSyStore::kEndpointIdBytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < text.size() && 2 * i + 1 < out.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(text[i]);
        out[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return out;
}

inline std::vector<std::uint32_t> Join(std::initializer_list<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> all;
    for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

template <class Page>
class MeetingApoFixture : public page_harness::PageHarness {
protected:
    // The page on the factory notebook with these words (`beforeDriver`: more machine set-up),
    // shown and started up.
    std::shared_ptr<Page> OpenPage(page_harness::Capabilities words, std::function<void()> beforeDriver = nullptr) {
        Start(words, true, std::move(beforeDriver));
        page = Show<Page>();
        if (page) Settle([this] { return StartedUp(); });
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        return page;
    }
    // The page's start-up has run to its end: the APO22 page lists both device collections
    // after it found the driver (the other pages end there), so no enumeration is still under
    // way when a case goes on or ends.
    bool StartedUp() const {
        if constexpr (std::is_same_v<Page, MarlowSyStore::MainPage_MTGAPO22>) return page->inputDevices && page->outputDevices;
        else return page->m_CreatedDeviceAccessInstance;
    }
    // The page after its first tick, its timer stopped: requests come only from what a test does.
    void AfterFirstTick() {
        Tick();
        page->m_RegWatchTimer.Stop();
        relay.ClearLog();
    }
    void Run(winrt::Windows::Foundation::IAsyncAction const& action) {
        Settle([&] { return action.Status() != winrt::Windows::Foundation::AsyncStatus::Started; });
    }
    template <class T>
    T Run(winrt::Windows::Foundation::IAsyncOperation<T> const& op) {
        Settle([&] { return op.Status() != winrt::Windows::Foundation::AsyncStatus::Started; });
        return op.GetResults();
    }
    bool Enabled(std::string const& name) const { return Find(name) && Find(name)->IsEnabled(); }

    std::shared_ptr<Page> page;
};

}  // namespace meeting_apo_fixture
