// Font module: UTF-8 decoding, metrics and widths, the glyph cache and fallback fonts.
#include "embedded.h"
#include "font.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const no_fallbacks[] = {nullptr};

// Every test starts from a freshly loaded embedded font and, unless it says otherwise,
// no fallback fonts, so missing characters never touch the file system.
class Font : public ::testing::Test {
protected:
    void SetUp() override {
        font_reset();
        ASSERT_EQ(font_init(vendle_embedded_font, vendle_embedded_font_len), 0);
        font_set_fallbacks(no_fallbacks, 0);
    }
    void TearDown() override { font_reset(); }
};

struct step {
    uint32_t cp;
    int offset;  // cursor position after the call
};

TEST(FontUtf8, DecodesWellFormedAndMalformedInput) {
    struct {
        const char *name;
        std::string in;
        std::vector<step> want;  // ends with the call that returns 0
    } cases[] = {
        {"ascii", "ab", {{'a', 1}, {'b', 2}, {0, 2}}},
        {"two bytes", "\xC3\xA9", {{0xE9, 2}, {0, 2}}},
        {"three bytes", "\xE4\xB8\xAD", {{0x4E2D, 3}, {0, 3}}},
        {"four bytes", "\xF0\x9F\x98\x80", {{0x1F600, 4}, {0, 4}}},
        {"max code point", "\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}, {0, 4}}},
        {"cut off at end", "a\xE4\xB8", {{'a', 1}, {0xFFFD, 3}, {0, 3}}},
        {"overlong two", "\xC0\x80z", {{0xFFFD, 2}, {'z', 3}, {0, 3}}},
        {"overlong three", "\xE0\x80\xAF", {{0xFFFD, 3}, {0, 3}}},
        {"overlong four", "\xF0\x8F\xBF\xBF", {{0xFFFD, 4}, {0, 4}}},
        {"surrogate", "\xED\xA0\x80x", {{0xFFFD, 3}, {'x', 4}, {0, 4}}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {{0xFFFD, 4}, {0, 4}}},
        {"lone continuation", "\x80" "a", {{0xFFFD, 1}, {'a', 2}, {0, 2}}},
        {"invalid lead", "\xF8\xFF", {{0xFFFD, 1}, {0xFFFD, 2}, {0, 2}}},
        {"lead then ascii", "\xE4" "AB", {{0xFFFD, 1}, {'A', 2}, {'B', 3}, {0, 3}}},
        // The bad byte is found before the missing third byte: 'A' is kept.
        {"lead then ascii at end", "\xE4" "A", {{0xFFFD, 1}, {'A', 2}, {0, 2}}},
        {"NUL stops", std::string("a\0b", 3), {{'a', 1}, {0, 1}, {0, 1}}},
        {"NUL inside sequence", std::string("\xE4\0\x80", 3), {{0xFFFD, 1}, {0, 1}}},
        {"empty", "", {{0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *p = c.in.data(), *end = c.in.data() + c.in.size();
        for (size_t i = 0; i < c.want.size(); i++) {
            uint32_t cp = font_utf8_next(&p, end);
            EXPECT_EQ(cp, c.want[i].cp) << "call " << i;
            EXPECT_EQ(p - c.in.data(), c.want[i].offset) << "call " << i;
        }
    }
}

TEST(FontUtf8, RoundTripsEveryScalarValueAndAlwaysMovesWithinBounds) {
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp++) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char buf[4];
        int n;
        if (cp < 0x80) {
            buf[0] = char(cp), n = 1;
        } else if (cp < 0x800) {
            buf[0] = char(0xC0 | cp >> 6), buf[1] = char(0x80 | (cp & 0x3F)), n = 2;
        } else if (cp < 0x10000) {
            buf[0] = char(0xE0 | cp >> 12), buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = char(0x80 | (cp & 0x3F)), n = 3;
        } else {
            buf[0] = char(0xF0 | cp >> 18), buf[1] = char(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = char(0x80 | ((cp >> 6) & 0x3F)), buf[3] = char(0x80 | (cp & 0x3F)), n = 4;
        }
        const char *p = buf;
        ASSERT_EQ(font_utf8_next(&p, buf + n), cp);
        ASSERT_EQ(p, buf + n) << std::hex << cp;
    }
    // Arbitrary bytes: every call either ends (0, cursor kept) or moves forward, never
    // past the end, and yields only scalar values.
    uint32_t seed = 12345;
    for (int round = 0; round < 20000; round++) {
        char buf[12];
        int len = int(seed % 13);
        for (int i = 0; i < len; i++) {
            seed = seed * 1103515245u + 12345u;
            buf[i] = char(0x80 | (seed >> 16));  // mostly high bytes, where the rules are
            if ((seed >> 8) % 7 == 0) buf[i] = char((seed >> 20) & 0x7F);
        }
        seed = seed * 1103515245u + 12345u;
        const char *p = buf, *end = buf + len;
        for (;;) {
            const char *before = p;
            uint32_t cp = font_utf8_next(&p, end);
            if (cp == 0) {
                ASSERT_EQ(p, before);
                break;
            }
            ASSERT_GT(p, before);
            ASSERT_LE(p, end);
            ASSERT_TRUE(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) << cp;
        }
    }
}

TEST_F(Font, MetricsFollowTheEmbeddedFont) {
    struct {
        int size, line_height, ascent;
    } cases[] = {
        {12, 16, 12}, {13, 18, 13}, {14, 20, 14}, {15, 20, 15},
        {16, 22, 16}, {20, 28, 20}, {24, 32, 24}, {25, 34, 26},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(font_line_height(c.size), c.line_height) << "size " << c.size;
        EXPECT_EQ(font_ascent(c.size), c.ascent) << "size " << c.size;
    }
}

TEST_F(Font, TextWidthRoundsTheSumOnce) {
    struct {
        std::string text;
        int size, want;
    } cases[] = {
        {"abc", 15, 27},
        {"abc", 13, 23},                  // 3 x 7.8 = 23.4
        {"a\tb\nc", 15, 27},              // control characters add nothing
        {std::string("ab\0cd", 5), 15, 18},  // measured up to the NUL
        {"\xC3\xA9t\xC3\xA9", 10, 18},    // é is one glyph
        {"\x80", 15, 9},                  // U+FFFD is in the font
        {"\xF3\xBF\xBF\xBD", 20, 12},     // U+FFFFD is in no font: 0.6 x size
        {"", 15, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(font_text_width_n(c.text.data(), c.text.size(), c.size), c.want) << c.text;
    EXPECT_EQ(font_text_width("abc", 15), 27);
    EXPECT_EQ(font_text_width(nullptr, 15), 0);
}

// Scripts pass sizes straight through; results saturate instead of overflowing.
TEST_F(Font, AbsurdSizesSaturate) {
    EXPECT_EQ(font_text_width("abcdef", 2147483647), 2147483647);
    EXPECT_EQ(font_line_height(2147483647), 2147483646);
    EXPECT_EQ(font_ascent(2147483647), 2147483647);
    EXPECT_LE(font_text_width("abc", -15), 0);
    EXPECT_LE(font_line_height(-2147483647 - 1), 0);
}

TEST_F(Font, GlyphsHaveBitmapsAndAdvances) {
    const font_glyph_rec *a = font_glyph('A', 15);
    ASSERT_NE(a->bitmap, nullptr);
    EXPECT_GT(a->width, 0);
    EXPECT_GT(a->height, 0);
    EXPECT_LT(a->y_offset, 0);  // above the baseline
    EXPECT_GE(a->y_offset + a->height, -1);
    EXPECT_FLOAT_EQ(a->advance, 9.0f);
    int inked = 0;
    for (int i = 0; i < a->width * a->height; i++) inked += a->bitmap[i] == 255;
    EXPECT_GT(inked, 0);

    const font_glyph_rec *sp = font_glyph(' ', 15);
    EXPECT_EQ(sp->bitmap, nullptr);
    EXPECT_FLOAT_EQ(sp->advance, 9.0f);

    // Sizes that cannot be rendered still measure and never crash.
    for (int size : {0, -15, FONT_MAX_RENDER_SIZE + 1, 1 << 30}) {
        const font_glyph_rec *g = font_glyph('W', size);
        EXPECT_EQ(g->bitmap, nullptr) << size;
        EXPECT_EQ(g->width, 0) << size;
        EXPECT_FLOAT_EQ(g->advance, 0.6f * float(size)) << size;
    }
}

TEST_F(Font, CacheHitsAndFlushesWhenFull) {
    font_cache_flush();
    const font_glyph_rec *first = font_glyph('x', 15);
    EXPECT_EQ(font_cache_used(), 1);
    EXPECT_EQ(font_glyph('x', 15), first);  // a hit
    EXPECT_EQ(font_cache_used(), 1);
    font_glyph('x', 16);  // same code point, other size: a new entry
    EXPECT_EQ(font_cache_used(), 2);

    // Fill to the limit with pairs no font has (cheap: nothing to rasterise).
    for (int i = 0; font_cache_used() < FONT_CACHE_LIMIT; i++) font_glyph(0xF0000 + uint32_t(i), 15);
    EXPECT_EQ(font_cache_used(), FONT_CACHE_LIMIT);
    font_glyph('x', 15);  // still cached: no flush
    EXPECT_EQ(font_cache_used(), FONT_CACHE_LIMIT);

    const font_glyph_rec *g = font_glyph('y', 15);  // new pair on a full cache
    EXPECT_EQ(font_cache_used(), 1);
    EXPECT_NE(g->bitmap, nullptr);
    EXPECT_FLOAT_EQ(g->advance, 9.0f);
    font_glyph('x', 15);  // gone with the flush: stored again
    EXPECT_EQ(font_cache_used(), 2);
}

TEST(FontInit, RefusesWhatIsNotAFont) {
    font_reset();
    const unsigned char junk[64] = "this is not a font at all";
    std::vector<unsigned char> truncated(vendle_embedded_font, vendle_embedded_font + 2000);
    std::vector<unsigned char> fake_ttc = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff};
    EXPECT_EQ(font_init(junk, sizeof junk), -1);
    EXPECT_EQ(font_init(junk, 0), -1);
    EXPECT_EQ(font_init(nullptr, 10), -1);
    EXPECT_EQ(font_init(truncated.data(), truncated.size()), -1);
    EXPECT_EQ(font_init(fake_ttc.data(), fake_ttc.size()), -1);
    EXPECT_EQ(font_count(), 0);
    // Without a font nothing is drawn, but measuring still answers.
    EXPECT_EQ(font_line_height(15), 0);
    EXPECT_EQ(font_glyph('a', 15)->bitmap, nullptr);
    EXPECT_EQ(font_text_width("ab", 10), 12);
    font_reset();
}

// Writes bytes to a fresh temporary file and returns its path.
std::string temp_file(const std::string &bytes) {
    char path[] = "/tmp/vendle_font_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return path;
}

const char wqy[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const char dejavu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST_F(Font, FallbackFontsLoadOnDemandOnce) {
    if (access(wqy, R_OK) != 0 || access(dejavu, R_OK) != 0) GTEST_SKIP() << "system fonts missing";
    std::string junk = temp_file("not a font, just text that is long enough to look at");
    const char *list[] = {"/nonexistent/vendle.ttc", junk.c_str(), wqy, dejavu};
    font_set_fallbacks(list, 4);

    // Latin text never loads a fallback.
    testing::internal::CaptureStderr();
    EXPECT_EQ(font_text_width("hello", 15), 45);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(font_count(), 1);

    // The first CJK character skips the missing and the broken file, loads the first
    // real one and says so once.
    testing::internal::CaptureStderr();
    const font_glyph_rec *zhong = font_glyph(0x4E2D, 15);  // 中
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("font: CJK fallback -> ") + wqy + "\n");
    ASSERT_EQ(font_count(), 2);
    EXPECT_STREQ(font_name(0), "embedded");
    EXPECT_STREQ(font_name(1), wqy);
    EXPECT_NE(zhong->bitmap, nullptr);
    EXPECT_GT(zhong->advance, 9.0f);  // a full-width glyph from the fallback's own scale

    testing::internal::CaptureStderr();
    EXPECT_NE(font_glyph(0x6587, 15)->bitmap, nullptr);  // 文: already loaded font
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(font_count(), 2);

    // A character no font has tries the remaining paths once...
    testing::internal::CaptureStderr();
    const font_glyph_rec *none = font_glyph(0x10FFFD, 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("font: CJK fallback -> ") + dejavu + "\n");
    EXPECT_EQ(none->bitmap, nullptr);
    EXPECT_FLOAT_EQ(none->advance, 12.0f);
    EXPECT_EQ(font_count(), 3);
    // ...and later misses search only what is loaded.
    testing::internal::CaptureStderr();
    font_glyph(0x10FFFC, 20);
    font_cache_flush();
    font_glyph(0x10FFFD, 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(font_count(), 3);
    // The baseline and line height stay the embedded font's.
    EXPECT_EQ(font_ascent(15), 15);
    EXPECT_EQ(font_line_height(15), 20);
    unlink(junk.c_str());
}

TEST_F(Font, DefaultFallbackListFindsInstalledCjkFont) {
    if (access(wqy, R_OK) != 0) GTEST_SKIP() << "wqy-microhei not installed";
    font_reset();
    ASSERT_EQ(font_init(vendle_embedded_font, vendle_embedded_font_len), 0);
    testing::internal::CaptureStderr();
    EXPECT_GT(font_text_width("\xE4\xBD\xA0\xE5\xA5\xBD", 15), 18);  // 你好
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("font: CJK fallback -> /usr/share/fonts/"), std::string::npos) << err;
    EXPECT_EQ(font_count(), 2);
}

}  // namespace
