#pragma once
// Text for the software canvas: the embedded font, fallback fonts loaded on demand for
// characters it lacks, a glyph cache keyed by (code point, pixel size), a lenient UTF-8
// decoder and the measuring functions the scripts use.
//
// Everything here is process-wide and single-threaded; fonts and cached glyphs live
// until the end of the process (or font_reset).
#include <cstddef>
#include <cstdint>

constexpr int FONT_MAX_FONTS = 8;          // embedded font + up to 7 fallbacks
constexpr int FONT_CACHE_SLOTS = 8192;     // glyph cache size, open addressing
constexpr int FONT_CACHE_LIMIT = 6144;     // fill level at which the cache is emptied
constexpr int FONT_MAX_RENDER_SIZE = 1024; // larger pixel sizes measure but draw nothing
constexpr uint32_t FONT_REPLACEMENT = 0xFFFD;

// One rendered glyph. Offsets are from the pen position on the baseline to the
// bitmap's top-left pixel (y grows downward, so y_offset is negative above the baseline).
struct font_glyph_rec {
    int32_t width;
    int32_t height;
    int32_t x_offset;
    int32_t y_offset;
    float advance;          // not rounded
    const uint8_t *bitmap;  // width*height coverage bytes, top row first; null when empty
};

// Loads the primary font from a copy of bytes[0..len). Returns 0, or -1 when the bytes
// are not a usable TrueType font (nothing is kept then). Replaces any earlier font table.
[[nodiscard]] int font_init(const unsigned char *bytes, size_t len);

// The glyph of code point cp at pixel size, rendered on first use and cached. The record
// stays valid until a later font_glyph call empties the cache, so use it at once.
// Never null. A code point no font has gives an empty glyph advancing 0.6 * size.
const font_glyph_rec *font_glyph(uint32_t cp, int size);

// Decodes one code point at *cursor and moves *cursor past it. Returns 0 (cursor
// unchanged) at end or at a NUL byte. Malformed input gives U+FFFD: a stray or invalid
// lead byte or a lead byte followed by a non-continuation byte consumes one byte; a
// sequence cut off by end consumes the rest; an overlong form, a surrogate or a value
// above U+10FFFF consumes the whole sequence.
uint32_t font_utf8_next(const char **cursor, const char *end);

// Width in pixels of bytes[0..len) (stopping at a NUL) at pixel size: the sum of the
// unrounded advances of all code points >= 32, rounded once.
int font_text_width_n(const char *bytes, size_t len, int size);
int font_text_width(const char *text, int size);

// Ascent of the primary font in pixels, rounded to nearest.
int font_ascent(int size);

// Line height of the primary font in pixels, rounded up and then up to an even number.
int font_line_height(int size);

// ---- Inspection and set-up hooks (tests, benchmarks, tools) ----

// Replaces the list of fallback font paths tried in order, each at most once, and
// starts again at its first entry. paths must outlive their use. By default the list
// is the system's CJK fonts.
void font_set_fallbacks(const char *const *paths, int count);

// Number of loaded fonts (1 after font_init), and the name of font i ("embedded" or the
// fallback's path), or null.
int font_count();
const char *font_name(int i);

// Number of used glyph cache slots.
int font_cache_used();

// Empties the glyph cache, releasing every cached bitmap.
void font_cache_flush();

// Releases every font and cached glyph and restores the default fallback list.
void font_reset();
