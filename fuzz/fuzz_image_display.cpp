// Arbitrary DICOM streams through the display pipeline: the LUT, palette,
// overlay, shutter, curve and region readers of the image object, then every
// frame rendered with overlays and the shutter, inverted, filtered and turned,
// shown under a presentation state, cached, scaled, and made into thumbnails
// and icon items (which the icon reader then reads back).
// Rendering must fail or fill its own bitmap, never touch memory beyond it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medwire/dib.h"
#include "medwire/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* stream = new MemStream;
    if (size > 0) stream->Write(const_cast<uint8_t*>(data), static_cast<unsigned>(size));
    ImageInfo image(stream);
    const uint64_t frameSize = image.GetFrameDataSize();
    if (frameSize == 0 || frameSize > (1u << 22)) return 0;
    std::vector<char> frame(frameSize);  // exactly: any read or write past it is caught
    image.SetOverlay(true);
    TIntensityFilter* filter = GetIntensityFilter(static_cast<IntersityFilterID>(size % 27));
    image.SetFilter(filter);
    if (image.Filter != filter) delete filter;  // refused (not a grey image): still ours
    const int frames = image.FrameCount < 4 ? image.FrameCount : 4;
    for (int i = 0; i < frames; ++i) {
        if (!image.GetData(frame.data(), static_cast<unsigned short>(i), kGetDataMaskBits)) continue;
        if (void* picture = image.CreatePicture(frame.data(), image.Columns, image.Rows, i)) {
            image.AdjustBright(picture);
            GlobalFree(picture);
        }
        image.SetShutterData(reinterpret_cast<unsigned char*>(frame.data()));
    }
    PRParam state;
    state.center = "40";
    state.width = "400";
    image.SetPRParam(&state);
    if (void* half = image.GetPicture(0, 0.5f, true)) GlobalFree(half);
    image.SetPRParam(nullptr);
    if (void* thumbnail = image.CreateThumbnail(64)) {
        if (DICOMObject* item = CreateThumbObject(static_cast<BITMAPINFOHEADER*>(thumbnail))) {
            if (void* icon = GetIconImage(item)) GlobalFree(icon);
            delete item;
        }
        GlobalFree(thumbnail);
    }
    image.GetThumbnails(true);
    image.DelPicture(0);
    image.SetReverse(true);
    image.SelLevelLut(1);
    if (image.MirrorRotate(90) && image.GetData(frame.data(), 0, 0))
        if (void* picture = image.CreatePicture(frame.data(), image.Columns, image.Rows, 0)) GlobalFree(picture);
    image.MirrorRotate(3);
    image.MirrorRotate(0);
    return 0;
}
