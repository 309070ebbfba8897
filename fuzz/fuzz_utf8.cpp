// Drives the lenient UTF-8 decoder and the text width over arbitrary bytes. The
// decoder must stay inside [start, end), always move forward while it returns a
// code point, return only scalar values or U+FFFD, and agree with a reference
// decoder written from the same rules; the width must be the rounded sum of the
// advances of the decoded code points from 32 up, stopping at a NUL.
#include <cstdint>
#include <string>
#include <vector>

#include "embedded.h"
#include "font.h"
#include "fuzz_util.h"

namespace {

struct step {
    uint32_t cp;
    size_t len;   // bytes consumed
};

// One code point from s[i..n): the same rules, written another way round.
step reference(const unsigned char *s, size_t i, size_t n) {
    if (i >= n || s[i] == 0) return {0, 0};
    unsigned char b = s[i];
    if (b < 0x80) return {b, 1};
    size_t need = b >= 0xF0 && b <= 0xF7 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC0 && b <= 0xDF ? 2 : 0;
    if (need == 0) return {FONT_REPLACEMENT, 1};
    size_t have = n - i;
    size_t k = 1;
    while (k < need && k < have && (s[i + k] & 0xC0) == 0x80) k++;
    if (k < need && k < have) return {FONT_REPLACEMENT, 1};   // a non-continuation byte
    if (k < need) return {FONT_REPLACEMENT, have};             // cut off by the end
    uint32_t v = b & (0x7F >> need);
    for (size_t j = 1; j < need; j++) v = v << 6 | (s[i + j] & 0x3F);
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[need] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {FONT_REPLACEMENT, need};
    return {v, need};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        font_set_fallbacks(nullptr, 0);   // measuring must not load system fonts
        return font_init(vendle_embedded_font, vendle_embedded_font_len) == 0;
    }();
    fuzz::check(ready, "the embedded font does not load");
    if (size == 0) return 0;
    int px = 8 + data[0] % 25;   // 8 to 32 pixels: the sizes the window uses and around them
    std::vector<char> text(data + 1, data + size);   // exact bounds for the sanitizer
    const char *begin = text.data(), *end = begin + text.size();
    const auto *bytes = reinterpret_cast<const unsigned char *>(begin);

    const char *cur = begin;
    size_t at = 0;
    float sum = 0;
    for (;;) {
        const char *before = cur;
        uint32_t cp = font_utf8_next(&cur, end);
        step want = reference(bytes, at, text.size());
        fuzz::check(cur >= before && cur <= end, "the cursor left the text");
        fuzz::check(cp == want.cp && size_t(cur - before) == want.len, "the decoder differs from the reference");
        if (cp == 0) break;
        fuzz::check(cur > before, "the cursor did not move");
        fuzz::check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "not a scalar value");
        at += want.len;
        if (cp >= 32) sum += font_glyph(cp, px)->advance;
    }
    fuzz::check(font_text_width_n(begin, text.size(), px) == int(sum + 0.5f), "the width is not the sum of advances");
    return 0;
}
