#include "image/outside_libraries.h"

#include <string>

#include "medwire/front.h"
#include "medwire/zoom.h"

namespace medwire {

namespace {

// medwire's own folder: the outside libraries are looked for beside it first.
std::string OwnFolder() {
    return platform::FolderOf(platform::ModulePathOf(reinterpret_cast<const void*>(&LoadJpegLibraries)));
}

template <typename Entry>
Entry Find(const platform::LoadedLibrary& library, const char* name) {
    return reinterpret_cast<Entry>(library.Symbol(name));
}

bool LoadCodec(JpegCodecLibrary& codec, const std::string& folder) {
    if (!codec.library.Load(codec.name, folder)) {
        const std::string text = "lib" + std::string(codec.name) + ".so: " + codec.library.Error();
        ShowMessage(text.c_str(), kMsgError);
        return false;
    }
    codec.getInfo = Find<GetJpegInfoEntry>(codec.library, "GetJpegInfo");
    codec.decompress = Find<DecompressJpegEntry>(codec.library, "DecompressJpeg");
    codec.compressDib = Find<CompressDibJpegEntry>(codec.library, "CompressDibJpeg");
    codec.compressBuf = Find<CompressBufJpegEntry>(codec.library, "CompressBufJpeg");
    codec.compressBuf1 = Find<CompressBufJpeg1Entry>(codec.library, "CompressBufJpeg1");
    codec.decompressBuf = Find<DecompressJpegBufEntry>(codec.library, "DecompressJpegBuf");
    return true;
}

void ForgetCodec(JpegCodecLibrary& codec) {
    codec.getInfo = nullptr;
    codec.decompress = nullptr;
    codec.compressDib = nullptr;
    codec.compressBuf = nullptr;
    codec.compressBuf1 = nullptr;
    codec.decompressBuf = nullptr;
    codec.library.Unload();
}

JpegCodecLibrary g_codec8{"jjpeg8a", {}};
JpegCodecLibrary g_codec12{"jjpeg12a", {}};
ZoomLibrary g_zoom{"Lentaro1", {}};

// Loading and unloading medwire runs these steps. Objects above are
// initialised first and destroyed last, as they are defined earlier here.
struct OutsideLibrariesAtLoad {
    OutsideLibrariesAtLoad() {
        LoadZoomLibrary();
        LoadJpegLibraries();
    }
    ~OutsideLibrariesAtLoad() {
        FreeZoomLibrary();
        FreeJpegLibraries();
    }
} g_atLoad;

}  // namespace

JpegCodecLibrary& JpegCodec8() { return g_codec8; }
JpegCodecLibrary& JpegCodec12() { return g_codec12; }
ZoomLibrary& Zoom() { return g_zoom; }

void LoadZoomLibrary() {
    if (!g_zoom.library.Load(g_zoom.name, OwnFolder())) return;  // optional
    g_zoom.zoomBuf = Find<ZoomBufEntry>(g_zoom.library, "MMXZoomBuf");
    g_zoom.zoomDib = Find<ZoomDibEntry>(g_zoom.library, "MMXZoomDib");
    g_zoom.zoomDib0 = Find<ZoomDib0Entry>(g_zoom.library, "MMXZoomDib0");
}

bool LoadJpegLibraries() {
    const std::string folder = OwnFolder();
    // The 12-bit library is tried only once the 8-bit one is in.
    return LoadCodec(g_codec8, folder) && LoadCodec(g_codec12, folder);
}

void FreeZoomLibrary() {
    g_zoom.zoomBuf = nullptr;
    g_zoom.zoomDib = nullptr;
    g_zoom.zoomDib0 = nullptr;
    g_zoom.library.Unload();
}

void FreeJpegLibraries() {
    ForgetCodec(g_codec8);
    ForgetCodec(g_codec12);
}

}  // namespace medwire

bool IsMMXUsed() { return medwire::Zoom().zoomDib != nullptr && medwire::Zoom().zoomBuf != nullptr; }

void* ZoomDib(void* dib, int32_t left, int32_t top, int32_t width, int32_t height, int32_t targetWidth,
              int32_t targetHeight) {
    const ZoomDib0Entry entry = medwire::Zoom().zoomDib0;
    return entry != nullptr ? entry(dib, left, top, width, height, targetWidth, targetHeight) : nullptr;
}
