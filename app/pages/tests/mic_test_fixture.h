// What the tests and benchmarks of the pages' microphone test (MainPage_MTG, MainPage_MTGAPO22)
// share: the relay's endpoints with a tone on its microphone, and the periods of the graph the
// test's present phase runs (for PageHarness::AdvanceKeepingGraph).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audio/core.h"
#include "audio/engine.h"
#include "main_page_mtg.h"
#include "page_harness.h"
#include "sim/relay.h"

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

struct QuantaOf : page_harness::PageHarness {
    using PageHarness::GraphQuanta;
};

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
        return QuantaOf::GraphQuanta(graph);
    };
}

}  // namespace mic_test_fixture
