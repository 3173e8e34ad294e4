// Presentation states: an image shown under another set of LUTs, windows,
// overlays and shutter, its own settings kept aside to come back to.
#include <memory>
#include <new>

#include "image/image_internal.h"
#include "medwire/image.h"

namespace {

template <class T>
bool CopyList(const Array<T>& from, Array<T>& to) {
    to.Clear();
    for (const T* entry : from) {
        T* copy = new (std::nothrow) T(*entry);
        if (copy == nullptr) return false;
        to.Add(copy);
    }
    return true;
}

int16_t Signed(int32_t first) { return static_cast<int16_t>(static_cast<uint16_t>(first)); }

}  // namespace

void ImageInfo::SetPRParam(PRParam* parameters) {
    if (parameters == nullptr && SavedParams == nullptr) return;
    if (parameters != nullptr && SavedParams == nullptr) {
        MirrorRotate(0);
        auto saved = std::unique_ptr<PRParam>(new (std::nothrow) PRParam);
        if (saved == nullptr) return;
        saved->kind = PhotoKind;
        saved->modalityLut = ModalityLut;
        saved->width = WidthList;
        saved->center = CenterList;
        saved->shutter = Shutter;
        if (!CopyList(WindowParams, saved->windows) || !CopyList(Overlays, saved->overlays) ||
            !CopyList(VoiLuts, saved->voiLuts))
            return;
        ownShutterShown_ = ShowShutter && HasShutter();
        SavedParams = saved.release();
    }
    if (parameters != nullptr) SetReverse(false);
    else parameters = SavedParams;
    const bool own = parameters == SavedParams;
    DropValueTables();
    PerFrameVoi = !own;
    ModalityLut = parameters->modalityLut;
    PresentationLut = parameters->presentationLut;
    WidthList = parameters->width;
    CenterList = parameters->center;
    CopyList(parameters->windows, WindowParams);
    CopyList(parameters->overlays, Overlays);
    CopyList(parameters->voiLuts, VoiLuts);
    DropPictures();
    if (!own) {
        // The image's own overlays stay visible under the presentation state's.
        for (int i = SavedParams->overlays.Count() - 1; i >= 0; --i)
            if (auto* copy = new (std::nothrow) COverlay(*SavedParams->overlays.Get(i))) Overlays.Add(copy);
        if (ModalityCanBeNegative()) {
            for (CLutData* lut : VoiLuts) lut->first = Signed(lut->first);
            if (VoiLuts.Empty()) PresentationLut.first = Signed(PresentationLut.first);
        }
    }
    SelectedLut = -1;
    SelLevelLut(0);
    if (!own || ShowOverlay) {
        ShowOverlay = false;
        SetOverlay(true);
    }
    SetShutter(false);
    Shutter = parameters->shutter;
    FreeShutterPoints();
    // Coming back, the image's own shutter shows again when it showed before
    // (a presentation state without a shutter has switched the display off).
    if (!own || ShowShutter || ownShutterShown_) {
        ShowShutter = false;
        SetShutter(true);
    }
    if (parameters->kind != 0 && parameters->kind != PhotoKind) {
        PhotoKind = static_cast<uint8_t>(parameters->kind);
        delete[] Palette;
        Palette = nullptr;
    }
}
