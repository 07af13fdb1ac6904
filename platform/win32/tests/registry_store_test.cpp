// The registry's store under the Reg* calls: hive files of the earlier format converted once,
// writers killed inside their transactions, batches ended by other threads, long names.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "registry_helpers.h"
#include "registry_store.h"
#include "win32/test_support.h"
#include "win32/unicode.h"

namespace {

using namespace registry_test;
namespace reg = win32::registry;

class RegistryStore : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
};

std::vector<char> file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& file, const std::vector<char>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool is_old_form(const std::filesystem::path& file) {
    const auto bytes = file_bytes(file);
    return bytes.size() >= 8 && std::memcmp(bytes.data(), "SNDRYREG", 8) == 0;
}

std::u16string text_of(const std::vector<BYTE>& data) {
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

// A machine hive written by the earlier store (soundry-sim reg add, then a value deleted and set
// again with its name in another case): what every machine root made before holds.
TEST_F(RegistryStore, AHiveOfTheEarlierFormatIsConvertedOnceOnFirstOpen) {
    const auto fixture = file_bytes(SOUNDRY_WIN32_TEST_DATA "/landed_machine.hive");
    ASSERT_FALSE(fixture.empty());
    const auto file = reg::machine_hive_path();
    write_bytes(file, fixture);

    // Several processes open the machine at once; each finds every key and value.
    std::vector<pid_t> readers;
    for (int p = 0; p < 4; ++p)
        readers.push_back(start_child([] {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Soundry\\Fixture", 0, KEY_READ, &k)) return 1;
            DWORD v = 0, cb = sizeof v;
            if (RegGetValueW(k, nullptr, u"MODE", RRF_RT_DWORD, nullptr, &v, &cb) || v != 3) return 2;
            RegCloseKey(k);
            return 0;
        }));
    for (pid_t r : readers) EXPECT_EQ(wait_child(r), 0);
    EXPECT_FALSE(is_old_form(file));
    struct stat converted;
    ASSERT_EQ(::stat(file.c_str(), &converted), 0);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\soundry\\fixture", 0, KEY_READ, &key), ERROR_SUCCESS);
    // The values in their order of creation, names in their case, types and data.
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        DWORD cch = 64;
        if (RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
        names.emplace_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Mode", u"Big", u"name"}));
    LONG e;
    DWORD type = 0;
    const auto big = query(key, u"big", &e, &type);
    ULONGLONG q = 0;
    ASSERT_EQ(big.size(), 8u);
    std::memcpy(&q, big.data(), 8);
    EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
    EXPECT_EQ(q, 0x1122334455667788ull);
    EXPECT_EQ(text_of(query(key, u"NAME", &e, &type)), std::u16string(u"Kept case\0", 10));
    std::vector<std::u16string> subkeys;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        DWORD cch = 64;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
        subkeys.emplace_back(name);
    }
    EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Empty", u"Levels"}));
    RegCloseKey(key);
    const std::vector<BYTE> blob{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    HKEY levels = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Soundry\\Fixture\\Levels", 0, KEY_READ, &levels),
              ERROR_SUCCESS);
    EXPECT_EQ(query(levels, u"Blob", &e, &type), blob);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(text_of(query(levels, u"List", &e, &type)), std::u16string(u"one\0two\0\0", 9));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));

    // Writes go on in the store; the file is not converted again.
    HKEY fixture_key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Soundry\\Fixture");
    ASSERT_EQ(set_dword(fixture_key, u"Mode", 4), ERROR_SUCCESS);
    RegCloseKey(fixture_key);
    RegCloseKey(levels);
    EXPECT_EQ(run_child([] {
                  DWORD v = 0, cb = sizeof v;
                  return RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Soundry\\Fixture", u"Mode", RRF_RT_DWORD,
                                      nullptr, &v, &cb) == ERROR_SUCCESS && v == 4
                             ? 0
                             : 1;
              }),
              0);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, converted.st_ino);
}

// A larger hive of the earlier format, made by its own writer: deep keys, many values, big
// blobs, a change log; every key and value comes through.
TEST_F(RegistryStore, ConversionKeepsEveryKeyAndValue) {
    reg::Tree tree;
    tree.nonce = 7;
    tree.generation = 40;
    std::uint64_t next_id = 2;
    auto add_key = [&](reg::Key& parent, const std::u16string& name) -> reg::Key& {
        auto k = std::make_unique<reg::Key>();
        k->id = next_id++;
        k->name = name;
        k->upper = win32::to_upper(name);
        k->last_write = 133000000000000000ull + k->id;
        const std::size_t at = parent.lower_bound(k->upper);
        return **parent.subkeys.insert(parent.subkeys.begin() + static_cast<std::ptrdiff_t>(at), std::move(k));
    };
    reg::Key& sw = add_key(tree.root, u"SOFTWARE");
    for (int e = 0; e < 5; ++e) {
        reg::Key& ep = add_key(sw, u"Endpoint" + win32::utf8_to_utf16(std::to_string(e)));
        for (int v = 0; v < 30; ++v) {
            reg::Value value;
            value.name = u"Param" + win32::utf8_to_utf16(std::to_string(29 - v));  // not in name order
            value.upper = win32::to_upper(value.name);
            value.type = v % 3 == 0 ? REG_BINARY : REG_DWORD;
            value.data.assign(v % 3 == 0 ? 20000 : 4, static_cast<BYTE>(e * 30 + v));
            ep.values.push_back(std::move(value));
        }
    }
    tree.next_id = next_id;
    tree.log_first = 40;
    tree.log.push_back({40, reg::Change::values, u"SOFTWARE\\ENDPOINT1"});
    const auto bytes = reg::serialize(tree);
    write_bytes(reg::machine_hive_path(), std::vector<char>(bytes.begin(), bytes.end()));

    for (int e = 0; e < 5; ++e) {
        const std::u16string path = u"SOFTWARE\\Endpoint" + win32::utf8_to_utf16(std::to_string(e));
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        for (DWORD v = 0; v < 30; ++v) {
            WCHAR name[32];
            DWORD cch = 32, type = 0, size = 0;
            ASSERT_EQ(RegEnumValueW(key, v, name, &cch, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(name), u"Param" + win32::utf8_to_utf16(std::to_string(29 - v)));
            LONG err;
            EXPECT_EQ(query(key, name, &err), std::vector<BYTE>(v % 3 == 0 ? 20000 : 4, static_cast<BYTE>(e * 30 + v)));
        }
        FILETIME ft{};
        ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &ft),
                  ERROR_SUCCESS);
        EXPECT_EQ((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime,
                  133000000000000000ull + 3 + e);
        RegCloseKey(key);
    }
}

// A damaged file of the earlier format is not converted: every call reports it, the file stays.
TEST_F(RegistryStore, ADamagedHiveOfTheEarlierFormatIsLeftAsItWas) {
    auto bytes = file_bytes(SOUNDRY_WIN32_TEST_DATA "/landed_machine.hive");
    ASSERT_GT(bytes.size(), 100u);
    bytes[bytes.size() - 10] ^= 0x20;
    const auto file = reg::machine_hive_path();
    write_bytes(file, bytes);
    EXPECT_EQ(run_child([] {
                  HKEY k = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &k) != ERROR_REGISTRY_CORRUPT) return 1;
                  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                         nullptr) == ERROR_REGISTRY_CORRUPT
                             ? 0
                             : 2;
              }),
              0);
    EXPECT_EQ(file_bytes(file), bytes);
}

// Four writers, each killed inside a transaction after committing values of its own: no
// committed value is lost, no part of a killed transaction is seen, and the next writer and the
// next change notification go on.
TEST_F(RegistryStore, WritersKilledInsideTheirTransactionsLoseNothingCommitted) {
    constexpr int kWriters = 4, kCommitted = 5;
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kill"));
    int inside[2];
    ASSERT_EQ(::pipe(inside), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(start_child([&, w] {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kill", 0, KEY_SET_VALUE, &k)) return 1;
            for (int i = 0; i < kCommitted; ++i) {
                const std::u16string name = u"w" + win32::utf8_to_utf16(std::to_string(w * 10 + i));
                if (set_binary(k, name.c_str(), std::vector<BYTE>(3000, static_cast<BYTE>(w * 10 + i)))) return 2;
            }
            // The next write stops inside its transaction, with its change made and not committed.
            reg::testing::set_mid_write_hook([&] {
                const char c = static_cast<char>('0' + w);
                (void)!::write(inside[1], &c, 1);
                for (;;) ::pause();
            });
            RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kill\\Uncommitted"));
            set_binary(k, u"torn", std::vector<BYTE>(50000, 0xEE));
            return 3;  // not reached
        }));
    }
    // The writers reach their kill points one at a time (one holds the store's writer lock).
    for (int n = 0; n < kWriters; ++n) {
        char c = 0;
        ASSERT_EQ(::read(inside[0], &c, 1), 1);
        const int w = c - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters);
        ::kill(writers[w], SIGKILL);
        EXPECT_EQ(wait_child(writers[w]), 128 + SIGKILL);
    }
    ::close(inside[0]);
    ::close(inside[1]);

    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HKEY watched = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kill", 0, KEY_NOTIFY, &watched), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(run_child([] {
                  HKEY k = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kill", 0, KEY_ALL_ACCESS, &k)) return 1;
                  for (int w = 0; w < kWriters; ++w)
                      for (int i = 0; i < kCommitted; ++i) {
                          const std::u16string name = u"w" + win32::utf8_to_utf16(std::to_string(w * 10 + i));
                          LONG e;
                          if (query(k, name.c_str(), &e) != std::vector<BYTE>(3000, static_cast<BYTE>(w * 10 + i)))
                              return 2;
                      }
                  LONG e;
                  query(k, u"torn", &e);
                  if (e != ERROR_FILE_NOT_FOUND) return 3;
                  HKEY sub = nullptr;
                  if (RegOpenKeyExW(k, u"Uncommitted", 0, KEY_READ, &sub) != ERROR_FILE_NOT_FOUND) return 4;
                  // The dead writers' lock went with them.
                  if (set_dword(k, u"after", 1)) return 5;
                  return RegCloseKey(k) ? 6 : 0;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
    DWORD v = 0, cb = sizeof v;
    EXPECT_EQ(RegGetValueW(watched, nullptr, u"after", RRF_RT_DWORD, nullptr, &v, &cb), ERROR_SUCCESS);
    RegCloseKey(watched);
    CloseHandle(changed);
}

// A store removed by hand under a running process: a store made again at its path by another
// process is what this process reads next, and a change this process makes after a removal
// goes to a store at the path, where other processes find it (not to the removed one).
TEST_F(RegistryStore, AStoreRemovedAndMadeAgainIsTheOneReadAndWritten) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Again");
    ASSERT_EQ(set_dword(key, u"v", 1), ERROR_SUCCESS);
    RegCloseKey(key);
    auto value_here = [](const char16_t* path) {
        DWORD v = 0, cb = sizeof v;
        const LONG e = RegGetValueW(HKEY_LOCAL_MACHINE, path, u"v", RRF_RT_DWORD, nullptr, &v, &cb);
        return e == ERROR_SUCCESS ? v : DWORD{0xFFFFFFFF};
    };
    ASSERT_EQ(value_here(u"SOFTWARE\\Again"), 1u);
    const auto file = reg::machine_hive_path();

    std::filesystem::remove(file);
    EXPECT_EQ(run_child([] {
                  HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Again");
                  const LONG e = set_dword(k, u"v", 2);
                  RegCloseKey(k);
                  return e == ERROR_SUCCESS ? 0 : 1;
              }),
              0);
    EXPECT_EQ(value_here(u"SOFTWARE\\Again"), 2u);

    std::filesystem::remove(file);
    HKEY fresh = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fresh");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(set_dword(fresh, u"v", 3), ERROR_SUCCESS);
    RegCloseKey(fresh);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(run_child([] {
                  DWORD v = 0, cb = sizeof v;
                  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fresh", u"v", RRF_RT_DWORD, nullptr, &v, &cb))
                      return 1;
                  return v == 3 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(value_here(u"SOFTWARE\\Fresh"), 3u);
    EXPECT_EQ(value_here(u"SOFTWARE\\Again"), 0xFFFFFFFFu);  // the removed store's keys are gone
}

// A key looked up once is looked up again after any change of the keys: in a batch (its own
// creations and deletions) and after another process deleted it and made it anew.
TEST_F(RegistryStore, KeyLookupsFollowEveryChangeOfTheKeys) {
    auto opens = [](const char16_t* path) {
        HKEY k = nullptr;
        const LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k);
        if (e == ERROR_SUCCESS) RegCloseKey(k);
        return e;
    };
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Looked"));
    {
        reg::Batch batch;
        EXPECT_EQ(opens(u"SOFTWARE\\Looked\\Sub"), ERROR_FILE_NOT_FOUND);
        RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Looked\\Sub"));
        EXPECT_EQ(opens(u"SOFTWARE\\Looked\\Sub"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Looked\\Sub"), ERROR_SUCCESS);
        EXPECT_EQ(opens(u"SOFTWARE\\Looked\\Sub"), ERROR_FILE_NOT_FOUND);
        RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Looked\\Sub"));
        EXPECT_EQ(batch.commit(), ERROR_SUCCESS);
    }
    EXPECT_EQ(opens(u"SOFTWARE\\Looked\\Sub"), ERROR_SUCCESS);
    EXPECT_EQ(run_child([] {
                  if (RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Looked")) return 1;
                  HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Looked");
                  const LONG e = set_dword(k, u"v", 7);
                  RegCloseKey(k);
                  return e == ERROR_SUCCESS ? 0 : 2;
              }),
              0);
    EXPECT_EQ(opens(u"SOFTWARE\\Looked\\Sub"), ERROR_FILE_NOT_FOUND);
    DWORD v = 0, cb = sizeof v;
    EXPECT_EQ(
        RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Looked", u"v", RRF_RT_DWORD, nullptr, &v, &cb),
        ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
}

// A key handle opened before a fork serves the child, through the child's own store.
TEST_F(RegistryStore, AKeyOpenedBeforeAForkServesTheChild) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Forked");
    ASSERT_EQ(set_dword(key, u"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(run_child([key] {
                  DWORD v = 0, cb = sizeof v;
                  if (RegGetValueW(key, nullptr, u"v", RRF_RT_DWORD, nullptr, &v, &cb) || v != 1)
                      return 1;
                  return set_dword(key, u"v", 2) == ERROR_SUCCESS ? 0 : 2;
              }),
              0);
    DWORD v = 0, cb = sizeof v;
    EXPECT_EQ(RegGetValueW(key, nullptr, u"v", RRF_RT_DWORD, nullptr, &v, &cb), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    RegCloseKey(key);
}

// A batch's transaction belongs to a thread of its own: changes from another thread join it, and
// the thread that ends the batch need not be the one that began it.
TEST_F(RegistryStore, ABatchChangedAndEndedByOtherThreadsCommits) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Batch");
    auto batch = std::make_unique<reg::Batch>();
    std::thread([&] { EXPECT_EQ(set_dword(key, u"a", 1), ERROR_SUCCESS); }).join();
    EXPECT_EQ(set_dword(key, u"b", 2), ERROR_SUCCESS);
    EXPECT_EQ(run_child([] {
                  DWORD v = 0, cb = sizeof v;
                  return RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Batch", u"a", RRF_RT_DWORD, nullptr, &v, &cb) ==
                                 ERROR_FILE_NOT_FOUND
                             ? 0
                             : 1;
              }),
              0);
    std::thread([&] { EXPECT_EQ(batch->commit(), ERROR_SUCCESS); }).join();
    batch.reset();
    EXPECT_EQ(run_child([] {
                  DWORD a = 0, b = 0, cb = sizeof a;
                  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Batch", u"a", RRF_RT_DWORD, nullptr, &a, &cb)) return 1;
                  cb = sizeof b;
                  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Batch", u"b", RRF_RT_DWORD, nullptr, &b, &cb)) return 2;
                  // The store takes writes again.
                  HKEY k = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Batch", 0, KEY_SET_VALUE, &k)) return 3;
                  const LONG e = set_dword(k, u"c", 3);
                  RegCloseKey(k);
                  return a == 1 && b == 2 && e == ERROR_SUCCESS ? 0 : 4;
              }),
              0);
    RegCloseKey(key);
}

// Names as long as the registry allows: key names of 255 characters and value names longer than
// a record key can hold keep apart, sort among the short ones, and are found ignoring case.
TEST_F(RegistryStore, LongNamesAreKeptWhole) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Long");
    const std::u16string stem(250, u'k');
    const std::u16string key_a = stem + u"aaaaa", key_b = stem + u"bbbbb";
    RegCloseKey(create(key, key_b.c_str()));
    RegCloseKey(create(key, key_a.c_str()));
    RegCloseKey(create(key, u"Short"));
    const std::u16string value_stem(2000, u'v');
    const std::u16string value_a = value_stem + u"A", value_b = value_stem + u"B";
    ASSERT_EQ(set_dword(key, value_a.c_str(), 1), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(key, value_b.c_str(), 2), ERROR_SUCCESS);

    const std::u16string upper_b = win32::to_upper(value_b);
    DWORD v = 0, cb = sizeof v;
    ASSERT_EQ(RegGetValueW(key, nullptr, upper_b.c_str(), RRF_RT_DWORD, nullptr, &v, &cb), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    cb = sizeof v;
    ASSERT_EQ(RegGetValueW(key, nullptr, value_a.c_str(), RRF_RT_DWORD, nullptr, &v, &cb), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    const std::u16string missing = value_stem + u"C";
    cb = sizeof v;
    EXPECT_EQ(RegGetValueW(key, nullptr, missing.c_str(), RRF_RT_DWORD, nullptr, &v, &cb), ERROR_FILE_NOT_FOUND);

    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
        names.emplace_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{key_a, key_b, u"Short"}));
    HKEY sub = nullptr;
    const std::u16string upper_a = win32::to_upper(key_a);
    ASSERT_EQ(RegOpenKeyExW(key, upper_a.c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(RegDeleteKeyW(key, key_a.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(key, key_a.c_str(), 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(key, key_b.c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    RegCloseKey(key);
}

}  // namespace
