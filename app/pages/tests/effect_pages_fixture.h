// What the speaker, headphone and preset page tests share: the harness with the three pages
// registered, the preset page's device access forgotten after each test, and helpers over the
// relay's log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ioctl.h"
#include "main_page_hp.h"
#include "main_page_sp.h"
#include "page_harness.h"
#include "soundry_sso.h"

namespace effect_pages_fixture {

class EffectPages : public page_harness::PageHarness {
protected:
    EffectPages() {
        MarlowSyStore::MainPage_SP::Register();
        MarlowSyStore::MainPage_HP::Register();
        MarlowSyStore::Soundry_SSO::Register();
        // The writers' fades sleep on the platform clock: let them end within a settle.
        settleReach = std::chrono::seconds(5);
        tickOver = [this] {
            const auto page = soundry::xaml::try_as<MarlowSyStore::SettingsPageBase>(frame ? frame->Content() : nullptr);
            return relay.InFlight() == 0 && (!page || !page->m_IsTimerCalled);
        };
    }
    void TearDown() override {
        MarlowSyStore::CCustomDeviceAccess::Reset();
        PageHarness::TearDown();
    }

    std::shared_ptr<MarlowSyStore::MainPage_SP> OpenSp(page_harness::Capabilities words = {}, std::function<void()> before = nullptr) {
        Start(words, true, std::move(before));
        sp = Show<MarlowSyStore::MainPage_SP>();
        return sp;
    }
    std::shared_ptr<MarlowSyStore::MainPage_HP> OpenHp(page_harness::Capabilities words = {}, std::function<void()> before = nullptr) {
        Start(words, true, std::move(before));
        hp = Show<MarlowSyStore::MainPage_HP>();
        return hp;
    }

    // Runs until `count` requests of `code` have been answered.
    void SettleSent(std::uint32_t code, std::size_t count) {
        Settle([this, code, count] { return relay.Count(code) >= count && relay.InFlight() == 0; });
    }
    // The requests of one code the relay passed, in order.
    std::vector<page_harness::LoggedRequest> Sent(std::uint32_t code) const {
        std::vector<page_harness::LoggedRequest> out;
        for (auto const& r : relay.Log())
            if (r.code == code) out.push_back(r);
        return out;
    }
    static std::uint32_t WordAt(std::vector<std::uint8_t> const& bytes, std::size_t index) {
        if (bytes.size() < index * 4 + 4) return 0xFFFFFFFF;
        const std::uint8_t* b = bytes.data() + index * 4;
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    }
    static std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
        std::vector<std::uint8_t> out;
        for (const auto w : words)
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        return out;
    }
    bool Enabled(std::string const& name) const {
        auto e = Find(name);
        return e && e->IsEnabled();
    }
    // The dump line of one element.
    std::string Line(std::string const& name) const {
        const std::string tree = Tree();
        for (auto at = tree.find(" " + name); at != std::string::npos; at = tree.find(" " + name, at + 1)) {
            const char next = at + name.size() + 1 < tree.size() ? tree[at + name.size() + 1] : '\n';
            if (next == ' ' || next == '\n') return tree.substr(at, tree.find('\n', at) - at);
        }
        return {};
    }

    std::shared_ptr<MarlowSyStore::MainPage_SP> sp;
    std::shared_ptr<MarlowSyStore::MainPage_HP> hp;
};

}  // namespace effect_pages_fixture
