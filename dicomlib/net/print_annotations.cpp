// What is burnt into a printed box besides the image: text labels, drawn with
// FreeType from a packaged font, and a centimetre ruler.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_internal.h"
#include "net/print_render.h"

namespace medwire {

namespace {

// Every path FontFiles builds starts with this folder, so faces are looked up only here.
constexpr const char kFontFolder[] = "/usr/share/fonts/truetype/dejavu/";

// The packaged faces a font description asks for, best first.
std::vector<std::string> FontFiles(const LOGFONT* font) {
    // The face becomes the mono family when the low pitch-and-family bit is set or the name holds
    // "Mono" or "Courier"; weight 600 and up adds "Bold" and italic adds "Oblique". For example,
    // Courier New at weight 700 yields DejaVuSansMono-Bold.ttf, then DejaVuSansMono.ttf, then
    // DejaVuSans.ttf.
    std::string face = "DejaVuSans", style;
    if (font != nullptr) {
        // strnlen keeps the read inside the array even when the face name fills it without a
        // terminator.
        const std::string name(font->lfFaceName, strnlen(font->lfFaceName, sizeof font->lfFaceName));
        if ((font->lfPitchAndFamily & 1) != 0 || name.find("Mono") != std::string::npos || name.find("Courier") != std::string::npos)
            face = "DejaVuSansMono";
        if (font->lfWeight >= 600) style += "Bold";
        if (font->lfItalic != 0) style += "Oblique";
    }
    std::vector<std::string> files;
    if (!style.empty()) files.push_back(kFontFolder + face + "-" + style + ".ttf");
    files.push_back(kFontFolder + face + ".ttf");
    files.push_back(std::string(kFontFolder) + "DejaVuSans.ttf");
    return files;
}

// Pixel height of a font description: its height, held to what a box can show.
int FontPixels(const LOGFONT* font, int fallback) {
    // A negative height counts by its size, taken in 64 bits so the most negative int cannot
    // overflow. For example, -14 gives 14, 2 gives 4 and 5000 gives 1024.
    if (font == nullptr || font->lfHeight == 0) return fallback;
    return static_cast<int>(std::clamp<int64_t>(std::abs(int64_t{font->lfHeight}), 4, 1024));
}

// An 8-bit grey picture of a text, white on black.
struct TextBitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// CR, LF and CRLF each end one line. The result always has at least one entry, and a trailing
// break leaves an empty last line: "a\r\nb\n" gives "a", "b", "".
std::vector<std::string> SplitLines(const char* text) {
    std::vector<std::string> lines(1);
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            if (*p == '\r' && p[1] == '\n') ++p;
            lines.emplace_back();
        } else {
            lines.back() += *p;
        }
    }
    return lines;
}

class Font {
public:
    // Each candidate file is tried in order and the first that opens is kept. face_ stays null
    // when none opens or the size cannot be set, and LineHeight, Ascender and Draw dereference it,
    // so Usable must be checked first.
    Font(const LOGFONT* font, int pixels) {
        if (FT_Init_FreeType(&library_) != 0) return;
        for (const std::string& file : FontFiles(font))
            if (FT_New_Face(library_, file.c_str(), 0, &face_) == 0) break;
        if (face_ != nullptr && FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixels)) != 0) {
            FT_Done_Face(face_);
            face_ = nullptr;
        }
    }
    ~Font() {
        if (face_ != nullptr) FT_Done_Face(face_);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    bool Usable() const { return face_ != nullptr; }
    // FreeType size metrics are 26.6 fixed point; shifting by 6 drops the fraction to whole
    // pixels.
    int LineHeight() const { return static_cast<int>(face_->size->metrics.height >> 6); }
    int Ascender() const { return static_cast<int>(face_->size->metrics.ascender >> 6); }

    // Width of a line in pixels.
    int Measure(const std::string& line) { return Draw(line, nullptr, 0, 0); }
    // Draws a line with its top-left corner at (x, y); returns its advance.
    int Draw(const std::string& line, TextBitmap* target, int x, int y) {
        // Each byte is looked up as one character code, and a glyph that fails to load adds no
        // advance. A null target turns the call into measurement only.
        int pen = 0;
        for (unsigned char c : line) {
            if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face_->glyph;
            if (target != nullptr) {
                // The glyph's top sits Ascender minus bitmap_top below y, so every glyph of a line
                // shares the baseline y + Ascender.
                const int left = x + pen + g->bitmap_left, top = y + Ascender() - g->bitmap_top;
                for (unsigned row = 0; row < g->bitmap.rows; ++row)
                    for (unsigned col = 0; col < g->bitmap.width; ++col) {
                        const int tx = left + static_cast<int>(col), ty = top + static_cast<int>(row);
                        if (tx < 0 || ty < 0 || tx >= target->width || ty >= target->height) continue;
                        // The absolute pitch is the byte stride of a glyph row. Taking the maximum
                        // lets overlapping glyph edges blend instead of erasing each other.
                        const uint8_t v = g->bitmap.buffer[row * static_cast<unsigned>(std::abs(g->bitmap.pitch)) + col];
                        uint8_t& out = target->pixels[static_cast<size_t>(ty) * static_cast<size_t>(target->width) + static_cast<size_t>(tx)];
                        out = std::max(out, v);
                    }
            }
            pen += static_cast<int>(g->advance.x >> 6);
        }
        return pen;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// A first pass measures every line and stacks the line heights, and a second pass draws. Right
// alignment shifts each line by the widest width minus its own: widths 40 and 25 put the second
// line at x 15.
TextBitmap RenderText(Font& font, const std::vector<std::string>& lines, bool rightAligned) {
    TextBitmap text;
    std::vector<int> widths;
    for (const std::string& line : lines) {
        widths.push_back(font.Measure(line));
        text.width = std::max(text.width, widths.back());
        text.height += font.LineHeight();
    }
    // When nothing measures wide, no pixels are allocated and callers see width 0.
    if (text.width <= 0 || text.height <= 0) return text;
    text.pixels.assign(static_cast<size_t>(text.width) * static_cast<size_t>(text.height), 0);
    int y = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        font.Draw(lines[i], &text, rightAligned ? text.width - widths[i] : 0, y);
        y += font.LineHeight();
    }
    return text;
}

// The value drawn next to a mark of grey level `level` so that it stands out.
int ContrastOf(int level) {
    // Mid greys from 96 to 160 get pure white or near black, since their inverse would barely
    // differ. Other levels get the inverse: 100 gives 255, 150 gives 1 and 20 gives 235.
    if (std::abs(level - 128) <= 32) return level <= 128 ? 255 : 1;
    return 255 - level;
}

// Clips to the box and writes the same value into every plane.
void SetSample(ComposedBox& box, int x, int y, uint32_t value) {
    if (x < 0 || y < 0 || x >= box.width || y >= box.height) return;
    for (auto& plane : box.planes) plane[static_cast<size_t>(y) * static_cast<size_t>(box.width) + static_cast<size_t>(x)] = value;
}

// Burns a mask in twice: one pixel right and down in the contrast value, then
// in place in the grey level.
void BurnMask(ComposedBox& box, const TextBitmap& mask, int left, int top, int level) {
    // The shift scales an 8-bit level to the box depth: at depth 12, level 200 becomes 3200. The
    // offset contrast pass runs first, so the pass in place overwrites it wherever the two
    // overlap.
    const int shift = box.depth - 8;
    if (level == 0) level = 1;
    const int passes[2][3] = {{1, 1, ContrastOf(level)}, {0, 0, level}};
    for (const auto& pass : passes)
        for (int y = 0; y < mask.height; ++y)
            for (int x = 0; x < mask.width; ++x)
                if (mask.pixels[static_cast<size_t>(y) * static_cast<size_t>(mask.width) + static_cast<size_t>(x)] != 0)
                    SetSample(box, left + x + pass[0], top + y + pass[1], static_cast<uint32_t>(pass[2]) << shift);
}

void BurnLabels(const PrintStruct& job, const PrintUnit& unit, ComposedBox& box) {
    if (unit.labels.empty()) return;
    // The unit's font wins over the job default, and with neither a null description gives plain
    // DejaVuSans. The fallback size is a 32nd of the shorter side, at least 12: a 1024 by 768 box
    // gets 24 pixels.
    const LOGFONT* chosen = unit.font ? &*unit.font : job.defaultFont ? &*job.defaultFont : nullptr;
    Font font(chosen, FontPixels(chosen, std::max(12, std::min(box.width, box.height) / 32)));
    if (!font.Usable()) return;
    // On an inverted box, the 8-bit level is flipped, so 200 becomes 55.
    const int level = box.invertNow ? unit.color ^ 0xFF : unit.color;
    for (const PrintLabel& label : unit.labels) {
        std::vector<std::string> lines = SplitLines(label.text);
        for (std::string& line : lines)
            if (line.empty()) line.push_back(' ');  // an empty line is as high as any other
        const TextBitmap text = RenderText(font, lines, (label.flags & kLabelFromRight) != 0);
        if (text.width == 0) continue;
        // With the far-edge flags, offsets count from the right or bottom edge: box width 500, x
        // 10 and text width 80 place the label at 410.
        const int x = (label.flags & kLabelFromRight) != 0 ? box.width - label.x - text.width : label.x;
        const int y = (label.flags & kLabelFromBottom) != 0 ? box.height - label.y - text.height : label.y;
        // A label whose corner falls outside the box is dropped whole; parts past the right or
        // bottom edge are clipped by SetSample.
        if (x < 0 || y < 0 || x >= box.width || y >= box.height) continue;
        BurnMask(box, text, x, y, level);
    }
}

// The box's one-bit bitmap, laid over the image in image coordinates, where
// it covers the printed region.
void BurnOverlayBitmap(const PrintUnit& unit, ComposedBox& box) {
    const DibView view = ViewDib(unit.overlay.get());
    // Only a 1-bit overlay is burnt.
    if (view.header == nullptr || view.header->biBitCount != 1) return;
    const int64_t width = view.header->biWidth, height = view.header->biHeight;
    TextBitmap mask;
    mask.width = box.width, mask.height = box.height;
    mask.pixels.assign(static_cast<size_t>(box.width) * static_cast<size_t>(box.height), 0);
    bool any = false;
    // Only the overlap of the unit's rectangle and the bitmap is scanned. Rows are stored bottom
    // first, and bit 7 of each byte is the leftmost pixel.
    for (int64_t y = std::max<int64_t>(unit.top, 0); y < std::min<int64_t>(unit.bottom, height); ++y) {
        const uint8_t* row = view.bits + static_cast<size_t>(height - 1 - y) * view.stride;  // rows bottom first
        for (int64_t x = std::max<int64_t>(unit.left, 0); x < std::min<int64_t>(unit.right, width); ++x)
            if (((row[x >> 3] >> (7 - (x & 7))) & 1) != 0) {
                mask.pixels[static_cast<size_t>((y - unit.top) * box.width + (x - unit.left))] = 1;
                any = true;
            }
    }
    // The overlay is burnt only when a bit is set, and it gets the same contrast shadow as text.
    if (any) BurnMask(box, mask, 0, 0, box.invertNow ? unit.color ^ 0xFF : unit.color);
}

// Pixel width and height in centimetres of the image's calibration, when it has one.
bool CentimetresPerPixel(const ImageInfo& image, double& dx, double& dy) {
    // The first region with units code 3 on both axes and positive deltas is taken. A quarter turn
    // swaps the axes, so the deltas swap too.
    for (const Region* region : image.Regions) {
        if (region->unitsX != 3 || region->unitsY != 3 || region->deltaX <= 0 || region->deltaY <= 0) continue;
        dx = region->deltaX, dy = region->deltaY;
        if (image.QuarterTurn) std::swap(dx, dy);
        return true;
    }
    return false;
}

// The rectangle is half-open, x0 to x1 and y0 to y1 with the ends excluded, and is clipped to the
// box.
void FillRect(ComposedBox& box, int x0, int y0, int x1, int y1, uint32_t value) {
    for (int y = std::max(0, y0); y < std::min(box.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(box.width, x1); ++x) SetSample(box, x, y, value);
}

void BurnRuler(const PrintUnit& unit, ComposedBox& box) {
    double dx = 0, dy = 0;
    if (unit.ruler == 0 || !CentimetresPerPixel(*unit.image, dx, dy)) return;
    // The thickness is a millimetre in pixels, held from 1 to 3. For example, 0.05 cm per pixel
    // gives 20 pixels per centimetre and a thickness of 2.
    const int t = std::clamp(static_cast<int>(0.1 * std::min(1 / dx, 1 / dy)), 1, 3);
    const uint32_t value = (box.monochrome1 ? 1u : 255u) << (box.depth - 8);
    const int w = box.width, h = box.height;
    // The ruler is a bar up the left edge and a bar along the bottom.
    FillRect(box, 0, 0, t, h, value);
    FillRect(box, 0, h - t, w, h, value);
    // One tick per centimetre is drawn upward from the bottom row, every fifth 7t long and the
    // rest 4t; the loop ends once a tick would lie above the top.
    for (int n = 1;; ++n) {
        const int row = (h - 1) - static_cast<int>(n / dy + 0.5);
        if (row < 0) break;
        const int length = (n % 5 == 0 ? 7 : 4) * t;
        FillRect(box, t, row, t + length, row + t, value);
    }
    // Ticks along the bottom bar start from the left edge and rise from the bar until a column
    // reaches the box width.
    for (int n = 1;; ++n) {
        const int column = static_cast<int>(n / dx + 0.5);
        if (column >= w) break;
        const int length = (n % 5 == 0 ? 7 : 4) * t;
        FillRect(box, column, h - t - length, column + t, h - t, value);
    }
}

}  // namespace

// Later layers overwrite earlier ones where they meet: the overlay first, then labels, then the
// ruler.
void BurnAnnotations(const PrintStruct& job, const PrintUnit& unit, ComposedBox& box) {
    BurnOverlayBitmap(unit, box);
    BurnLabels(job, unit, box);
    BurnRuler(unit, box);
}

}  // namespace medwire
