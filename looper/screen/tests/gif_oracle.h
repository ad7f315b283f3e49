#pragma once
// Decodes a GIF with giflib, the reference decoder the tests compare against, into the
// same form as ours: three bytes per pixel, blue, green, red.

#include <gif_lib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

struct OracleImage {
    int width = 0;
    int height = 0;
    bool interlaced = false;
    bool localTable = false;
    std::vector<uint8_t> bgr;
};

inline std::optional<OracleImage> giflibDecode(const std::vector<uint8_t>& gif) {
    struct Source {
        const std::vector<uint8_t>* bytes;
        size_t pos;
    } source{&gif, 0};
    auto read = [](GifFileType* f, GifByteType* out, int n) -> int {
        auto* s = static_cast<Source*>(f->UserData);
        const size_t count = std::min<size_t>(static_cast<size_t>(n), s->bytes->size() - s->pos);
        std::memcpy(out, s->bytes->data() + s->pos, count);
        s->pos += count;
        return static_cast<int>(count);
    };
    int error = 0;
    GifFileType* f = DGifOpen(&source, read, &error);
    if (!f) return std::nullopt;
    if (DGifSlurp(f) != GIF_OK || f->ImageCount < 1) {
        DGifCloseFile(f, &error);
        return std::nullopt;
    }
    const SavedImage& image = f->SavedImages[0];
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : f->SColorMap;
    OracleImage out;
    out.width = image.ImageDesc.Width;
    out.height = image.ImageDesc.Height;
    out.interlaced = image.ImageDesc.Interlace;
    out.localTable = image.ImageDesc.ColorMap != nullptr;
    // giflib hands the rows of an interlaced image back in display order already.
    out.bgr.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (size_t i = 0; i < static_cast<size_t>(out.width) * out.height; ++i) {
        const int index = image.RasterBits[i];
        if (map && index < map->ColorCount) {
            out.bgr[i * 3 + 0] = map->Colors[index].Blue;
            out.bgr[i * 3 + 1] = map->Colors[index].Green;
            out.bgr[i * 3 + 2] = map->Colors[index].Red;
        }
    }
    DGifCloseFile(f, &error);
    return out;
}
