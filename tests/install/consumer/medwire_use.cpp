// What an application sees of medwire through the installed umbrella header.
#include <cstdio>
#include <cstring>
#include <string>

#include <medwire/medwire.h>

// Holds the last message passed to the installed callback, as "text/kind".
static std::string g_shown;
static int g_failures = 0;

static void Check(bool ok, const char* what, const std::string& got = "") {
    if (ok) return;
    std::fprintf(stderr, "%s: got \"%s\"\n", what, got.c_str());
    ++g_failures;
}

// The text is built in a 128-byte buffer, and an absent element yields "<missing>" rather than a
// null dereference.
static std::string Render(DICOMObject& ds, unsigned short group, unsigned short element, bool trim) {
    char text[128];
    VR* vr = ds.GetVR(group, element);
    if (vr == nullptr) return "<missing>";
    vr->ToText(text, sizeof text, trim);
    return text;
}

static void CheckDataSet() {
    DICOMObject ds;
    const unsigned char zero[4] = {0, 0, 0, 0};
    ds.SetVR(0x0028, 0x0000, 4, zero);
    const unsigned char sizes[4] = {0x00, 0x02, 0x00, 0x03};  // 512 and 768, little endian
    ds.SetVR(0x0028, 0x0011, 4, sizes);
    ds.SetVR(0x0008, 0x0020, 10, "2004.02.13");
    // Pushed directly rather than through SetVR; the leading blanks and zeros are dropped only
    // when rendered with trim, giving "1.5\-0.25".
    auto* spacing = new VR(0x0028, 0x0030, 14, "  001.500\\-.25");
    ds.Push(spacing);
    ds.SetVR(0x0010, 0x0010, 8, "Doe^John");
    // 25 UID characters plus one NUL pad byte make the even length 26.
    ds.Push(new VR(0x0008, 0x0016, 26, "1.2.840.10008.5.1.4.1.1.6\0"));

    // Sorted whatever the order of building.
    bool sorted = true;
    // The check relies on VR's operator<; the six elements should come out as (0008,0016),
    // (0008,0020), (0010,0010), (0028,0000), (0028,0011), (0028,0030).
    for (int i = 1; i < ds.elements.Count(); ++i) sorted = sorted && !(*ds.elements[i] < *ds.elements[i - 1]);
    Check(sorted && ds.elements.Count() == 6, "order");

    // The group length follows SetVR: implicit VR, (0028,0011) 8 + 4, (0028,0030) 8 + 14.
    ds.SetVR(0x0028, 0x0011, 4, sizes);
    VR* groupLength = ds.GetVR(0x0028, 0x0000);
    // Only the two low bytes of the little-endian value are read; 34 fits in the first byte.
    const unsigned long length = groupLength->data[0] | (groupLength->data[1] << 8);
    Check(length == 34 && ds.GetGroupLen(0x0028) == 34, "group length", std::to_string(length));

    Check(Render(ds, 0x0028, 0x0030, true) == "1.5\\-0.25", "DS trimmed", Render(ds, 0x0028, 0x0030, true));
    Check(Render(ds, 0x0028, 0x0011, false) == "512 768", "US", Render(ds, 0x0028, 0x0011, false));
    Check(Render(ds, 0x0008, 0x0020, false) == "20040213", "DA", Render(ds, 0x0008, 0x0020, false));
    Check(ds.GetVR(0x0008, 0x0020)->length == 8, "DA length");
    Check(Render(ds, 0x0010, 0x0010, true) == "Doe^John", "PN", Render(ds, 0x0010, 0x0010, true));
    // Each element, rendered into a 64-byte buffer, must end with a terminator inside that buffer.
    for (VR* vr : ds.elements) {
        char text[64];
        vr->ToText(text, sizeof text, true);
        Check(std::strlen(text) < sizeof text, "rendered");
    }
    Check(ds.GetCompress() == 0 && HowCompress("1.2.840.10008.1.2.5") == 1, "compression");
}

static void CheckHelpers() {
    // A star stands for any run of characters, including an empty one.
    Check(IsStrMatched("CTHEAD", "CT*", -1) && IsStrMatched("CTHEAD", "*HEAD", -1), "IsStrMatched *");
    Check(IsStrMatched("CXHEAD", "C?H*", -1) && !IsStrMatched("CTTEAD", "C?H*", -1), "IsStrMatched ?");
    // The star is not retried at later positions, so "aba" fails "*a" even though it ends in "a".
    Check(!IsStrMatched("aba", "*a", -1), "IsStrMatched no backtracking");
    // Expected results: 1 for a single date, 2 for a range or an open-ended range, 0 for year 1799
    // or month 13.
    Check(CheckDate("20040213") == 1 && CheckDate("-20040213") == 2 && CheckDate("20040213-") == 2 &&
              CheckDate("20040101-20041231") == 2 && CheckDate("17991231") == 0 && CheckDate("20041301") == 0,
          "CheckDate");
    char t1[] = "1230", t2[] = "123", t3[] = "123000.5", t4[] = "120000-130000", t5[] = "246000";
    // Expected results: 2 for "1230" and for a range, 1 for "123000.5", 0 for the three-digit
    // "123" and for hour 24.
    Check(CheckTime(t1) == 2 && CheckTime(t2) == 0 && CheckTime(t3) == 1 && CheckTime(t4) == 2 && CheckTime(t5) == 0,
          "CheckTime");
    char out[16];
    // A valid six-digit time gets colons; an hour of 24 and a too-short input are copied
    // unchanged.
    TimeToLocal("235959", out);
    Check(std::strcmp(out, "23:59:59") == 0, "TimeToLocal", out);
    TimeToLocal("240000", out);
    Check(std::strcmp(out, "240000") == 0, "TimeToLocal out of range", out);
    TimeToLocal("12", out);
    Check(std::strcmp(out, "12") == 0, "TimeToLocal short", out);
    char date[16], back[16];
    TimeToLocal("20040213", date);
    // The eight-digit date becomes ten characters locally, and TimeToDICOM must restore the
    // original digits.
    TimeToDICOM(date, back);
    Check(std::strlen(date) == 10 && std::strcmp(back, "20040213") == 0, "date round trip", date);
    // The fraction is kept and only the colons are removed.
    TimeToDICOM("08:30:15.25", out);
    Check(std::strcmp(out, "083015.25") == 0, "TimeToDICOM", out);
}

int CheckMedwire() {
    // The lambda captures nothing, which is why g_shown is global: the callback is stored as a
    // plain function pointer.
    SetShowMsgProc([](const char* text, int kind) { g_shown = std::string(text) + "/" + std::to_string(kind); });
    ShowMessage("hello", 2);
    Check(g_shown == "hello/2", "ShowMessage", g_shown);
    // With a null argument the fixed text "Out of Memory!" still goes through the same callback,
    // with kind 2.
    ShowOutMemory(nullptr);
    Check(g_shown == "Out of Memory!/2", "ShowOutMemory", g_shown);
    CheckDataSet();
    CheckHelpers();
    return g_failures;
}
