// The settings model lock: the initialisation, the resets and the parameter writers hold it
// while they touch the stores, and the bring-up thread does not hold it between its attempts.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <thread>

#include "bring_up.h"
#include "common/effect_keys.h"
#include "fx_params.h"
#include "recording_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "testing.h"
#include "win32/clock.h"
#include "win32/test_support.h"

namespace {

// Whether another thread could take the model lock at this moment.
bool LockIsFree() {
    bool free = false;
    std::thread other([&] {
        if (SettingsModelLock().try_lock()) {
            free = true;
            SettingsModelLock().unlock();
        }
    });
    other.join();
    return free;
}

// At every read and write, looks whether the model lock is free for another thread.
class ProbingStore : public driver_test::RecordingStore {
public:
    int probes = 0;
    int unguarded = 0;

    DWORD Read(bool capture, const PROPERTYKEY& key, void* data, DWORD* size) override {
        Probe();
        return RecordingStore::Read(capture, key, data, size);
    }
    DWORD Write(bool capture, const PROPERTYKEY& key, const void* data, DWORD cb,
                DWORD type) override {
        Probe();
        return RecordingStore::Write(capture, key, data, cb, type);
    }

private:
    void Probe() {
        ++probes;
        if (LockIsFree()) ++unguarded;
    }
};

class ModelLock : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    std::unique_ptr<DEVICE_CONTEXT> c = std::make_unique<DEVICE_CONTEXT>();
};

TEST_F(ModelLock, ModelOperationsHoldItWhileTheyTouchTheStores) {
    struct Case {
        const char* name;
        std::function<DWORD(PDEVICE_CONTEXT)> op;
    } cases[] = {
        {"initialisation", Init},
        {"headphone reset", [](PDEVICE_CONTEXT c) { return Reset_HP(c, 1, 0); }},
        {"sound-preset speaker reset", [](PDEVICE_CONTEXT c) { return Reset_SPSSO(c, 2); }},
        {"headphone fade", [](PDEVICE_CONTEXT c) { return SetParameters_HP_GEN8(c, 2); }},
        {"microphone fade", [](PDEVICE_CONTEXT c) { return SetParameters_MIC_Effect(c, 2); }},
        {"speaker modes and levels", SetPropModeLevel_SP_GEN8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ProbingStore store;
        store.unknown_reads_zero = true;
        store.SetWord(false, PKEY_MSY_Generation, 8);
        c->m_dwGeneration = 8;
        c->m_bOnOff_HP = 1;
        EXPECT_EQ(driver_test::OnClock([&] { return k.op(c.get()); }), 0u);
        EXPECT_GT(store.probes, 0);
        EXPECT_EQ(store.unguarded, 0);
    }
}

TEST_F(ModelLock, TheBringUpThreadLeavesItFreeBetweenAttempts) {
    driver_test::RecordingStore store;  // nothing stored: every attempt fails
    ASSERT_TRUE(StartComThread(c.get()));
    for (int attempt = 0; attempt < 3; ++attempt) {
        win32::clock::wait_until_blocked(1);
        EXPECT_TRUE(LockIsFree());
        win32::clock::advance_to_next_deadline();
    }
    StopComThread();
    EXPECT_TRUE(driver_testing::ComThreadEnded());
}

}  // namespace
