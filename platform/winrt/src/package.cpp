// Package manifests and identity, the full-trust launcher with its launch records, the URI
// launcher.
#include "winrt/package.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "package_internal.h"
#include "rapidxml.hpp"
#include "win32/machine_root.h"

// Reads a package's XML manifest into checked names and paths, derives the family name from a hash
// of the publisher, and starts the declared full-trust program with the same identity in its
// environment. The manifest of the running process is kept behind a lock after the first lookup. A
// launch is recorded in memory and in a file under the apps folder, so a pid can be traced to its
// package family from another process too. One detached thread per launch waits for the end,
// stores the exit code and removes the file.
extern char** environ;

namespace winrt::impl {

// ---- SHA-256 (the publisher id) ----------------------------------------------------------------

namespace {

// Pads a copy of the input to whole 64-byte blocks and folds the blocks one after the other into
// the eight state words, which are written out high byte first.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<std::uint8_t> m(data.begin(), data.end());
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    // The padding is one 0x80 byte, zeros up to 56 modulo 64, then the length in 8 bytes. An input
    // of 3 bytes fills one block; one of 56 bytes no longer leaves room for the length and grows
    // to 128.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    // The length counts bits, not bytes, and goes in high byte first.
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(m[block + 4 * i]) << 24) | (std::uint32_t(m[block + 4 * i + 1]) << 16) |
                   (std::uint32_t(m[block + 4 * i + 2]) << 8) | m[block + 4 * i + 3];
        // Stretches the block's 16 words to 64, each new one from four earlier ones. The sums are
        // meant to wrap at 32 bits, so the unsigned type matters.
        for (int i = 16; i < 64; ++i) {
            const auto s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const auto s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const auto t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const auto t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order of these assignments matters: each variable takes its neighbour's old
            // value, so e has to be computed before d is overwritten, and a comes last.
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    std::array<std::uint8_t, 32> out;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> data) { return sha256(data); }

// Hashes the publisher as UTF-16 with the low byte first and spells the first 8 digest bytes in 13
// characters of a 32-letter alphabet without i, l, o and u. The text is hashed exactly as given,
// so a different case or an extra space gives another id and with it another family name.
hstring publisher_id(std::u16string_view publisher) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : publisher) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    const auto digest = sha256(bytes);
    std::uint64_t first = 0;
    for (int i = 0; i < 8; ++i) first = (first << 8) | digest[i];
    static constexpr char16_t alphabet[] = u"0123456789abcdefghjkmnpqrstvwxyz";
    hstring id;
    // 64 bits and one zero bit: 13 groups of 5.
    for (int group = 0; group < 13; ++group) {
        const int low = 65 - 5 * (group + 1);  // the group's lowest bit in the 65-bit number
        // Group 0 has low = 60 and shifts by 59, which leaves the top five bits. Group 12 has low
        // = 0: the last four bits move up by one and the added zero bit fills the gap.
        const std::uint64_t value = low >= 1 ? (first >> (low - 1)) : (first << 1);
        id += alphabet[value & 0x1F];
    }
    return id;
}

// ---- Manifests ---------------------------------------------------------------------------------

namespace {

// Does not return, so the code after a failed check may rely on what was checked, such as a node
// not being null.
[[noreturn]] void manifest_error(const std::filesystem::path& file, const std::string& what) {
    throw hresult_invalid_argument(to_hstring(file.string() + ": " + what));
}

// A missing attribute and an empty one both give an empty string, so one test for empty covers
// both. The text is copied out by its size, as the node only points into the parse buffer.
std::string attribute(rapidxml::xml_node<>* node, const char* name) {
    auto* a = node->first_attribute(name);
    return a ? std::string(a->value(), a->value_size()) : std::string();
}

// A path inside the package folder: relative, no "..", no empty part.
std::filesystem::path inside(const std::filesystem::path& file, const std::filesystem::path& folder,
                             const std::string& text, const char* what) {
    const std::filesystem::path relative(text);
    bool ok = !text.empty() && relative.is_relative();
    // A trailing slash shows up as an empty last part, so "bin/" is refused while "bin/app"
    // passes.
    for (auto const& part : relative) ok = ok && part != ".." && !part.empty();
    if (!ok) manifest_error(file, std::string(what) + " \"" + text + "\" is not a path inside the package");
    return folder / relative;
}

bool valid_name(const std::string& name) {
    if (name.size() < 3 || name.size() > 50) return false;
    // The cast matters for bytes above 0x7F: as a negative char they would be undefined input to
    // isalnum.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    return true;
}

// Splits at white space only. Quotes have no special meaning: --title "My App" becomes three
// arguments, with the quote marks left in the last two.
std::vector<std::string> split_arguments(const std::string& text) {
    std::vector<std::string> args;
    std::istringstream in(text);
    for (std::string word; in >> word;) args.push_back(word);
    return args;
}

}  // namespace

// Throws at the first problem, so a returned manifest has a valid name, a publisher, an
// application id and an executable path under its folder. Whether that executable exists is not
// checked here.
Manifest read_manifest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) manifest_error(path, "cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 1024 * 1024) manifest_error(path, "is larger than 1 MiB");
    // rapidxml parses in place and its nodes point into this buffer, so it has to be writable, end
    // in a zero and live as long as the document.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    rapidxml::xml_document<> doc;
    try {
        doc.parse<0>(buffer.data());
    } catch (rapidxml::parse_error const& e) {
        manifest_error(path, std::string("is not well-formed XML (") + e.what() + ")");
    }
    auto* package = doc.first_node("Package");
    if (!package) manifest_error(path, "has no <Package> element");
    auto* identity = package->first_node("Identity");
    if (!identity) manifest_error(path, "has no <Identity>");
    Manifest m;
    // The path is made absolute because it is later passed to a launched process, where a relative
    // one would depend on the working directory. The folder is taken from it and is therefore
    // absolute too.
    m.manifest_path = std::filesystem::absolute(path);
    m.folder = m.manifest_path.parent_path();
    const auto name = attribute(identity, "Name"), publisher = attribute(identity, "Publisher");
    if (!valid_name(name)) manifest_error(path, "Identity Name \"" + name + "\" is not 3 to 50 letters, digits, '.' or '-'");
    if (publisher.empty()) manifest_error(path, "Identity has no Publisher");
    m.name = to_hstring(name);
    m.publisher = to_hstring(publisher);
    m.publisher_id = publisher_id(m.publisher);
    m.family_name = m.name + u"_" + m.publisher_id;
    auto* app = package->first_node("Application");
    if (!app) manifest_error(path, "has no <Application>");
    m.app_id = to_hstring(attribute(app, "Id"));
    if (m.app_id.empty()) manifest_error(path, "Application has no Id");
    m.app_executable = inside(path, m.folder, attribute(app, "Executable"), "Application Executable");
    if (app->first_node("FullTrustProcess") && app->first_node("FullTrustProcess")->next_sibling("FullTrustProcess"))
        manifest_error(path, "declares more than one <FullTrustProcess>");
    // The element is optional. Without it full_trust_executable stays unset, and the launcher
    // reports that as not found.
    if (auto* full_trust = app->first_node("FullTrustProcess")) {
        m.full_trust_executable = inside(path, m.folder, attribute(full_trust, "Executable"), "FullTrustProcess Executable");
        m.full_trust_arguments = split_arguments(attribute(full_trust, "Arguments"));
    }
    for (auto* service = app->first_node("AppService"); service; service = service->next_sibling("AppService")) {
        const auto service_name = to_hstring(attribute(service, "Name"));
        if (service_name.empty() || service_name.size() > 256) manifest_error(path, "an AppService has no usable Name");
        if (std::find(m.app_services.begin(), m.app_services.end(), service_name) != m.app_services.end())
            manifest_error(path, "declares AppService \"" + to_string(service_name) + "\" twice");
        m.app_services.push_back(service_name);
    }
    return m;
}

namespace {

// Guards the two variables below.
std::mutex g_identity_lock;
std::shared_ptr<const Manifest> g_identity;
// Tells "not looked up yet" from "looked up, and there is no package"; g_identity is null in both
// cases.
bool g_identity_known = false;

std::filesystem::path own_executable() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

std::shared_ptr<const Manifest> current_manifest() {
    std::lock_guard guard(g_identity_lock);
    if (g_identity_known) return g_identity;
    g_identity_known = true;
    std::filesystem::path path;
    // A non-empty variable wins over the package.xml next to the executable. The launcher sets it
    // for the process it starts, which thus gets the same identity wherever its own executable
    // lies.
    if (const char* given = std::getenv("SOUNDRY_PACKAGE"); given && *given) path = given;
    else path = own_executable().parent_path() / "package.xml";
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) g_identity = std::make_shared<const Manifest>(read_manifest(path));
    return g_identity;
}

namespace testing_hooks {
// The manifest is read before the lock is taken and before anything changes, so a bad file leaves
// the previous identity in place. An empty path makes the process one without a package, and
// marking the identity as known keeps current_manifest() from looking it up again.
void use_manifest(const std::filesystem::path& manifest) {
    auto m = manifest.empty() ? nullptr : std::make_shared<const Manifest>(read_manifest(manifest));
    std::lock_guard guard(g_identity_lock);
    g_identity = std::move(m);
    g_identity_known = true;
}
}  // namespace testing_hooks

// ---- Launch records ----------------------------------------------------------------------------

namespace {

struct Launches {
    std::mutex lock;
    // A launched process runs on its own clock, so its end is awaited in real time, also while
    // this process's clock is virtual.
    std::condition_variable ended;
    // Records are appended and not removed, so the exit code of an ended process can still be
    // asked for.
    std::vector<LaunchRecord> records;
    std::vector<hstring> uris;
};

Launches& launches() {
    static auto* l = new Launches;  // reaper threads outlive static destruction
    return *l;
}

std::filesystem::path launch_file(pid_t pid) { return apps_dir() / "launched" / std::to_string(pid); }

}  // namespace

// Runs in full on each call. Creating folders that exist does no harm, and the mode is set
// separately because create_directories leaves it to the umask.
std::filesystem::path apps_dir() {
    auto dir = win32::machine_dir("apps");
    std::error_code ec;
    std::filesystem::create_directories(dir / "launched", ec);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

std::string process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself contain spaces or a
    // ')'. Only after the last ')' can the fields be counted by spaces.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    // Skips the ')' and the space, so the first word read is field 3, where the loop starts
    // counting.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;  // start time, in clock ticks since boot
    return {};
}

// Hands out a copy, since reaper threads may fill in exit codes as soon as the lock is released.
std::vector<LaunchRecord> launched_processes() {
    std::lock_guard guard(launches().lock);
    return launches().records;
}

// The result is empty in two cases: the pid was not launched by this process, or it is still
// running when the timeout ends.
std::optional<int> wait_for_launched_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto& l = launches();
    std::unique_lock guard(l.lock);
    auto find = [&]() -> LaunchRecord* {
        for (auto& r : l.records)
            if (r.pid == pid) return &r;
        return nullptr;
    };
    if (!find()) return std::nullopt;
    // The wait gives up the lock, which the reaper needs to store the code. The record is searched
    // again each time because a launch in the meantime may grow the vector and move its elements.
    l.ended.wait_for(guard, timeout, [&] { return find()->exit_code.has_value(); });
    return find()->exit_code;
}

// Asks this process's own records first; there an ended process has no family any more. For other
// pids it reads the file left by the process that launched them.
hstring launching_family(pid_t pid) {
    {
        std::lock_guard guard(launches().lock);
        for (auto const& r : launches().records)
            if (r.pid == pid) return r.exit_code ? hstring() : r.family_name;
    }
    std::ifstream in(launch_file(pid));
    std::string family, start;
    if (!std::getline(in, family) || !std::getline(in, start)) return {};
    // The test for empty is needed as well: process_start_time() gives an empty string for a
    // process that is gone, and two empty strings would match.
    if (start.empty() || start != process_start_time(pid)) return {};  // a later process with a reused id
    return to_hstring(family);
}

std::vector<hstring> launched_uris() {
    std::lock_guard guard(launches().lock);
    return launches().uris;
}

}  // namespace winrt::impl

namespace winrt::Windows::ApplicationModel {

Package Package::Current() {
    auto manifest = impl::current_manifest();
    if (!manifest) throw hresult_error(static_cast<HRESULT>(0x80073D54L), u"The process has no package identity.");
    return Package(manifest);
}

hstring Package::InstalledPath() const { return to_hstring(manifest_->folder.string()); }

// The process is started before this returns, and the action completes once it runs, not when it
// ends. Errors from inside the try block go into the action instead of being thrown at the caller.
Foundation::IAsyncAction FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync() {
    impl::async_source<void> done;
    try {
        const auto manifest = impl::current_manifest();
        if (!manifest) throw hresult_error(static_cast<HRESULT>(0x80073D54L), u"The process has no package identity.");
        if (!manifest->full_trust_executable)
            throw hresult_not_found(u"The package declares no full-trust process.");
        const std::string exe = manifest->full_trust_executable->string();
        std::vector<std::string> args{exe};
        args.insert(args.end(), manifest->full_trust_arguments.begin(), manifest->full_trust_arguments.end());
        // The pointers refer to the strings in args, so args has to be complete before the first
        // is taken: growing it later could move the strings. The same holds for env_text and envp.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        // An inherited value is left out, so the child finds only the one added below. The 16
        // characters compared include the '=', which keeps a variable with a longer name.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "SOUNDRY_PACKAGE=", 16) != 0) env_text.emplace_back(*e);
        env_text.push_back("SOUNDRY_PACKAGE=" + manifest->manifest_path.string());
        env_text.push_back("SOUNDRY_ROOT=" + win32::machine_root().string());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        auto& l = impl::launches();
        pid_t pid = 0;
        {
            // Held across the start and its record, so a connection from the new process finds it.
            std::lock_guard guard(l.lock);
            // posix_spawn returns the error number instead of setting errno, and takes the path as
            // it is, without a search through PATH.
            const int error = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
            if (error == ENOENT || error == ENOTDIR)
                throw hresult_not_found(to_hstring("The full-trust executable " + exe + " does not exist."));
            if (error == EACCES || error == EPERM)
                throw hresult_access_denied(to_hstring("The full-trust executable " + exe + " cannot be run."));
            if (error) throw hresult_error(HRESULT_FROM_WIN32(ERROR_OPEN_FAILED), to_hstring("Starting " + exe + " failed."));
            l.records.push_back({pid, manifest->family_name, *manifest->full_trust_executable, std::nullopt});
            std::ofstream record(impl::launch_file(pid), std::ios::trunc);
            // launching_family() reads the first two lines back, so their order is fixed. The
            // reaper thread starts only after this, so a child that ended at once has not been
            // reaped by it yet and its start time can still be read.
            record << to_string(manifest->family_name) << '\n' << impl::process_start_time(pid) << '\n' << exe << '\n';
        }
        // Takes only the pid by value, as the locals of this function are gone by the time the
        // process ends.
        std::thread([pid] {
            int status = 0;
            // A signal can interrupt the wait before the child has ended; only then is it
            // repeated.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // Follows the shell's convention: a process that exits with 3 gives 3, one killed by
            // signal 9 gives 137.
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            auto& l = impl::launches();
            {
                std::lock_guard guard(l.lock);
                for (auto& r : l.records)
                    if (r.pid == pid) r.exit_code = code;
                std::error_code ec;
                std::filesystem::remove(impl::launch_file(pid), ec);
            }
            // Notifies after the lock is released, so a woken waiter does not run straight into
            // it.
            l.ended.notify_all();
        }).detach();
        done.complete();
    } catch (...) {
        done.fail(std::current_exception());
    }
    return done.operation();
}

}  // namespace winrt::Windows::ApplicationModel

namespace winrt::Windows::System {

// Opens nothing. The URI is kept for launched_uris() whatever its scheme, and the result is true
// only for ms-settings.
Foundation::IAsyncOperation<bool> Launcher::LaunchUriAsync(Foundation::Uri const& uri) {
    {
        std::lock_guard guard(impl::launches().lock);
        impl::launches().uris.push_back(uri.AbsoluteUri());
    }
    return impl::completed_operation(uri.SchemeName() == u"ms-settings");
}

}  // namespace winrt::Windows::System
