/*
 * Loads the two JPEG codec shared libraries and the optional zoom library from the folder that
 * holds medwire's own module, and looks up their named entry points into process-wide records. It
 * can also clear those entries and unload the libraries again. Each record comes from an accessor
 * that builds it on first call and never destroys it, so the load and free calls all share the
 * same state. LoadJpegLibraries stops at the first codec that fails and reports it through
 * ShowMessage. A missing zoom library leaves its entries null, and IsMMXUsed and ZoomDib check for
 * that before any call is made.
 */
#include "image/outside_libraries.h"

#include <string>

#include "medwire/front.h"
#include "medwire/zoom.h"
#include "platform/immortal.h"

namespace medwire {

namespace {

// medwire's own folder: the outside libraries are looked for beside it first.
std::string OwnFolder() {
    // The folder comes from the address of LoadJpegLibraries, so it is the folder of the module
    // holding this code, not that of the running program.
    return platform::FolderOf(platform::ModulePathOf(reinterpret_cast<const void*>(&LoadJpegLibraries)));
}

template <typename Entry>
Entry Find(const platform::LoadedLibrary& library, const char* name) {
    // The raw symbol is cast to the entry's function-pointer type; nothing checks that the
    // exported function really has that signature.
    return reinterpret_cast<Entry>(library.Symbol(name));
}

bool LoadCodec(JpegCodecLibrary& codec, const std::string& folder) {
    if (!codec.library.Load(codec.name, folder)) {
        // The message names the file as lib<name>.so, followed by the loader's own error text.
        const std::string text = "lib" + std::string(codec.name) + ".so: " + codec.library.Error();
        ShowMessage(text.c_str(), kMsgError);
        return false;
    }
    // Entries are looked up only after a successful load; a failed load returns early and leaves
    // them as they were.
    codec.getInfo = Find<GetJpegInfoEntry>(codec.library, "GetJpegInfo");
    codec.decompress = Find<DecompressJpegEntry>(codec.library, "DecompressJpeg");
    codec.compressDib = Find<CompressDibJpegEntry>(codec.library, "CompressDibJpeg");
    codec.compressBuf = Find<CompressBufJpegEntry>(codec.library, "CompressBufJpeg");
    codec.compressBuf1 = Find<CompressBufJpeg1Entry>(codec.library, "CompressBufJpeg1");
    codec.decompressBuf = Find<DecompressJpegBufEntry>(codec.library, "DecompressJpegBuf");
    return true;
}

void ForgetCodec(JpegCodecLibrary& codec) {
    // Entries are nulled before the unload, so the record never holds pointers into an unloaded
    // library.
    codec.getInfo = nullptr;
    codec.decompress = nullptr;
    codec.compressDib = nullptr;
    codec.compressBuf = nullptr;
    codec.compressBuf1 = nullptr;
    codec.decompressBuf = nullptr;
    codec.library.Unload();
}

}  // namespace

// Made on first use and never destroyed: the library's load and unload steps
// (in the front) use them whatever order static objects are set up in.
JpegCodecLibrary& JpegCodec8() {
    static platform::Immortal<JpegCodecLibrary> codec("jjpeg8a");
    return *codec;
}
JpegCodecLibrary& JpegCodec12() {
    static platform::Immortal<JpegCodecLibrary> codec("jjpeg12a");
    return *codec;
}
ZoomLibrary& Zoom() {
    static platform::Immortal<ZoomLibrary> zoom("Lentaro1");
    return *zoom;
}

void LoadZoomLibrary() {
    ZoomLibrary& zoom = Zoom();
    // On failure this returns quietly, and all three zoom entries stay null.
    if (!zoom.library.Load(zoom.name, OwnFolder())) return;  // optional
    zoom.zoomBuf = Find<ZoomBufEntry>(zoom.library, "MMXZoomBuf");
    zoom.zoomDib = Find<ZoomDibEntry>(zoom.library, "MMXZoomDib");
    zoom.zoomDib0 = Find<ZoomDib0Entry>(zoom.library, "MMXZoomDib0");
}

bool LoadJpegLibraries() {
    const std::string folder = OwnFolder();
    // The 12-bit library is tried only once the 8-bit one is in.
    return LoadCodec(JpegCodec8(), folder) && LoadCodec(JpegCodec12(), folder);
}

void FreeZoomLibrary() {
    ZoomLibrary& zoom = Zoom();
    zoom.zoomBuf = nullptr;
    zoom.zoomDib = nullptr;
    zoom.zoomDib0 = nullptr;
    zoom.library.Unload();
}

void FreeJpegLibraries() {
    ForgetCodec(JpegCodec8());
    ForgetCodec(JpegCodec12());
}

}  // namespace medwire

// Both zoomBuf and zoomDib must have been found; zoomDib0 plays no part in this test.
bool IsMMXUsed() { return medwire::Zoom().zoomDib != nullptr && medwire::Zoom().zoomBuf != nullptr; }

void* ZoomDib(void* dib, int32_t left, int32_t top, int32_t width, int32_t height, int32_t targetWidth,
              int32_t targetHeight) {
    const ZoomDib0Entry entry = medwire::Zoom().zoomDib0;
    // Returns null instead of calling when the zoom library or its MMXZoomDib0 entry is absent.
    return entry != nullptr ? entry(dib, left, top, width, height, targetWidth, targetHeight) : nullptr;
}
