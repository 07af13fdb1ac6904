// What the tests and benchmarks of the pages' microphone test (MainPage_MTG, MainPage_MTGAPO22)
// share: the relay's endpoints with a tone on its microphone, the periods of the graph the
// test's present phase runs (for PageHarness::AdvanceKeepingGraph), and the fixtures' steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio/core.h"
#include "audio/engine.h"
#include "main_page_mtg.h"
#include "page_harness.h"
#include "sim/relay.h"
#include "win32/fault.h"
#include "winrt/dialogs.h"
#include "winrt/storage.h"

namespace mic_test_fixture {

// The identifier of the relay's endpoint of `flow`.
inline GUID RelayGuid(EDataFlow flow) { return win32::audio::parse_endpoint_id(sim::relay_endpoint_id(flow))->second; }

// The relay's endpoints installed, with a 1 kHz tone at half scale on the relay's microphone.
inline void InstallRelayWithTone() {
    namespace engine = win32::audio::engine;
    ASSERT_EQ(sim::install_relay_endpoints(), S_OK);
    engine::EndpointConfig config;
    ASSERT_EQ(engine::read_config(RelayGuid(eCapture), &config), S_OK);
    config.source = *engine::parse_source("tone 1000 0.5");
    ASSERT_EQ(engine::write_config(RelayGuid(eCapture), config), S_OK);
}

// The periods of the graph that runs in the page's present phase (the recording graph while it
// records, the playing graph while it plays); nullopt in the other phases, once the phase has
// ended or its graph was replaced or closed.
template <class Page>
std::function<std::optional<std::uint64_t>()> RunningGraphQuanta(std::shared_ptr<Page> const& page) {
    using winrt::Windows::Media::Audio::AudioGraph;
    const std::int32_t phase = page->RecState;
    auto running = [page, phase] {
        return phase == MarlowSyStore::eRec    ? page->graphRec
               : phase == MarlowSyStore::ePlay ? page->graphPlay
                                               : AudioGraph{nullptr};
    };
    return [page, phase, running, graph = running()]() -> std::optional<std::uint64_t> {
        if (page->RecState != phase || !(running() == graph)) return std::nullopt;
        return page_harness::GraphQuanta(graph);
    };
}

// A harness with the page under test in `page` (the APO fixtures bring their own).
template <class Page>
class WithPage : public page_harness::PageHarness {
protected:
    std::shared_ptr<Page> page;
};

// The steps of a microphone-test fixture over `Base`, a harness whose `page` is the page.
template <class Base>
class MicTestSteps : public Base {
protected:
    // Nothing of the page pending: no request in the relay, both locks free (or a dialog shown
    // by a handler that holds one).
    bool Quiet() const {
        return this->relay.InFlight() == 0 && this->page->m_SemaphoreUI.CurrentCount() == 1 &&
               (this->page->m_SemaphoreRec.CurrentCount() == 1 || !winrt::impl::dialogs::list().empty());
    }
    // Steps of the test's one-second timer that keep the running phase's graph fed.
    void Second() { Step(std::chrono::seconds(1)); }
    void Half() { Step(std::chrono::milliseconds(500)); }
    void Step(std::chrono::milliseconds step) {
        this->AdvanceKeepingGraph(step, RunningGraphQuanta(this->page), [this] { return Quiet(); });
    }
    // A click, the pointer then moved away; `requests`: how many requests the click sends.
    void Press(std::string const& name, std::size_t requests = 0) {
        const std::size_t before = this->relay.Log().size();
        ASSERT_TRUE(this->Click(name)) << name;
        this->Leave(name);
        this->Settle([&] { return this->relay.Log().size() >= before + requests && Quiet(); });
    }
    std::string Text(std::shared_ptr<soundry::xaml::TextBlock> const& block) const { return winrt::to_string(block->Text()); }
    std::filesystem::path TestFile() const {
        return winrt::impl::host_path(winrt::Windows::Storage::ApplicationData::Current().TemporaryFolder()) / "New Audio Track.wav";
    }
    std::vector<winrt::impl::dialogs::DialogInfo> Dialogs() const { return winrt::impl::dialogs::list(); }
    bool Answer(winrt::impl::dialogs::Key key, winrt::hstring const& label = {}) {
        std::string reason;
        const bool answered = winrt::impl::dialogs::answer(key, label, reason);
        this->Settle([this] { return Quiet(); });
        return answered;
    }
    win32::fault::Scope faults;
};

}  // namespace mic_test_fixture
