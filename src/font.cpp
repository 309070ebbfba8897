// Font table, glyph cache and UTF-8 decoding for the window client.
//
// Outlines are parsed and rasterised by stb_truetype; this module chooses the font for
// each code point, the scale, what is cached and how the layout numbers are rounded.
#include "font.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <stb/stb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// System fonts that cover Chinese, Japanese and Korean, most complete first.
const char *const default_fallbacks[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/arphic/uming.ttc",
};
constexpr int default_fallback_count = int(sizeof default_fallbacks / sizeof default_fallbacks[0]);

struct font_entry {
    stbtt_fontinfo info;
    unsigned char *data;  // owned; info points into it
    size_t len;
    char name[1024];
    int units_per_em;
    int ascent, descent, line_gap;
};

struct cache_slot {
    uint32_t cp;  // 0: empty
    int32_t size;
    int32_t font;  // -1: no font has cp
    font_glyph_rec glyph;
    unsigned char *bitmap;  // owned, malloc'd by the rasteriser
};

font_entry fonts[FONT_MAX_FONTS];
int font_n = 0;
const char *const *fallbacks = default_fallbacks;
int fallback_count = default_fallback_count;
int fallback_next = 0;

cache_slot cache[FONT_CACHE_SLOTS];
int cache_used = 0;

uint16_t be16(const unsigned char *p) { return uint16_t((p[0] << 8) | p[1]); }
int16_t be16s(const unsigned char *p) { return int16_t(be16(p)); }
uint32_t be32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// stb_truetype trusts the file's offsets. Check the parts it reads before the glyph
// data - the collection header, the table directory and every table's extent - so a
// truncated or foreign file is refused instead of read past its end. Returns the
// offset of the first font, or -1.
long first_font_offset(const unsigned char *d, size_t len) {
    if (len < 12) return -1;
    if (std::memcmp(d, "ttcf", 4) == 0 && len < 16) return -1;
    int off = stbtt_GetFontOffsetForIndex(d, 0);
    if (off < 0 || size_t(off) + 12 > len) return -1;
    size_t n = be16(d + off + 4);
    size_t dir_end = size_t(off) + 12 + 16 * n;
    if (dir_end > len) return -1;
    for (size_t i = 0; i < n; i++) {
        const unsigned char *e = d + off + 12 + 16 * i;
        uint64_t t_off = be32(e + 8), t_len = be32(e + 12);
        if (t_off + t_len > len) return -1;
    }
    return off;
}

uint32_t table_length(const unsigned char *d, long off, const char tag[4]) {
    size_t n = be16(d + off + 4);
    for (size_t i = 0; i < n; i++) {
        const unsigned char *e = d + off + 12 + 16 * i;
        if (std::memcmp(e, tag, 4) == 0) return be32(e + 12);
    }
    return 0;
}

// Parses data (taking ownership on success) into fonts[slot]. Returns 0 or -1; on
// failure the caller still owns data.
int load_into(int slot, unsigned char *data, size_t len, const char *name) {
    font_entry &f = fonts[slot];
    long off = first_font_offset(data, len);
    if (off < 0) return -1;
    if (!stbtt_InitFont(&f.info, data, int(off))) return -1;
    if (table_length(data, off, "head") < 54 || table_length(data, off, "hhea") < 36) return -1;
    int upem = be16(data + f.info.head + 18);
    if (upem == 0) return -1;
    f.data = data;
    f.len = len;
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.units_per_em = upem;
    f.ascent = be16s(data + f.info.hhea + 4);
    f.descent = be16s(data + f.info.hhea + 6);
    f.line_gap = be16s(data + f.info.hhea + 8);
    return 0;
}

void free_fonts() {
    for (int i = 0; i < font_n; i++) {
        std::free(fonts[i].data);
        fonts[i] = font_entry{};
    }
    font_n = 0;
}

// Reads the next untried fallback files until one has cp. Returns its index or -1.
int load_fallback_for(uint32_t cp) {
    while (fallback_next < fallback_count) {
        const char *path = fallbacks[fallback_next++];
        if (font_n >= FONT_MAX_FONTS) return -1;
        FILE *fp = std::fopen(path, "rb");
        if (!fp) continue;
        unsigned char *data = nullptr;
        long size = -1;
        if (std::fseek(fp, 0, SEEK_END) == 0) size = std::ftell(fp);
        if (size > 0 && std::fseek(fp, 0, SEEK_SET) == 0) {
            data = static_cast<unsigned char *>(std::malloc(size_t(size)));
            if (data && std::fread(data, 1, size_t(size), fp) != size_t(size)) {
                std::free(data);
                data = nullptr;
            }
        }
        std::fclose(fp);
        if (!data) continue;
        if (load_into(font_n, data, size_t(size), path) != 0) {
            std::free(data);
            continue;
        }
        int idx = font_n++;
        std::fprintf(stderr, "font: CJK fallback -> %s\n", path);
        if (stbtt_FindGlyphIndex(&fonts[idx].info, int(cp)) != 0) return idx;
    }
    return -1;
}

int choose_font(uint32_t cp) {
    for (int i = 0; i < font_n; i++)
        if (stbtt_FindGlyphIndex(&fonts[i].info, int(cp)) != 0) return i;
    if (font_n == 0) return -1;  // nothing loaded yet: no fallbacks either
    return load_fallback_for(cp);
}

void render(cache_slot &s, uint32_t cp, int size) {
    s.glyph = font_glyph_rec{};
    s.bitmap = nullptr;
    s.font = cp <= 0x10FFFF ? choose_font(cp) : -1;
    if (s.font < 0) {
        s.glyph.advance = 0.6f * float(size);
        return;
    }
    font_entry &f = fonts[s.font];
    float scale = float(size) / float(f.units_per_em);
    int glyph = stbtt_FindGlyphIndex(&f.info, int(cp));
    int adv = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&f.info, glyph, &adv, &lsb);
    s.glyph.advance = float(adv) * scale;
    // A size of 0 or less has no sensible bitmap, and a huge one would overflow the
    // rasteriser's size arithmetic; both still measure.
    if (size <= 0 || size > FONT_MAX_RENDER_SIZE) return;
    int w = 0, h = 0, xo = 0, yo = 0;
    unsigned char *bm =
        stbtt_GetGlyphBitmapSubpixel(&f.info, scale, scale, 0.0f, 0.0f, glyph, &w, &h, &xo, &yo);
    if (!bm || w <= 0 || h <= 0) {
        std::free(bm);
        return;
    }
    s.bitmap = bm;
    s.glyph = font_glyph_rec{w, h, xo, yo, s.glyph.advance, bm};
}

uint32_t hash_key(uint32_t cp, int size) {
    uint32_t h = (cp * 0x9E3779B1u) ^ (uint32_t(size) * 0x85EBCA77u);
    return h ^ (h >> 13);
}

float scale_of(const font_entry &f, int size) { return float(size) / float(f.units_per_em); }

}  // namespace

int font_init(const unsigned char *bytes, size_t len) {
    font_cache_flush();
    free_fonts();
    if (!bytes || len == 0) return -1;
    auto *data = static_cast<unsigned char *>(std::malloc(len));
    if (!data) return -1;
    std::memcpy(data, bytes, len);
    if (load_into(0, data, len, "embedded") != 0) {
        std::free(data);
        fonts[0] = font_entry{};
        return -1;
    }
    font_n = 1;
    fallback_next = 0;
    return 0;
}

const font_glyph_rec *font_glyph(uint32_t cp, int size) {
    static const font_glyph_rec nul_glyph{};
    if (cp == 0) return &nul_glyph;  // 0 marks an empty slot; never cached
    uint32_t h = hash_key(cp, size);
    for (int attempt = 0; attempt < 2; attempt++) {
        for (int i = 0; i < FONT_CACHE_SLOTS; i++) {
            cache_slot &s = cache[(h + uint32_t(i)) % FONT_CACHE_SLOTS];
            if (s.cp == cp && s.size == size) return &s.glyph;
            if (s.cp != 0) continue;
            if (cache_used >= FONT_CACHE_LIMIT) break;  // miss on a full cache: empty it first
            s.cp = cp;
            s.size = size;
            render(s, cp, size);
            cache_used++;
            return &s.glyph;
        }
        font_cache_flush();
    }
    // Unreachable: after a flush the first probed slot is empty.
    return &nul_glyph;
}

uint32_t font_utf8_next(const char **cursor, const char *end) {
    const auto *p = reinterpret_cast<const unsigned char *>(*cursor);
    const auto *e = reinterpret_cast<const unsigned char *>(end);
    if (p >= e || *p == 0) return 0;
    unsigned c = *p;
    if (c < 0x80) {
        *cursor += 1;
        return c;
    }
    int n;
    uint32_t v;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07;
    } else {
        *cursor += 1;
        return FONT_REPLACEMENT;
    }
    // A non-continuation byte among those present ends the sequence at its lead byte,
    // so the byte is decoded on its own next; only a sequence that is cut off by the
    // end while still well-formed swallows the rest.
    long avail = e - p;
    for (int i = 1; i < n && i < avail; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            *cursor += 1;
            return FONT_REPLACEMENT;
        }
    }
    if (avail < n) {
        *cursor = end;
        return FONT_REPLACEMENT;
    }
    for (int i = 1; i < n; i++) v = (v << 6) | (p[i] & 0x3F);
    *cursor += n;
    static const uint32_t min_of[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < min_of[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return FONT_REPLACEMENT;
    return v;
}

namespace {
// Scripts may pass any 32-bit size; a result outside int's range would make the
// float-to-int conversion undefined, so it saturates instead.
int saturate(float v) {
    if (!(v > -2147483648.0f)) return v != v ? 0 : INT32_MIN;
    if (v >= 2147483647.0f) return INT32_MAX;
    return int(v);
}
}  // namespace

int font_text_width_n(const char *bytes, size_t len, int size) {
    if (!bytes) return 0;
    const char *p = bytes, *end = bytes + len;
    float sum = 0.0f;
    for (;;) {
        uint32_t cp = font_utf8_next(&p, end);
        if (cp == 0) break;
        if (cp < 32) continue;
        sum += font_glyph(cp, size)->advance;
    }
    return saturate(sum + 0.5f);
}

int font_text_width(const char *text, int size) {
    return text ? font_text_width_n(text, std::strlen(text), size) : 0;
}

int font_ascent(int size) {
    if (font_n == 0) return 0;
    return saturate(scale_of(fonts[0], size) * float(fonts[0].ascent) + 0.5f);
}

int font_line_height(int size) {
    if (font_n == 0) return 0;
    const font_entry &f = fonts[0];
    int n = saturate(float(f.ascent - f.descent + f.line_gap) * scale_of(f, size) + 0.999f);
    return n == INT32_MAX ? INT32_MAX - 1 : (n + 1) & ~1;
}

void font_set_fallbacks(const char *const *paths, int count) {
    fallbacks = paths;
    fallback_count = paths ? count : 0;
    fallback_next = 0;
}

int font_count() { return font_n; }

const char *font_name(int i) { return i >= 0 && i < font_n ? fonts[i].name : nullptr; }

int font_cache_used() { return cache_used; }

void font_cache_flush() {
    for (cache_slot &s : cache) {
        std::free(s.bitmap);
        s = cache_slot{};
    }
    cache_used = 0;
}

void font_reset() {
    font_cache_flush();
    free_fonts();
    fallbacks = default_fallbacks;
    fallback_count = default_fallback_count;
    fallback_next = 0;
}
