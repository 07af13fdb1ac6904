// soundry-rc: turns a module's resource files into the C++ source of its resource table
// (win32/resource_table.h). The build runs it for soundry_resources() (cmake/Soundry.cmake):
//
//   soundry-rc OUT.cpp [LANG id] TYPE ID FILE [LANG id] TYPE ID FILE ...
//
// LANG sets the language of the entries after it (default 0, neutral). TYPE is one of
//   REGISTRY     the file's bytes (a registry script)
//   RT_MANIFEST  the file's bytes
//   RT_BITMAP    a 24-bit uncompressed BMP file; the entry holds its bitmap information header
//                and pixels, without the file header, as Windows keeps bitmaps
//   RT_STRING    a UTF-8 text file, one string a line: string ID on the first line, ID + 1 on
//                the next...; "\n", "\t" and "\\" are escapes; the strings are stored in the
//                blocks of sixteen that LoadStringW reads
//   RT_VERSION   a UTF-8 text file of "Key = value" lines: FileVersion and ProductVersion
//                (a.b.c.d) fill the fixed file information, every key becomes a string of the
//                version block's string table for the language
// Any malformed input stops the build with a message naming the file.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path + ": cannot be read");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned parse_number(const std::string& text, unsigned max, const std::string& what) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value > max || text[0] == '-' || text[0] == '+')
        throw Failure("bad " + what + " '" + text + "'");
    return static_cast<unsigned>(value);
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
void put16(Bytes& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A 24-bit BI_RGB BMP file → its information header and pixel rows.
Bytes bitmap(const std::string& path) {
    const Bytes file = read_file(path);
    auto bad = [&](const std::string& why) { return Failure(path + ": not a 24-bit BMP file (" + why + ")"); };
    if (file.size() < 14 + 40 || file[0] != 'B' || file[1] != 'M') throw bad("no BMP header");
    const std::uint32_t pixels_at = u32(file, 10);
    const std::uint32_t header_size = u32(file, 14);
    if (header_size < 40 || header_size > file.size() - 14) throw bad("bad information header");
    const std::int32_t width = static_cast<std::int32_t>(u32(file, 18));
    const std::int32_t height = static_cast<std::int32_t>(u32(file, 22));
    if (u16(file, 26) != 1) throw bad("planes");
    if (u16(file, 28) != 24) throw bad(std::to_string(u16(file, 28)) + " bits per pixel");
    if (u32(file, 30) != 0) throw bad("compressed");
    if (width <= 0 || height == 0 || width > 32768 || height > 32768 || height < -32768) throw bad("size");
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * 3 + 3) & ~std::uint64_t{3};
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    const std::uint64_t pixel_bytes = stride * rows;
    if (pixels_at < 14 + header_size || pixels_at > file.size() || file.size() - pixels_at < pixel_bytes)
        throw bad("pixel data cut short");
    Bytes out(file.begin() + 14, file.begin() + 14 + header_size);
    out.insert(out.end(), file.begin() + pixels_at, file.begin() + pixels_at + static_cast<std::size_t>(pixel_bytes));
    return out;
}

std::u16string utf16(const std::string& text, const std::string& where) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        unsigned cp = 0;
        int extra = 0;
        if (c < 0x80) cp = c;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, extra = 1;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, extra = 2;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, extra = 3;
        else throw Failure(where + ": not UTF-8");
        if (extra && i + extra >= text.size()) throw Failure(where + ": not UTF-8");
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = text[i + k];
            if ((d & 0xC0) != 0x80) throw Failure(where + ": not UTF-8");
            cp = cp << 6 | (d & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& path) {
    const Bytes bytes = read_file(path);
    std::string text(bytes.begin(), bytes.end());
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string unescape(const std::string& line, const std::string& where) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        if (++i == line.size()) throw Failure(where + ": a line ends in '\\'");
        switch (line[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        default: throw Failure(where + ": unknown escape '\\" + std::string(1, line[i]) + "'");
        }
    }
    return out;
}

// RT_VERSION: one node of the version block: length, value length, type, key, value, children.
Bytes version_node(const std::u16string& key, const Bytes& value, unsigned value_length, bool text,
                   const std::vector<Bytes>& children) {
    Bytes node;
    put16(node, 0);
    put16(node, value_length);
    put16(node, text ? 1 : 0);
    for (char16_t c : key) put16(node, c);
    put16(node, 0);
    while (node.size() % 4) node.push_back(0);
    node.insert(node.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        while (node.size() % 4) node.push_back(0);
        node.insert(node.end(), child.begin(), child.end());
    }
    node[0] = node.size() & 0xFF;
    node[1] = (node.size() >> 8) & 0xFF;
    if (node.size() > 0xFFFF) throw Failure("version block too large");
    return node;
}

Bytes version_block(const std::string& path, unsigned language) {
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    std::uint32_t file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0;
    int n = 0;
    for (const std::string& raw : lines_of(path)) {
        const std::string where = path + ":" + std::to_string(++n);
        if (raw.find_first_not_of(" \t") == std::string::npos || raw[raw.find_first_not_of(" \t")] == '#') continue;
        const auto eq = raw.find('=');
        if (eq == std::string::npos) throw Failure(where + ": expected 'Key = value'");
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
            return s;
        };
        const std::string key = trim(raw.substr(0, eq));
        const std::string value = trim(raw.substr(eq + 1));
        if (key.empty()) throw Failure(where + ": expected 'Key = value'");
        if (key == "FileVersion" || key == "ProductVersion") {
            unsigned part[4];
            std::istringstream in(value);
            std::string piece;
            int count = 0;
            while (std::getline(in, piece, '.')) {
                if (count == 4) throw Failure(where + ": a version is a.b.c.d");
                part[count++] = parse_number(piece, 0xFFFF, "version part");
            }
            if (count != 4) throw Failure(where + ": a version is a.b.c.d");
            (key == "FileVersion" ? file_ms : product_ms) = part[0] << 16 | part[1];
            (key == "FileVersion" ? file_ls : product_ls) = part[2] << 16 | part[3];
        }
        strings.emplace_back(utf16(key, where), utf16(value, where));
    }
    Bytes fixed;
    for (std::uint32_t v : {0xFEEF04BDu, 0x00010000u, file_ms, file_ls, product_ms, product_ls, 0x3Fu, 0u, 0x40004u,
                            2u, 0u, 0u, 0u})
        put32(fixed, v);
    std::vector<Bytes> string_nodes;
    for (const auto& [key, value] : strings) {
        Bytes v;
        for (char16_t c : value) put16(v, c);
        put16(v, 0);
        string_nodes.push_back(version_node(key, v, static_cast<unsigned>(value.size() + 1), true, {}));
    }
    char table_key[9];
    std::snprintf(table_key, sizeof table_key, "%04X04B0", language);
    const Bytes table = version_node(utf16(table_key, path), {}, 0, true, string_nodes);
    const Bytes string_info = version_node(u"StringFileInfo", {}, 0, true, {table});
    Bytes translation;
    put16(translation, language);
    put16(translation, 1200);
    const Bytes var = version_node(u"Translation", translation, 4, false, {});
    const Bytes var_info = version_node(u"VarFileInfo", {}, 0, true, {var});
    return version_node(u"VS_VERSION_INFO", fixed, static_cast<unsigned>(fixed.size()), false, {string_info, var_info});
}

struct Resource {
    std::string type;  // a named type, or empty for a numbered one
    unsigned type_id = 0;
    unsigned id = 0;
    unsigned language = 0;
    Bytes data;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw Failure("usage: soundry-rc OUT.cpp [LANG id] TYPE ID FILE ...");
        const std::string out_path = argv[1];
        std::vector<Resource> resources;
        // RT_STRING: language → string number → text.
        std::map<unsigned, std::map<unsigned, std::u16string>> strings;
        unsigned language = 0;
        for (int i = 2; i < argc;) {
            const std::string word = argv[i];
            if (word == "LANG") {
                if (i + 1 >= argc) throw Failure("LANG needs a language id");
                language = parse_number(argv[i + 1], 0xFFFF, "language");
                i += 2;
                continue;
            }
            if (i + 2 >= argc) throw Failure("'" + word + "' needs an ID and a FILE");
            const unsigned id = parse_number(argv[i + 1], 0xFFFF, "resource id");
            const std::string file = argv[i + 2];
            i += 3;
            Resource r;
            r.id = id;
            r.language = language;
            if (word == "REGISTRY") {
                r.type = "REGISTRY", r.data = read_file(file);
            } else if (word == "RT_MANIFEST") {
                r.type_id = 24, r.data = read_file(file);
            } else if (word == "RT_BITMAP") {
                r.type_id = 2, r.data = bitmap(file);
            } else if (word == "RT_VERSION") {
                r.type_id = 16, r.data = version_block(file, language);
            } else if (word == "RT_STRING") {
                unsigned number = id;
                int line_no = 0;
                for (const std::string& line : lines_of(file)) {
                    const std::string where = file + ":" + std::to_string(++line_no);
                    if (number > 0xFFFF) throw Failure(where + ": string number above 65535");
                    std::u16string text = utf16(unescape(line, where), where);
                    if (text.size() > 0xFFFF) throw Failure(where + ": string too long");
                    if (!strings[language].emplace(number, std::move(text)).second)
                        throw Failure(where + ": string " + std::to_string(number) + " given twice");
                    ++number;
                }
                continue;
            } else if (word == "TYPELIB") {
                throw Failure("a TYPELIB resource is declared in C++ beside its library, not from a file");
            } else {
                throw Failure("unknown resource type '" + word + "'");
            }
            for (const Resource& other : resources)
                if (other.type == r.type && other.type_id == r.type_id && other.id == r.id &&
                    other.language == r.language)
                    throw Failure(word + " " + std::to_string(id) + " given twice");
            resources.push_back(std::move(r));
        }
        for (const auto& [lang, table] : strings) {
            std::map<unsigned, Bytes> blocks;
            for (const auto& [number, text] : table) (void)blocks[(number >> 4) + 1];
            for (auto& [block, bytes] : blocks) {
                for (unsigned k = 0; k < 16; ++k) {
                    auto it = table.find((block - 1) * 16 + k);
                    const std::u16string empty;
                    const std::u16string& text = it == table.end() ? empty : it->second;
                    put16(bytes, static_cast<unsigned>(text.size()));
                    for (char16_t c : text) put16(bytes, c);
                }
                Resource r;
                r.type_id = 6;
                r.id = block;
                r.language = lang;
                r.data = std::move(bytes);
                resources.push_back(std::move(r));
            }
        }

        std::ostringstream src;
        src << "// Generated by soundry-rc from the module's resource files; do not edit.\n"
               "#include \"win32/resource_table.h\"\n\nnamespace {\n";
        for (std::size_t k = 0; k < resources.size(); ++k) {
            src << "alignas(8) const unsigned char r" << k << "[] = {";
            const Bytes& d = resources[k].data;
            for (std::size_t j = 0; j < d.size(); ++j) {
                if (j % 24 == 0) src << "\n   ";
                src << ' ' << static_cast<unsigned>(d[j]) << ',';
            }
            if (d.empty()) src << "0";
            src << "\n};\n";
        }
        if (!resources.empty()) {
            src << "const ::win32::resources::Entry entries[] = {\n";
            for (std::size_t k = 0; k < resources.size(); ++k) {
                const Resource& r = resources[k];
                src << "    {" << (r.type.empty() ? "nullptr" : "u\"" + r.type + "\"") << ", " << r.type_id << ", "
                    << r.id << ", " << r.language << ", r" << k << ", " << r.data.size() << "},\n";
            }
            src << "};\n";
        }
        src << "extern \"C\" {\n"
               "extern const ::win32::resources::Entry* const __start_soundry_rsrc[] "
               "__attribute__((weak, visibility(\"hidden\")));\n"
               "extern const ::win32::resources::Entry* const __stop_soundry_rsrc[] "
               "__attribute__((weak, visibility(\"hidden\")));\n"
               "}\n"
               "const ::win32::resources::Table table = {\n"
               "    ::win32::resources::kTableMagic, ::win32::resources::kTableVersion, "
            << (resources.empty() ? "nullptr" : "entries") << ", " << resources.size()
            << ", __start_soundry_rsrc, __stop_soundry_rsrc};\n"
               "}  // namespace\n\n"
               "extern \"C\" __attribute__((visibility(\"default\"))) const ::win32::resources::Table* "
               "SOUNDRY_RESOURCE_TABLE_SYMBOL() {\n"
               "    return &table;\n"
               "}\n";

        const std::string text = src.str();
        std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw Failure(out_path + ": cannot be written");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "soundry-rc: " << e.what() << '\n';
        return 1;
    }
}
