// The C run-time pieces of win32/crt.h.
#include "win32/crt.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/regular_file.h"
#include "win32/file.h"
#include "win32/unicode.h"
#include "win32/wstring.h"

namespace crt {

struct File {
    explicit File(int descriptor, bool is_binary) : fd(descriptor), binary(is_binary) {}
    ~File() { ::close(fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd;
    bool binary;
    char16_t pending = 0;  // the second half of a pair that did not fit the last piece
    std::mutex lock;       // one reader at a time, as the run-time locks a stream
    std::size_t at = 0;    // the next byte of `bytes` to hand out
    std::size_t end = 0;   // how much of `bytes` holds file data
    unsigned char bytes[16384];
};

namespace {

struct LocaleState {
    std::mutex lock;
    std::string name = "C";
    bool utf8 = false;
};

LocaleState& locale_state() {
    static auto* s = new LocaleState;
    return *s;
}

struct KnownLocale {
    std::string_view windows[4];  // names Windows accepts for it (ignoring case)
    const char* host;             // the host locale it stands for
    const char* reported;         // the name setlocale answers
    bool utf8;
};

constexpr KnownLocale kLocales[] = {
    {{"C"}, "C", "C", false},
    {{}, "C.UTF-8", "C.UTF-8", true},  // "": the user's
    {{"Japanese", "Japanese_Japan", "ja-JP", "jpn"}, "ja_JP.UTF-8", "Japanese_Japan.utf8", true},
    {{"English", "English_United States", "en-US", "enu"}, "en_US.UTF-8", "English_United States.utf8", true},
    {{"German", "German_Germany", "de-DE", "deu"}, "de_DE.UTF-8", "German_Germany.utf8", true},
    {{"French", "French_France", "fr-FR", "fra"}, "fr_FR.UTF-8", "French_France.utf8", true},
    {{"Chinese", "Chinese_China", "zh-CN", "chs"}, "zh_CN.UTF-8", "Chinese_China.utf8", true},
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const KnownLocale* find_locale(std::string_view name) {
    // "Japanese_Japan.932": the code page part is not ours to honour; the text is UTF-8 here.
    if (const auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    if (name.empty()) return &kLocales[1];  // the user's locale
    for (const auto& l : kLocales)
        for (std::string_view w : l.windows)
            if (!w.empty() && same_ignoring_case(w, name)) return &l;
    return nullptr;
}

bool host_has(const char* host) {
    locale_t l = ::newlocale(LC_ALL_MASK, host, static_cast<locale_t>(nullptr));
    if (!l) return false;
    ::freelocale(l);
    return true;
}

int get_byte(File* f) {
    if (f->at == f->end) {
        ssize_t n;
        do n = ::read(f->fd, f->bytes, sizeof f->bytes);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return EOF;
        f->at = 0;
        f->end = static_cast<std::size_t>(n);
    }
    return f->bytes[f->at++];
}

// Makes at least two bytes ready, keeping the one left over; false at the end of the file.
bool fill_pair(File* f) {
    const std::size_t left = f->end - f->at;
    std::memmove(f->bytes, f->bytes + f->at, left);
    f->at = 0;
    f->end = left;
    while (f->end < 2) {
        const ssize_t n = ::read(f->fd, f->bytes + f->end, sizeof f->bytes - f->end);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        f->end += static_cast<std::size_t>(n);
    }
    return true;
}

// Gives back the byte get_byte has just handed out (it is still in the buffer).
void unget_byte(File* f) { --f->at; }

// One character of a text-mode file: a UTF-8 sequence under a UTF-8 locale, else one byte.
// Appends one or two units to `out`; false at the end of the file.
bool read_text_char(File* f, bool utf8, char16_t (&out)[2], int& units) {
    int b = get_byte(f);
    if (b == EOF) return false;
    if (b == '\r') {
        const int next = get_byte(f);
        if (next == '\n') b = '\n';
        else if (next != EOF) unget_byte(f);
    }
    units = 1;
    out[0] = static_cast<char16_t>(b);
    if (!utf8 || b < 0xC2 || b > 0xF4) return true;
    const int n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    unsigned char seq[4] = {static_cast<unsigned char>(b)};
    int got = 1;
    for (; got < n; ++got) {
        const int t = get_byte(f);
        if (t == EOF || (t & 0xC0) != 0x80) {
            if (t != EOF) unget_byte(f);
            break;
        }
        seq[got] = static_cast<unsigned char>(t);
    }
    if (got != n) {
        // Not a whole sequence: the lead byte is one character, the continuation bytes read
        // are lost as the run-time loses them.
        return true;
    }
    const std::u16string wide = win32::utf8_to_utf16(std::string_view(reinterpret_cast<char*>(seq), static_cast<std::size_t>(n)));
    if (wide.empty() || wide.size() > 2) return true;
    units = static_cast<int>(wide.size());
    out[0] = wide[0];
    if (units == 2) out[1] = wide[1];
    return true;
}

}  // namespace

File* wfopen(const WCHAR* path, const WCHAR* mode) {
    if (!path || !mode) return nullptr;
    const std::u16string_view m = win32::wide_view(mode);
    bool binary;
    if (m == u"rb") binary = true;
    else if (m == u"r" || m == u"rt") binary = false;
    else return nullptr;
    const auto host = win32::to_host_path(win32::wide_view(path));
    if (!host) return nullptr;
    // Only a regular file opens; a pipe under the name is refused, not waited on.
    const soundry::RegularFile opened = soundry::open_regular_file_fd(host->c_str());
    if (opened.fd < 0) return nullptr;
    return new File(opened.fd, binary);
}

int fclose(File* file) {
    if (!file) return EOF;
    delete file;
    return 0;
}

WCHAR* fgetws(WCHAR* buffer, int count, File* file) {
    if (!buffer || !file || count < 2) return nullptr;
    bool utf8;
    {
        auto& s = locale_state();
        std::lock_guard lock(s.lock);
        utf8 = s.utf8;
    }
    int n = 0;
    std::lock_guard reading(file->lock);
    for (bool line_end = false; file->binary && !line_end && n < count - 1;) {
        if (file->end - file->at < 2 && !fill_pair(file)) break;  // half a character at the end is not one
        // The whole characters ready, up to the line feed or the end of the piece.
        const std::size_t ready = std::min<std::size_t>((file->end - file->at) / 2, static_cast<std::size_t>(count - 1 - n));
        const unsigned char* pairs = file->bytes + file->at;
        std::size_t k = 0;
        while (k < ready && !line_end) {
            const auto c = static_cast<WCHAR>(pairs[2 * k] | (pairs[2 * k + 1] << 8));
            buffer[n + static_cast<int>(k++)] = c;
            line_end = c == u'\n';
        }
        n += static_cast<int>(k);
        file->at += 2 * k;
    }
    while (!file->binary && n < count - 1) {
        if (file->pending) {
            buffer[n++] = file->pending;
            file->pending = 0;
            continue;
        }
        char16_t units[2];
        int k = 0;
        if (!read_text_char(file, utf8, units, k)) break;
        if (k == 2 && n + 2 > count - 1) {
            buffer[n++] = units[0];  // the pair goes on in the next piece
            file->pending = units[1];
            break;
        }
        for (int i = 0; i < k; ++i) buffer[n++] = units[i];
        if (units[0] == u'\n') break;
    }
    if (n == 0) return nullptr;
    buffer[n] = 0;
    return buffer;
}

const char* setlocale(int category, const char* locale) {
    auto& s = locale_state();
    std::lock_guard lock(s.lock);
    if (category != kLcAll) return nullptr;
    if (!locale) return s.name.c_str();  // a query
    const KnownLocale* known = find_locale(locale);
    if (!known || !host_has(known->host)) return nullptr;
    s.name = known->reported;
    s.utf8 = known->utf8;
    return s.name.c_str();
}

int vfwprintf(std::FILE* stream, const WCHAR* format, va_list args) {
    if (!stream || !format) return -1;
    const std::string text = win32::utf16_to_utf8(win32::format_wide(format, args));
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
    return static_cast<int>(text.size());
}

int fwprintf(std::FILE* stream, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vfwprintf(stream, format, args);
    va_end(args);
    return n;
}

int wprintf(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vfwprintf(stdout, format, args);
    va_end(args);
    return n;
}

}  // namespace crt
