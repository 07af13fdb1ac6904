// The registry shared by several processes: no lost updates, no torn values, crash safety.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <windows.h>

#include "registry_helpers.h"
#include "win32/test_support.h"

namespace {

using namespace registry_test;

// Runs forked processes against one registry key to check that writes are atomic, isolated and
// durable between them. Children report through their exit status, where 0 means success and other
// small numbers tell which step failed, since a gtest failure recorded in a child would not reach
// the parent. Pipes set the order: a gate releases waiting children, and a progress byte tells the
// parent that a writer has stopped halfway. Children open the key themselves after the fork and do
// not use the parent's handle.
class RegistryProcesses : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
};

constexpr const char16_t* kKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
                                 u"{5A1F1E2D-0000-4000-8000-000000000001}\\FxProperties";
constexpr std::size_t kBlockSize = 34224;

// Every byte is the same, so a mix of two writes shows up as a block with differing bytes.
std::vector<BYTE> block(BYTE fill) { return std::vector<BYTE>(kBlockSize, fill); }

// A gate that children wait on until the parent opens it (closing the pipe's write end).
struct Gate {
    // Read end, then write end; the write end becomes -1 once open() has closed it, so the
    // destructor does not close that number again.
    int fds[2];
    Gate() { EXPECT_EQ(::pipe(fds), 0); }
    ~Gate() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // Must be called in each child: an inherited write end left open would keep the pipe from ever
    // reaching end of file.
    void wait_in_child() {
        ::close(fds[1]);
        char c;
        // Nobody writes to the pipe, so read blocks until the last write end closes and then
        // returns 0.
        while (::read(fds[0], &c, 1) > 0) {
        }
    }
    // Children hold copies of the write end until they reach wait_in_child(), so those already
    // waiting start only when all of them have got there.
    void open() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST_F(RegistryProcesses, ConcurrentWritersLoseNoUpdate) {
    constexpr int kProcesses = 6, kValues = 25;
    // Created up front and closed before the forks, so the children compete over values and not
    // over making the key.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, kKey));
    Gate gate;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(start_child([&, p] {
            gate.wait_in_child();
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key)) return 1;
            for (int v = 0; v < kValues; ++v) {
                // Names are unique because v stays below 100: p = 2 and v = 7 give the name p207
                // with data 2007.
                const std::u16string name = u"p" + win32::utf8_to_utf16(std::to_string(p * 100 + v));
                if (set_dword(key, name.c_str(), static_cast<DWORD>(p * 1000 + v))) return 2;
            }
            return RegCloseKey(key) ? 3 : 0;
        }));
    }
    gate.open();
    for (pid_t c : children) EXPECT_EQ(wait_child(c), 0);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD count = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // 6 processes with 25 values each make 150; a writer that saved over another's change would
    // leave fewer.
    EXPECT_EQ(count, static_cast<DWORD>(kProcesses * kValues));
    for (int p = 0; p < kProcesses; ++p)
        for (int v = 0; v < kValues; ++v) {
            // Written as "p", looked up as "P": value names must match regardless of case.
            const std::u16string name = u"P" + win32::utf8_to_utf16(std::to_string(p * 100 + v));
            DWORD value = 0, cb = sizeof value;
            ASSERT_EQ(RegGetValueW(key, nullptr, name.c_str(), RRF_RT_DWORD, nullptr, &value, &cb), ERROR_SUCCESS);
            EXPECT_EQ(value, static_cast<DWORD>(p * 1000 + v));
        }
    RegCloseKey(key);
}

TEST_F(RegistryProcesses, ReaderNeverSeesATornBlock) {
    HKEY key = create(HKEY_LOCAL_MACHINE, kKey);
    // Stored before the writer starts, so even the earliest read finds a whole block.
    ASSERT_EQ(set_binary(key, u"block", block(0xA5)), ERROR_SUCCESS);
    Gate gate;
    const pid_t writer = start_child([&] {
        gate.wait_in_child();
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &k)) return 1;
        // Even rounds write 0x5A and odd ones 0xA5, so each write changes every byte of the one
        // before, beginning with the initial 0xA5.
        for (int i = 0; i < 150; ++i)
            if (set_binary(k, u"block", block(i % 2 ? 0xA5 : 0x5A))) return 2;
        return 0;
    });
    gate.open();
    int reads = 0, bad = 0;
    int status = 0;
    // waitpid returns 0 while the writer runs. If it ends before the first read, the second
    // condition still forces one; the next waitpid then fails and leaves the saved status alone.
    while (::waitpid(writer, &status, WNOHANG) == 0 || reads == 0) {
        LONG e;
        // query asks for the size and then the data in two calls; a write in between does no harm,
        // as both blocks have the same length.
        const auto data = query(key, u"block", &e);
        ++reads;
        // The size is checked before data[0] is touched, because query returns an empty vector on
        // failure.
        const bool whole = e == ERROR_SUCCESS && data.size() == kBlockSize && (data[0] == 0xA5 || data[0] == 0x5A) &&
                           std::all_of(data.begin(), data.end(), [&](BYTE b) { return b == data[0]; });
        if (!whole) ++bad;
    }
    // The loop has already reaped the child, so its status is used here and wait_child is not
    // called.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    RegCloseKey(key);
}

TEST_F(RegistryProcesses, WriterKilledMidWriteLeavesTheOldValue) {
    HKEY key = create(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_EQ(set_binary(key, u"block", block(0x11)), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(key, u"other", 5), ERROR_SUCCESS);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t writer = start_child([&] {
        // Stop inside the transaction, its change made and not committed.
        win32::registry::testing::set_mid_write_hook([&] {
            // Tells the parent that the write is under way; the endless pause then holds it there
            // until the kill.
            const char c = 'w';
            (void)!::write(progress[1], &c, 1);
            for (;;) ::pause();
        });
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &k)) return 1;
        set_binary(k, u"block", block(0x22));
        return 2;  // not reached
    });
    char c = 0;
    // Blocks until the hook has run, so the kill cannot land before the write has begun.
    ASSERT_EQ(::read(progress[0], &c, 1), 1);
    ::kill(writer, SIGKILL);
    // SIGKILL cannot be caught, so the child gets no chance to clean up; wait_child reports a
    // death by signal as 128 plus its number.
    EXPECT_EQ(wait_child(writer), 128 + SIGKILL);
    ::close(progress[0]);
    ::close(progress[1]);

    // Another process finds the hive readable, with the old block.
    EXPECT_EQ(run_child([] {
                  HKEY k = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k)) return 1;
                  LONG e;
                  if (query(k, u"block", &e) != block(0x11)) return 2;
                  DWORD v = 0, cb = 4;
                  // The neighbouring value, written earlier and separately, must have survived as
                  // well.
                  return RegGetValueW(k, nullptr, u"other", RRF_RT_DWORD, nullptr, &v, &cb) || v != 5 ? 3 : 0;
              }),
              0);
    // And the next writer goes on (the dead writer's lock went with it).
    ASSERT_EQ(set_binary(key, u"block", block(0x33)), ERROR_SUCCESS);
    EXPECT_EQ(run_child([] {
                  HKEY k = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k)) return 1;
                  LONG e;
                  return query(k, u"block", &e) == block(0x33) ? 0 : 2;
              }),
              0);
    RegCloseKey(key);
}

// A batch is one transaction: other processes see none of it until it ends and then all of it,
// while the batching process sees each change at once; nested batches commit with the outer.
TEST_F(RegistryProcesses, ABatchIsSeenWholeByOtherProcessesOnceItEnds) {
    HKEY key = create(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_EQ(set_dword(key, u"before", 1), ERROR_SUCCESS);
    // Reads one value in a fresh process; a size of 0 means the value must not exist there yet.
    auto child_reads = [](const char16_t* name, std::size_t size) {
        return run_child([=] {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k)) return 10;
            LONG e = ERROR_SUCCESS;
            const std::vector<BYTE> data = query(k, name, &e);
            RegCloseKey(k);
            if (size == 0) return e == ERROR_FILE_NOT_FOUND ? 0 : 11;
            return e == ERROR_SUCCESS && data.size() == size ? 0 : 12;
        });
    };
    {
        win32::registry::Batch batch;
        {
            // Ends without a commit() of its own, yet its change must neither be lost nor become
            // visible outside before the outer batch commits.
            win32::registry::Batch inner;
            ASSERT_EQ(set_dword(key, u"a", 2), ERROR_SUCCESS);
        }
        ASSERT_EQ(set_binary(key, u"b", block(7)), ERROR_SUCCESS);
        EXPECT_EQ(query(key, u"a").size(), sizeof(DWORD));
        EXPECT_EQ(query(key, u"b"), block(7));
        // Data committed earlier stays readable elsewhere while the batch is open, so a missing
        // "a" or "b" below is not just a blocked reader.
        EXPECT_EQ(child_reads(u"before", sizeof(DWORD)), 0);
        EXPECT_EQ(child_reads(u"a", 0), 0);
        EXPECT_EQ(child_reads(u"b", 0), 0);
        EXPECT_EQ(batch.commit(), ERROR_SUCCESS);
        EXPECT_EQ(batch.commit(), ERROR_SUCCESS);  // once only
    }
    EXPECT_EQ(child_reads(u"a", sizeof(DWORD)), 0);
    EXPECT_EQ(child_reads(u"b", kBlockSize), 0);
    // The hive is unlocked again: another process writes, and this one reads that write.
    EXPECT_EQ(run_child([] {
                  HKEY k = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &k)) return 1;
                  const LONG e = set_dword(k, u"after", 3);
                  RegCloseKey(k);
                  return e == ERROR_SUCCESS ? 0 : 2;
              }),
              0);
    // The parent's long-open handle must show the other process's write, with the batch's own data
    // still intact.
    EXPECT_EQ(query(key, u"after").size(), sizeof(DWORD));
    EXPECT_EQ(query(key, u"b"), block(7));
    RegCloseKey(key);
}

}  // namespace
