// RegNotifyChangeKeyValue: filters, subtrees, one signal per arming, other processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include <windows.h>

#include "registry_helpers.h"
#include "win32/test_support.h"

namespace {

using namespace registry_test;

// Checks which registry changes set off a watch and which leave it quiet. The fixture opens one
// key for each test; a test arms a watch on it, makes a change and then looks at the event.
// Changes made in this process are polled for with no waiting, so the signal must be set by the
// time the changing call returns, while changes from a forked process get a bounded wait. A watch
// fires once per arming and the events stay set, so a test resets an event before it arms it
// again.
constexpr DWORD kBound = 10000;  // ms; a wait that should succeed never gets near it

class RegistryNotify : public ::testing::Test {
protected:
    // Constructed before SetUp creates the key and destroyed only after TearDown has closed it, so
    // the key is never used without its root.
    win32::testing::TempMachineRoot root;
    HKEY key = nullptr;
    // Owns what event() hands out; TearDown closes them, so tests must not.
    std::vector<HANDLE> events;

    void SetUp() override { key = create(HKEY_LOCAL_MACHINE, kPath); }
    void TearDown() override {
        RegCloseKey(key);
        for (HANDLE e : events) CloseHandle(e);
    }
    // Manual-reset and initially unset: a successful check does not clear the event, only
    // ResetEvent does.
    HANDLE event() {
        events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        return events.back();
    }
    // A zero timeout makes this a poll, so it can also prove that nothing has been signalled
    // without slowing the test.
    static bool signalled(HANDLE e) { return WaitForSingleObject(e, 0) == WAIT_OBJECT_0; }

    static constexpr const char16_t* kPath =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
        u"{0B3E1B9A-58D2-4E4C-9A8B-6A9B1D7D0E11}\\FxProperties";
};

TEST_F(RegistryNotify, ValueWriteSignalsOncePerArming) {
    HANDLE changed = event();
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    // Arming alone must not signal, nor report the key's creation in SetUp.
    EXPECT_FALSE(signalled(changed));
    ASSERT_EQ(set_dword(key, u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4", 1), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(changed));

    // Without this reset the first write's signal would still be set and the check below could not
    // tell whether the second write signalled.
    ResetEvent(changed);
    ASSERT_EQ(set_dword(key, u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4", 2), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(changed));  // not armed again

    // Arming again sees the next change only, not the one before it.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(changed));
    // Removing a value counts as a value change too, so the last-set filter reports it.
    ASSERT_EQ(RegDeleteValueW(key, u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4"), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(changed));
}

// Inside a batch this process sees each change at once, and so do its watches: one armed again
// after the batch's first change is told of the next (the endpoint watcher re-arms so while the
// driver's writes to every endpoint are one batch).
TEST_F(RegistryNotify, AWatchArmedAgainInsideABatchSeesItsNextChange) {
    HANDLE changed = event();
    // Stays open across both writes, so each signal checked before commit() comes from a change
    // not yet committed.
    win32::registry::Batch batch;
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(key, u"first", 1), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(changed));
    ResetEvent(changed);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(key, u"second", 2), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(changed)) << "the batch's second change went untold";
    ResetEvent(changed);
    // No write follows this arming, so only the commit itself could set the event.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(batch.commit(), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(changed)) << "the commit is no change of its own here";
}

TEST_F(RegistryNotify, SubtreeWatchSeesSubkeysAndPlainWatchDoesNot) {
    // Made before either watch is armed, so creating these two levels is not among the changes
    // observed.
    HKEY user = create(key, u"{06b604e5-c78e-4283-bc39-7cb44e727fc3}\\User");
    HANDLE plain = event(), subtree = event();
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, plain, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, subtree, TRUE), ERROR_SUCCESS);
    // Written two levels below the watched key: only the watch armed with the subtree flag may
    // report it.
    ASSERT_EQ(set_dword(user, u"{92925271-0380-4e57-866b-80f423361919},620", 20), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(subtree));
    EXPECT_FALSE(signalled(plain));
    // The plain watch has not been used up by the write below it; its firing now shows that it was
    // armed all along and its silence was due to depth.
    ASSERT_EQ(set_dword(key, u"direct", 1), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(plain));
    RegCloseKey(user);
}

TEST_F(RegistryNotify, LastSetIgnoresNewSubkeysWhileNameSeesThem) {
    HANDLE last_set = event(), names = event();
    // Watches the subtree, so its silence about the new subkey comes from the filter and not from
    // a lack of reach.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, last_set, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, names, TRUE), ERROR_SUCCESS);
    HKEY sub = create(key, u"New");
    EXPECT_TRUE(signalled(names));
    EXPECT_FALSE(signalled(last_set));
    // A value change is not a name change.
    ResetEvent(names);
    // Only the name watch fired and needs arming again; the value watch still waits on its first
    // arming, which the write below must set off.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, names, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(key, u"v", 1), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(names));
    EXPECT_TRUE(signalled(last_set));
    RegCloseKey(sub);
}

TEST_F(RegistryNotify, DeletingWatchedKeysSignals) {
    // The handle is kept open through the deletion, so the child's own watch stays in place and
    // the last call can be tried on a deleted key.
    HKEY child = create(key, u"Child");
    HANDLE on_child = event(), on_parent = event();
    ASSERT_EQ(RegNotifyChangeKeyValue(child, FALSE, REG_NOTIFY_CHANGE_LAST_SET, on_child, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, on_parent, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(key, u"Child"), ERROR_SUCCESS);
    EXPECT_TRUE(signalled(on_child));   // the watched key itself
    EXPECT_TRUE(signalled(on_parent));  // a key in the watched subtree
    // A handle that outlives its key gets an error here and not a watch that could never fire.
    EXPECT_EQ(RegNotifyChangeKeyValue(child, FALSE, REG_NOTIFY_CHANGE_LAST_SET, on_child, TRUE), ERROR_KEY_DELETED);
    RegCloseKey(child);
}

TEST_F(RegistryNotify, ClosedKeyDropsItsWatchAndBadArgumentsFail) {
    HKEY other = nullptr;
    // A second handle to the same key, so closing it drops only its own watch and the write can
    // still go through the fixture's handle.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, KEY_NOTIFY, &other), ERROR_SUCCESS);
    HANDLE changed = event();
    ASSERT_EQ(RegNotifyChangeKeyValue(other, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    RegCloseKey(other);
    ASSERT_EQ(set_dword(key, u"v", 1), ERROR_SUCCESS);
    EXPECT_FALSE(signalled(changed));

    // A filter must name at least one kind of change; 0 is refused, and so is 0x40 below.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, 0, changed, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, 0x40, changed, TRUE), ERROR_INVALID_PARAMETER);
    // An asynchronous watch has nothing to signal without an event, whereas the synchronous test
    // below passes null legitimately.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegNotifyChangeKeyValue(nullptr, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryNotify, SynchronousWatchReturnsAfterAChange) {
    // Atomic because the writing loop reads it while the watcher thread sets it; result needs no
    // such care, as it is read only after join().
    std::atomic<bool> returned{false};
    LONG result = -1;
    std::thread watcher([&] {
        // With the last argument FALSE the call itself blocks until a change, so no event is
        // passed.
        result = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
        returned = true;
    });
    // Writes go on until the watch (armed at some point meanwhile) has seen one.
    for (DWORD i = 0; !returned && i < 100000; ++i) ASSERT_EQ(set_dword(key, u"tick", i), ERROR_SUCCESS);
    watcher.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, ERROR_SUCCESS);
}

TEST_F(RegistryNotify, WriteInAnotherProcessWakesTheWatcher) {
    // The writer is forked before this process starts any thread; it waits for the gate.
    int gate[2];
    // Each byte sent is one order to the writer, and closing the write end tells it to finish.
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t writer = start_child([&] {
        ::close(gate[1]);
        char c;
        // Blocks until an order comes; at end of file read returns 0 and the child leaves with
        // status 0. That needs its own copy of the write end closed first, as done above.
        while (::read(gate[0], &c, 1) == 1) {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, KEY_WRITE, &k)) return 1;
            // Both 'v' orders write the same data, 20, so the second wake-up shows that rewriting
            // an equal value still counts as a change.
            if (c == 'v' && set_dword(k, u"{92925271-0380-4e57-866b-80f423361919},620", 20)) return 2;
            if (c == 'k') {
                // Creates two levels; the upper one is a direct subkey of the watched key, which
                // is why a name watch without the subtree flag sees it.
                HKEY sub = create(k, u"{06b604e5-c78e-4283-bc39-7cb44e727fc3}\\User");
                RegCloseKey(sub);
            }
            RegCloseKey(k);
        }
        return 0;
    });
    ::close(gate[0]);
    auto order = [&](char c) { ASSERT_EQ(::write(gate[1], &c, 1), 1); };

    HANDLE values = event(), names = event();
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, values, TRUE), ERROR_SUCCESS);
    order('v');
    // The change comes from another process, so its signal may arrive late: wait with a bound, not
    // a poll.
    EXPECT_EQ(WaitForSingleObject(values, kBound), WAIT_OBJECT_0);

    // A new subkey made elsewhere: seen by a name watch, not by the value watch.
    ResetEvent(values);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, values, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, names, TRUE), ERROR_SUCCESS);
    order('k');
    EXPECT_EQ(WaitForSingleObject(names, kBound), WAIT_OBJECT_0);
    // The value watch is still armed: the next value write elsewhere wakes it.
    EXPECT_FALSE(signalled(values));
    order('v');
    EXPECT_EQ(WaitForSingleObject(values, kBound), WAIT_OBJECT_0);

    ::close(gate[1]);
    // The close above has to come first: the child ends only at end of file, and waiting for it
    // with the write end open would block forever.
    EXPECT_EQ(wait_child(writer), 0);
    DWORD v = 0, cb = sizeof v;
    // Read through the handle opened before the child wrote, so this process must pick up the
    // other's data and not just its signal.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"{92925271-0380-4e57-866b-80f423361919},620", RRF_RT_DWORD, nullptr, &v, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 20u);
}

}  // namespace
