/*
 * Stores the shared session state as one line-based text record and converts it to and from
 * SessionState. A read parses the text and drops entries whose process has ended, but only in the
 * returned copy. An update parses, prunes, applies the change and serialises inside one
 * update_record callback, which is what makes the pruning permanent. The keys and field order
 * written by serialise must stay in step with parse.
 */
#include "session_state.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "machine_record.h"
#include "win32/debug.h"

namespace win32::detail {
namespace {

// Must equal the first line exactly. Changing it makes existing records read as damaged, and they
// fall back to the defaults.
constexpr std::string_view kMagic = "soundry-session 1";
constexpr MachineRecord kRecord{"session", "state", 1024 * 1024};
constexpr DWORD kMaxSession = 65535;

std::string guid_words(const GUID& g) {
    std::ostringstream out;
    out << g.Data1 << ' ' << g.Data2 << ' ' << g.Data3;
    // The cast makes the stream write a number; an unsigned char would be written as a character.
    for (unsigned char b : g.Data4) out << ' ' << static_cast<unsigned>(b);
    return out.str();
}

bool read_guid(std::istream& in, GUID& g) {
    unsigned long d1;
    // The bytes are read into wider integers because extracting into an unsigned char would take a
    // single character instead of a number.
    unsigned d2, d3, b[8];
    if (!(in >> d1 >> d2 >> d3)) return false;
    for (unsigned& x : b)
        if (!(in >> x) || x > 255) return false;
    // All ranges are checked before `g` is touched, so a failed read leaves it unchanged. Where
    // unsigned long has 64 bits, d1 can exceed the 32-bit field.
    if (d1 > 0xFFFFFFFFul || d2 > 0xFFFF || d3 > 0xFFFF) return false;
    g.Data1 = static_cast<decltype(g.Data1)>(d1);
    g.Data2 = static_cast<unsigned short>(d2);
    g.Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// Apart from the first line, parse finds lines by key, so their order is free. An empty list is
// written as its bare key and reads back as empty.
std::string serialise(const SessionState& s) {
    std::ostringstream out;
    out << kMagic << "\n";
    out << "console " << s.console << "\n";
    out << "sessions";
    for (DWORD id : s.sessions) out << ' ' << id;
    out << "\nlocked";
    for (DWORD id : s.locked) out << ' ' << id;
    out << "\ndisplay " << s.display << "\n";
    out << "standby " << (s.standby ? 1 : 0) << "\n";
    out << "suspended " << (s.suspended ? 1 : 0) << "\n";
    out << "next " << s.next_id << "\n";
    for (const auto& r : s.power)
        out << "power " << r.id << ' ' << r.owner.pid << ' ' << r.owner.start << ' ' << r.hwnd << ' '
            << guid_words(r.setting) << "\n";
    for (const auto& r : s.notify)
        out << "notify " << r.id << ' ' << r.owner.pid << ' ' << r.owner.start << ' ' << r.hwnd << ' ' << r.flags
            << "\n";
    for (const auto& e : s.execution) out << "exec " << e.owner.pid << ' ' << e.owner.start << ' ' << e.flags << "\n";
    return out.str();
}

// A line that does not parse is dropped on its own; the rest of the state is kept.
SessionState parse(const std::string& text) {
    SessionState s;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) {
        // Empty text means that nothing has been recorded yet, so it gets no message.
        if (!text.empty()) OutputDebugStringA("session: the session record is damaged; it starts afresh\n");
        return s;
    }
    bool damaged = false;
    auto session_list = [](std::istream& f, std::vector<DWORD>& into) {
        // Clears the default entry first; otherwise session 1 would survive in a record that does
        // not list it.
        into.clear();
        unsigned long id;
        // Duplicates and ids over the limit are skipped without marking the line as damaged: "3 1
        // 3 70000" gives 1 and 3. Reading stops at the first word that is not a number.
        while (f >> id)
            if (id <= kMaxSession && std::find(into.begin(), into.end(), id) == into.end())
                into.push_back(static_cast<DWORD>(id));
        std::sort(into.begin(), into.end());
    };
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        f >> key;
        bool ok = true;
        unsigned long v = 0;
        if (key == "console") {
            // A bad value leaves the default in place.
            ok = static_cast<bool>(f >> v) && v <= kMaxSession;
            if (ok) s.console = static_cast<DWORD>(v);
        } else if (key == "sessions") {
            session_list(f, s.sessions);
        } else if (key == "locked") {
            session_list(f, s.locked);
        } else if (key == "display") {
            ok = static_cast<bool>(f >> v) && v <= 2;
            if (ok) s.display = static_cast<DWORD>(v);
        } else if (key == "standby") {
            ok = static_cast<bool>(f >> v) && v <= 1;
            if (ok) s.standby = v != 0;
        } else if (key == "suspended") {
            ok = static_cast<bool>(f >> v) && v <= 1;
            if (ok) s.suspended = v != 0;
        } else if (key == "next") {
            ok = static_cast<bool>(f >> s.next_id);
        } else if (key == "power") {
            PowerRegistration r;
            // The entry is added only if all its fields parse, so no half-read registration gets
            // in.
            ok = static_cast<bool>(f >> r.id >> r.owner.pid >> r.owner.start >> r.hwnd) && read_guid(f, r.setting);
            if (ok) s.power.push_back(r);
        } else if (key == "notify") {
            SessionRegistration r;
            ok = static_cast<bool>(f >> r.id >> r.owner.pid >> r.owner.start >> r.hwnd >> r.flags);
            if (ok) s.notify.push_back(r);
        } else if (key == "exec") {
            ExecutionRequest e;
            ok = static_cast<bool>(f >> e.owner.pid >> e.owner.start >> e.flags);
            if (ok) s.execution.push_back(e);
        } else {
            // An unknown key, or a blank line, counts as damage. Its text is gone after the next
            // update, as serialise writes only the keys it knows.
            ok = false;
        }
        damaged |= !ok;
    }
    if (damaged) OutputDebugStringA("session: damaged lines of the session record were dropped\n");
    // Keeps the console session among the existing ones: console 3 with sessions "1" gives 1 and
    // 3.
    if (std::find(s.sessions.begin(), s.sessions.end(), s.console) == s.sessions.end()) s.add_session(s.console);
    return s;
}

void prune(SessionState& s) {
    // The start time is compared along with the process id, so a new process that reuses an old id
    // does not inherit its entries.
    auto gone = [](const Owner& o) { return !process_alive(o.pid, o.start); };
    std::erase_if(s.power, [&](const auto& r) { return gone(r.owner); });
    std::erase_if(s.notify, [&](const auto& r) { return gone(r.owner); });
    std::erase_if(s.execution, [&](const auto& e) { return gone(e.owner); });
}

}  // namespace

bool SessionState::is_locked(DWORD session) const {
    return std::find(locked.begin(), locked.end(), session) != locked.end();
}

// Keeps the list ascending and free of duplicates, so adding a session twice is harmless.
void SessionState::add_session(DWORD session) {
    if (std::find(sessions.begin(), sessions.end(), session) != sessions.end()) return;
    sessions.push_back(session);
    std::sort(sessions.begin(), sessions.end());
}

SessionState read_session_state() {
    const auto text = read_record(kRecord);
    // With no record to read, parse gets empty text and returns the defaults.
    SessionState s = parse(text.value_or(std::string()));
    prune(s);
    return s;
}

void update_session_state(const std::function<void(SessionState&)>& change) {
    update_record(kRecord, [&](std::string& text) {
        SessionState s = parse(text);
        prune(s);
        change(s);
        // Written back even if `change` did nothing, since pruning may have altered the state.
        text = serialise(s);
    });
}

Owner own_owner() { return {static_cast<DWORD>(::getpid()), own_process_start_time()}; }

DWORD active_console_session() { return read_session_state().console; }

}  // namespace win32::detail
