// Draws the engine service's bitmaps as 24-bit BMP files, one "<id>.bmp" per resource, into the
// folder named on the command line: the meeting-mode selector's backgrounds and cell pictures of
// both generations, and the mute window's ten states. Flat shapes and a small pixel font.
//   service_pictures FOLDER
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Kept in red, green, blue order; Save swaps the bytes to the order a BMP wants.
struct Colour {
    std::uint8_t r, g, b;
};

constexpr Colour kStrip{0x20, 0x22, 0x26};
constexpr Colour kCellFace{0x30, 0x33, 0x38};
constexpr Colour kCellHover{0x4A, 0x4E, 0x55};
constexpr Colour kCellPressed{0x3A, 0x3D, 0x42};
constexpr Colour kCellDisabled{0x26, 0x28, 0x2C};
constexpr Colour kInk{0xF2, 0xF2, 0xF2};
constexpr Colour kInkDisabled{0x5A, 0x5D, 0x62};
constexpr Colour kMuteRed{0xE0, 0x3A, 0x3A};

// The accent of each generation: committed, committed with the cursor on it, pressed.
struct Accent {
    Colour committed, hover, pressed;
};
constexpr Accent kGeneration8{{0x1F, 0x6F, 0xE0}, {0x3C, 0x8A, 0xF5}, {0x17, 0x55, 0xAD}};
constexpr Accent kGeneration9{{0x0E, 0x8F, 0x72}, {0x1F, 0xB0, 0x8E}, {0x0A, 0x6C, 0x56}};

class Picture {
public:
    // Pixels lie row by row from the top left, so (x, y) is at y * width + x.
    Picture(int width, int height, Colour fill) : width_(width), height_(height), rgb_(width * height, fill) {}

    void Fill(int x, int y, int w, int h, Colour c) {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) Put(i, j, c);
    }
    void Put(int x, int y, Colour c) {
        // The one place that writes pixels, and it clips: shapes may run over an edge without
        // writing outside the buffer or wrapping into the next row.
        if (x >= 0 && y >= 0 && x < width_ && y < height_) rgb_[y * width_ + x] = c;
    }
    // A filled disc, or a ring `thickness` wide when thickness > 0.
    void Disc(int cx, int cy, int radius, Colour c, int thickness = 0) {
        // Works on squared distances to avoid roots. For a filled disc inner is -1, so that even
        // the centre, at distance 0, passes the test. A ring of radius 15 and thickness 4 keeps
        // 121 < d <= 225, which on the middle row is offsets 12 to 15, four pixels on each side.
        const int outer = radius * radius, inner = thickness > 0 ? (radius - thickness) * (radius - thickness) : -1;
        for (int j = -radius; j <= radius; ++j)
            for (int i = -radius; i <= radius; ++i) {
                const int d = i * i + j * j;
                if (d <= outer && d > inner) Put(cx + i, cy + j, c);
            }
    }
    // The upper half of a ring (an arch), `thickness` wide.
    void Arch(int cx, int cy, int radius, int thickness, Colour c) {
        // Row 0 is included, so the arch is radius + 1 rows high. A thickness equal to the radius
        // gives a half disc, which Person uses for the shoulders.
        for (int j = -radius; j <= 0; ++j)
            for (int i = -radius; i <= radius; ++i) {
                const int d = i * i + j * j;
                if (d <= radius * radius && d > (radius - thickness) * (radius - thickness)) Put(cx + i, cy + j, c);
            }
    }
    void Line(int x0, int y0, int x1, int y1, int thickness, Colour c) {
        // Takes one step per pixel along the longer axis, so the line has no gaps, and stamps a
        // square at each. Equal end points give zero steps; the max with 1 below then avoids a
        // division by zero and one square is still drawn.
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int s = 0; s <= steps; ++s) {
            const int x = x0 + (x1 - x0) * s / std::max(steps, 1), y = y0 + (y1 - y0) * s / std::max(steps, 1);
            Fill(x - thickness / 2, y - thickness / 2, thickness, thickness, c);
        }
    }
    bool Save(const std::string& file) const {
        // BMP rows are padded to a multiple of 4 bytes: 170 pixels take 510 bytes and are stored
        // in 512. The padding stays zero from the buffer's initial fill.
        const int stride = (width_ * 3 + 3) & ~3;
        std::vector<std::uint8_t> out(54 + static_cast<std::size_t>(stride) * height_, 0);
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            // Writes the low byte first, as BMP requires, whatever the byte order of the host.
            for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        };
        out[0] = 'B', out[1] = 'M';
        put32(2, static_cast<std::uint32_t>(out.size()));
        // The pixels start after the 14-byte file header and the 40-byte info header. Fields not
        // set here stay zero, which for the compression field means plain uncompressed rows.
        put32(10, 54);
        put32(14, 40);
        put32(18, static_cast<std::uint32_t>(width_));
        // A positive height tells readers that the bottom row comes first, so the row order below
        // has to match it.
        put32(22, static_cast<std::uint32_t>(height_));
        out[26] = 1, out[28] = 24;
        for (int y = 0; y < height_; ++y) {
            std::uint8_t* row = &out[54 + static_cast<std::size_t>(height_ - 1 - y) * stride];  // bottom-up
            for (int x = 0; x < width_; ++x) {
                const Colour c = rgb_[y * width_ + x];
                row[3 * x] = c.b, row[3 * x + 1] = c.g, row[3 * x + 2] = c.r;
            }
        }
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // A file that could not be opened leaves the stream failed, the write does nothing and the
        // result is false.
        return static_cast<bool>(f);
    }

private:
    int width_, height_;
    std::vector<Colour> rgb_;
};

// A 5 × 7 pixel font for the few capitals the pictures need; each row is five bits, high first.
struct Glyph {
    // The letter is the lookup key. The table covers just the letters of the labels in use, so a
    // label with a new letter needs a glyph here first.
    char c;
    std::uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
};

// Each letter takes 5 columns and a gap of 1, and the last gap is not counted: "MIC" is 3 * 6 - 1
// = 17 pixels wide.
int TextWidth(const std::string& text) { return text.empty() ? 0 : static_cast<int>(text.size()) * 6 - 1; }

// Text centred on cx with its top at y.
void Text(Picture& p, int cx, int y, const std::string& text, Colour c) {
    // "OFF" centred on 48 starts at 48 - 17 / 2 = 40 and ends at column 56, eight pixels on either
    // side.
    int x = cx - TextWidth(text) / 2;
    for (char ch : text) {
        // A character without a glyph draws nothing but still advances x, so it shows as a blank.
        for (const Glyph& g : kFont) {
            if (g.c != ch) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (g.rows[row] & (0x10 >> col)) p.Put(x + col, y + row, c);
        }
        x += 6;
    }
}

// ---- Selector cells -----------------------------------------------------------------------------

constexpr int kCell = 96;
// The values serve as indexes: into kCellNames, as the column in a slice and into the picture ids
// in main. A change of order has to be made in all of them.
enum Cell { kOff, kPersonal, kMulti, kHeadphone };
constexpr const char* kCellNames[] = {"OFF", "PERSONAL", "MULTI", "HEADPHONE"};

void Person(Picture& p, int cx, int top, int scale, Colour c) {
    // At scale 1 the head covers rows top to top + 10 and the shoulders top + 13 to top + 22,
    // which leaves two rows for the neck gap.
    p.Disc(cx, top + 5 * scale, 5 * scale, c);
    p.Arch(cx, top + 22 * scale, 9 * scale, 9 * scale, c);
}

// A cell's sign in `ink` on `face`.
void Icon(Picture& p, int cx, int cy, Cell cell, Colour ink, Colour face) {
    switch (cell) {
    case kOff:  // the power sign
        p.Disc(cx, cy, 15, ink, 4);
        // Cuts the opening into the ring by painting over it in the face colour, so face must be
        // the colour the sign stands on. The bar has to come after the cut, or the cut would erase
        // most of it.
        p.Fill(cx - 6, cy - 20, 12, 14, face);
        p.Fill(cx - 2, cy - 20, 4, 18, ink);
        break;
    case kPersonal:
        Person(p, cx, cy - 16, 1, ink);
        break;
    case kMulti:
        // The side figures stand 5 pixels lower than the middle one. All three share one ink, so
        // they merge where their shoulders meet.
        Person(p, cx - 16, cy - 12, 1, ink);
        Person(p, cx + 16, cy - 12, 1, ink);
        Person(p, cx, cy - 17, 1, ink);
        break;
    case kHeadphone:
        p.Arch(cx, cy + 2, 17, 4, ink);
        // The cups start two rows above the arch's foot, so band and cups join without a gap.
        p.Fill(cx - 19, cy, 8, 14, ink);
        p.Fill(cx + 11, cy, 8, 14, ink);
        break;
    }
}

// One 96 × 96 cell face at (x, y).
void CellFace(Picture& p, int x, int y, Cell cell, Colour face, Colour ink, int shift = 0) {
    // The face stops 2 pixels short of each edge, so the strip colour shows as a 4-pixel line
    // between neighbouring cells. The shift moves only the sign and label, not the face, which
    // gives the pressed look.
    p.Fill(x + 2, y + 2, kCell - 4, kCell - 4, face);
    Icon(p, x + kCell / 2, y + 38 + shift, cell, ink, face);
    Text(p, x + kCell / 2, y + 72 + shift, kCellNames[cell], ink);
}

// A background slice: the cells of a strip, `committed` drawn in the accent, `disabled` greyed.
void Slice(Picture& p, int y, int cells, int committed, const Accent& accent, std::vector<int> disabled) {
    // Covers the whole slice first, since the faces leave their margins unpainted. The cell count
    // may not exceed 4, the number of names and signs.
    p.Fill(0, y, cells * kCell, kCell, kStrip);
    for (int c = 0; c < cells; ++c) {
        bool off = false;
        for (int d : disabled) off = off || d == c;
        // The accent wins over the disabled face, while the ink goes by the disabled list alone;
        // the calls in main never commit a disabled cell.
        const Colour face = c == committed ? accent.committed : off ? kCellDisabled : kCellFace;
        CellFace(p, c * kCell, y, static_cast<Cell>(c), face, off ? kInkDisabled : kInk);
    }
}

// A cell picture: the upper half for the committed cell, the lower one for any other.
Picture CellPicture(Cell cell, const Accent& accent, bool pressed) {
    // One cell wide and two high, 96 × 192. Both halves show the same sign and differ only in the
    // face: accent above, grey below.
    Picture p(kCell, 2 * kCell, kStrip);
    CellFace(p, 0, 0, cell, pressed ? accent.pressed : accent.hover, kInk, pressed ? 2 : 0);
    CellFace(p, 0, kCell, cell, pressed ? kCellPressed : kCellHover, kInk, pressed ? 2 : 0);
    return p;
}

// ---- Mute window ------------------------------------------------------------------------------

enum class MuteState { mic, autoMute, caption, autoMuteOff, none };

Picture MutePicture(MuteState state, bool muted) {
    // The window is a 10-pixel band over two fields, the microphone's 96 pixels wide and the
    // automatic muting's 74. Each face keeps a 2-pixel margin, so the left one is 92 × 92 and the
    // right one 70 × 92.
    constexpr int kWidth = 170, kHeight = 106, kBand = 10, kSplit = 96;
    Picture p(kWidth, kHeight, kStrip);
    p.Fill(0, 0, kWidth, kBand, state == MuteState::caption ? kCellHover : kCellPressed);
    // Six 2 × 2 dots, from x = 73 to x = 93 in steps of 4.
    for (int i = kWidth / 2 - 12; i < kWidth / 2 + 12; i += 4) p.Fill(i, 4, 2, 2, kInkDisabled);  // grip
    const Colour micFace = state == MuteState::mic ? kCellHover : kCellFace;
    const Colour autoFace = state == MuteState::autoMute ? kCellHover
                            : state == MuteState::autoMuteOff ? kCellPressed
                                                              : kCellFace;
    p.Fill(2, kBand + 2, kSplit - 4, kHeight - kBand - 4, micFace);
    p.Fill(kSplit + 2, kBand + 2, kWidth - kSplit - 4, kHeight - kBand - 4, autoFace);

    // The microphone: a capsule on a stand, struck through in red when muted.
    const Colour micInk = muted ? kMuteRed : kInk;
    const int mx = kSplit / 2, my = 44;
    // The capsule is two discs of radius 8 with a block between them; the block is 17 wide because
    // a disc spans 2 * 8 + 1 pixels.
    p.Disc(mx, my - 12, 8, micInk);
    p.Fill(mx - 8, my - 12, 17, 16, micInk);
    p.Disc(mx, my + 4, 8, micInk);
    p.Arch(mx, my + 6, 14, 3, micInk);
    p.Fill(mx - 14, my, 3, 7, micInk);
    p.Fill(mx + 12, my, 3, 7, micInk);
    p.Fill(mx - 1, my + 20, 3, 8, micInk);
    p.Fill(mx - 8, my + 27, 17, 3, micInk);
    // Drawn after the microphone so that it lies on top, from (30, 22) to (66, 72), which ends
    // above the label at row 86.
    if (muted) p.Line(mx - 18, my - 22, mx + 18, my + 28, 4, kMuteRed);
    Text(p, mx, 86, muted ? "MUTED" : "MIC", micInk);

    const int ax = kSplit + (kWidth - kSplit) / 2;
    // Only this state greys the right field and says OFF; the others say ON, whether the
    // microphone is muted or not.
    const bool switchingOff = state == MuteState::autoMuteOff;
    Text(p, ax, 32, "AUTO", switchingOff ? kInkDisabled : kInk);
    Text(p, ax, 44, "MUTE", switchingOff ? kInkDisabled : kInk);
    // The ring leaves an opening 17 pixels wide through its middle, exactly the width of "OFF".
    // The text starts at 69 so that its 7 rows centre on 72.
    p.Disc(ax, 72, 11, switchingOff ? kInkDisabled : kInk, 3);
    Text(p, ax, 69, switchingOff ? "OFF" : "ON", switchingOff ? kInkDisabled : kInk);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: service_pictures FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;
    // Save stands before ok in the condition, so after a failure the remaining pictures are still
    // tried, and one failure keeps ok false to the end. The folder must exist already, as opening
    // a file does not create it.
    auto save = [&](int id, const Picture& p) { ok = p.Save(folder + "/" + std::to_string(id) + ".bmp") && ok; };

    struct Generation {
        const Accent& accent;
        int three, four;              // backgrounds
        // Both arrays are indexed by Cell; a 0 makes the loop skip that picture, as for the second
        // generation's headphone cell.
        int released[4], pressed[4];  // cell pictures (0: none)
    };
    const Generation generations[] = {
        {kGeneration8, 200, 303, {201, 202, 203, 301}, {204, 205, 206, 302}},
        {kGeneration9, 101, 304, {105, 103, 107, 0}, {106, 104, 108, 0}},
    };
    for (const Generation& g : generations) {
        Picture three(3 * kCell, 3 * kCell, kStrip);
        // Slice s has cell s committed, so the picture is 288 × 288 with one strip per mode.
        for (int s = 0; s < 3; ++s) Slice(three, s * kCell, 3, s, g.accent, {});
        save(g.three, three);
        Picture four(4 * kCell, 5 * kCell, kStrip);
        // The first three strips are for no headphones, so the headphone cell is grey. The two
        // after them grey cells 1 and 2 instead.
        for (int s = 0; s < 3; ++s) Slice(four, s * kCell, 4, s, g.accent, {3});
        Slice(four, 3 * kCell, 4, kOff, g.accent, {1, 2});        // off, with headphones
        Slice(four, 4 * kCell, 4, kHeadphone, g.accent, {1, 2});  // on, with headphones
        save(g.four, four);
        for (int c = 0; c < 4; ++c) {
            if (g.released[c]) save(g.released[c], CellPicture(static_cast<Cell>(c), g.accent, false));
            if (g.pressed[c]) save(g.pressed[c], CellPicture(static_cast<Cell>(c), g.accent, true));
        }
    }
    // The position in this list fixes the file name: caption, at index 2, becomes 122.bmp when
    // muted and 127.bmp when not. Reordering the list would put pictures under the wrong ids.
    const MuteState states[] = {MuteState::autoMute, MuteState::mic, MuteState::caption, MuteState::none,
                                MuteState::autoMuteOff};  // 120..124 muted, 125..129 not
    for (int i = 0; i < 5; ++i) {
        save(120 + i, MutePicture(states[i], true));
        save(125 + i, MutePicture(states[i], false));
    }
    // Printed once however many files failed, and it names the folder, not the file.
    if (!ok) std::fprintf(stderr, "service_pictures: cannot write into %s\n", folder.c_str());
    return ok ? 0 : 1;
}
