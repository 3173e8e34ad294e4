// mwrender: renders frames of a DICOM file through the display pipeline
// (lookup tables, window, palette, filter, overlays, shutter, geometry) into
// BMP (the library's own packed bitmap behind a file header) or PNG.
//
//   mwrender [-f FRAME|all] [-w CENTER,WIDTH] [-voi N] [-overlays] [-no-shutter]
//            [-rotate 90|180|270] [-flip h|v] [-invert] [-filter NAME] IN OUT
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "medwire/dib.h"
#include "medwire/image.h"
#include "medwire/medwire.h"

namespace {

// Only prints; main returns 2 after calling it.
void Usage() {
    std::fprintf(stderr,
                 "usage: mwrender [-f FRAME|all] [-w CENTER,WIDTH] [-voi N] [-overlays] [-no-shutter]\n"
                 "                [-rotate 90|180|270] [-flip h|v] [-invert] [-filter NAME] IN OUT\n"
                 "Renders frame FRAME (0-based, default 0) of IN to OUT: PNG when OUT ends in .png,\n"
                 "otherwise BMP. With -f all every frame is written, frame k to OUT with -k before\n"
                 "the extension. -w sets the window, -voi N picks the file's VOI LUT N (0-based)\n"
                 "or, after the LUTs, its window presets. -filter takes a catalogue number 1 to 25\n"
                 "or one of laplace3, laplace5, smooth3, smooth5, sharpen, sharpen2.\n");
}

// Every runtime error goes through here and gives exit code 1.
int Fail(const std::string& text) {
    std::fprintf(stderr, "mwrender: %s\n", text.c_str());
    return 1;
}

// Named filters map to 1 to 6. Otherwise the whole text must be a decimal number from 1 to 25:
// "7x" stops at 'x' and gives 0, which Parse rejects.
int FilterId(const char* name) {
    static const struct {
        const char* name;
        int id;
    } kNames[] = {{"laplace3", 1}, {"laplace5", 2}, {"smooth3", 3}, {"smooth5", 4}, {"sharpen", 5}, {"sharpen2", 6}};
    for (const auto& n : kNames)
        if (std::strcmp(name, n.name) == 0) return n.id;
    char* end = nullptr;
    const long id = std::strtol(name, &end, 10);
    return end != name && *end == '\0' && id >= 1 && id <= 25 ? static_cast<int>(id) : 0;
}

// Only s is lowered, so tail must be given in lowercase; "OUT.PNG" matches ".png".
bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    return true;
}

// The block is a packed bitmap (info header, colour table, pixels). The BMP file is that block
// behind a 14-byte file header.
bool WriteBmp(void* block, const std::string& path) {
    const size_t size = GlobalSize(block);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    const auto* h = reinterpret_cast<const BITMAPINFOHEADER*>(bytes);
    // The pixels start after both headers and the colour table. With 256 table entries that is 14
    // + 40 + 1024 = 1078.
    const uint32_t offset = 14 + 40 + static_cast<uint32_t>(DibColorCount(*h) * 4);
    // The remaining bytes, including the reserved fields, start as zero.
    uint8_t header[14] = {'B', 'M'};
    const uint32_t total = static_cast<uint32_t>(14 + size);
    // File size goes at offset 2 and pixel offset at offset 10, each as four little-endian bytes.
    for (int i = 0; i < 4; ++i) {
        header[2 + i] = static_cast<uint8_t>(total >> (8 * i));
        header[10 + i] = static_cast<uint8_t>(offset >> (8 * i));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(header, 1, 14, f) == 14 && std::fwrite(bytes, 1, size, f) == size;
    // The fclose result is counted so that a failure while flushing is also reported.
    return std::fclose(f) == 0 && ok;
}

bool WritePng(void* block, const std::string& path) {
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    const auto* h = reinterpret_cast<const BITMAPINFOHEADER*>(bytes);
    const int width = h->biWidth, height = h->biHeight;
    const size_t colours = DibColorCount(*h);
    const auto* table = reinterpret_cast<const RGBQUAD*>(bytes + 40);
    const uint8_t* bits = bytes + 40 + colours * 4;
    const size_t stride = DibRowBytes(width, h->biBitCount);
    // An 8-bit picture whose every table entry has equal red, green and blue is written as one
    // grey channel. Any other picture is written as RGB.
    bool grey = h->biBitCount == 8;
    for (size_t i = 0; grey && i < colours; ++i)
        grey = table[i].rgbRed == table[i].rgbGreen && table[i].rgbGreen == table[i].rgbBlue;
    const int channels = grey ? 1 : 3;
    std::vector<uint8_t> rows(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        // Bitmap rows are stored bottom-up and padded to the stride, so output row y reads stored
        // row height-1-y.
        const uint8_t* in = bits + static_cast<size_t>(height - 1 - y) * stride;
        uint8_t* out = rows.data() + static_cast<size_t>(y) * width * channels;
        for (int x = 0; x < width; ++x) {
            if (h->biBitCount == 8) {
                // An index beyond the table uses entry 0.
                const RGBQUAD& c = table[in[x] < colours ? in[x] : 0];
                if (grey) {
                    out[x] = c.rgbRed;
                } else {
                    out[3 * x] = c.rgbRed, out[3 * x + 1] = c.rgbGreen, out[3 * x + 2] = c.rgbBlue;
                }
            } else {
                // Pixels that are not 8-bit are read as three bytes each in blue, green, red order
                // and swapped to RGB.
                out[3 * x] = in[3 * x + 2], out[3 * x + 1] = in[3 * x + 1], out[3 * x + 2] = in[3 * x];
            }
        }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // libpng jumps back here on any later error, and the structures and file are released.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Pictures are written often and read once: fast compression over the last few percent of size,
    // and one row filter (the left neighbour) instead of trying all five on every row.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_write_info(png, info);
    // Rows go out one at a time from the top-down buffer built above.
    for (int y = 0; y < height; ++y) png_write_row(png, rows.data() + static_cast<size_t>(y) * width * channels);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// "out/img.png" with frame 3 becomes "out/img-3.png". "dir.d/img" becomes "dir.d/img-3", because a
// dot before the last slash is no extension.
std::string FramePath(const std::string& out, int frame) {
    const size_t dot = out.rfind('.');
    const size_t slash = out.rfind('/');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string suffix = "-" + std::to_string(frame);
    return hasExtension ? out.substr(0, dot) + suffix + out.substr(dot) : out + suffix;
}

// geometry is 0 for none, 90, 180 or 270 for a rotation, 1 for a horizontal flip and 2 for a
// vertical flip. voi is -1 when no LUT is chosen.
struct Options {
    int frame = 0;
    bool all = false;
    bool window = false;
    long center = 0, width = 0;
    long voi = -1;
    bool overlays = false, noShutter = false, invert = false;
    int geometry = 0;  // MirrorRotate operation
    int filter = 0;
    std::string in, out;
};

bool Parse(int argc, char** argv, Options& o) {
    int i = 1;
    // A lone "-" is not an option, so it can be used as a file name.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        // An option that needs a value but comes last falls through to the error branch.
        if (a == "-f" && more) {
            const std::string v = argv[++i];
            if (v == "all") o.all = true;
            else o.frame = std::atoi(v.c_str());
        } else if (a == "-w" && more) {
            if (std::sscanf(argv[++i], "%ld,%ld", &o.center, &o.width) != 2) return false;
            o.window = true;
        } else if (a == "-voi" && more) {
            o.voi = std::atol(argv[++i]);
        } else if (a == "-overlays") {
            o.overlays = true;
        } else if (a == "-no-shutter") {
            o.noShutter = true;
        } else if (a == "-invert") {
            o.invert = true;
        } else if (a == "-rotate" && more) {
            o.geometry = std::atoi(argv[++i]);
            if (o.geometry != 90 && o.geometry != 180 && o.geometry != 270) return false;
        } else if (a == "-flip" && more) {
            const std::string v = argv[++i];
            if (v != "h" && v != "v") return false;
            // -rotate and -flip share one field, so the last one given wins.
            o.geometry = v == "h" ? 1 : 2;
        } else if (a == "-filter" && more) {
            o.filter = FilterId(argv[++i]);
            if (o.filter == 0) return false;
        } else {
            return false;
        }
    }
    if (argc - i != 2) return false;
    o.in = argv[i];
    o.out = argv[i + 1];
    // A negative -f value is rejected only here, after the file names are taken.
    return o.frame >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        Usage();
        return 2;
    }
    ImageInfo image(o.in.c_str(), nullptr);
    if (image.SourceKind == 0 || image.Columns == 0 || image.Rows == 0) return Fail(o.in + ": no image in this file");
    // With -f all the frame number is not checked.
    if (!o.all && o.frame >= image.FrameCount)
        return Fail(o.in + ": has " + std::to_string(image.FrameCount) + " frame(s), no frame " + std::to_string(o.frame));
    // Applied before any frame is decoded. A refusal is reported as a single-frame restriction.
    if (o.geometry != 0 && !image.MirrorRotate(o.geometry))
        return Fail(o.in + ": -rotate and -flip work on single-frame images only");
    // One frame-sized buffer, reused for every frame.
    std::vector<char> data(image.GetFrameDataSize());
    const int first = o.all ? 0 : o.frame;
    // Statistics and the automatic window come first, so that explicit choices override them.
    if (!image.GetData(data.data(), static_cast<unsigned short>(first), kGetDataMaskBits))
        return Fail(o.in + ": frame " + std::to_string(first) + " cannot be decoded");
    // Initialised from the first decoded frame only; later frames reuse these settings.
    image.InitImage(data.data());
    if (o.voi >= 0) {
        // VOI numbers index the file's LUTs first, then the window presets. Presets number one
        // more than the backslashes in WidthList when both lists exist, otherwise 1. Example: 2
        // LUTs and widths "400\1500" allow 0 to 3.
        const long luts = image.VoiLuts.Count();
        long presets = 1;  // without window lists: the full range
        if (!image.WidthList.empty() && !image.CenterList.empty())
            for (char c : image.WidthList) presets += c == '\\';
        if (o.voi >= luts + presets)
            return Fail(o.in + ": no VOI LUT or window preset " + std::to_string(o.voi));
        image.SelLevelLut(static_cast<unsigned>(o.voi));
    }
    // Set after the VOI choice, so an explicit window overrides it.
    if (o.window) {
        image.SetWinCenter(o.center);
        image.SetWinWidth(o.width);
    }
    if (o.overlays) image.SetOverlay(true);
    if (o.noShutter) image.ShowShutter = false;
    if (o.invert) image.SetReverse(true);
    if (o.filter != 0) {
        TIntensityFilter* filter = GetIntensityFilter(o.filter);
        image.SetFilter(filter);
        // When the image does not keep the filter, it is deleted here. A filter it kept stays with
        // it.
        if (image.Filter != filter) delete filter;  // colour images take no filter
    }
    const bool png = EndsWith(o.out, ".png");
    const int last = o.all ? image.FrameCount - 1 : o.frame;
    for (int f = first; f <= last; ++f) {
        // The first frame was already decoded above, so only later frames are decoded here, into
        // the same buffer.
        if (f != first && !image.GetData(data.data(), static_cast<unsigned short>(f), kGetDataMaskBits))
            return Fail(o.in + ": frame " + std::to_string(f) + " cannot be decoded");
        void* picture = image.CreatePicture(data.data(), image.Columns, image.Rows, f);
        if (picture == nullptr) return Fail(o.in + ": this image cannot be rendered (photometric interpretation or bits)");
        image.AdjustBright(picture);
        const std::string path = o.all ? FramePath(o.out, f) : o.out;
        const bool ok = png ? WritePng(picture, path) : WriteBmp(picture, path);
        // Freed before the write result is checked, so a failed write does not leak the picture.
        GlobalFree(picture);
        if (!ok) return Fail(path + ": cannot write");
    }
    return 0;
}
