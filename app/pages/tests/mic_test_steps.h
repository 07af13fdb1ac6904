// What the tests of the pages' microphone test (MainPage_MTG, MainPage_MTGAPO22) share: the
// periods of the graph the test's present phase runs, for PageHarness::AdvanceKeepingGraph.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "main_page_mtg.h"
#include "page_harness.h"

namespace mic_test_steps {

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

}  // namespace mic_test_steps
