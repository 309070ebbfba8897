// Window module, headless: canvas drawing (rectangles, text, clip) read back from the
// canvas pixels, the event translation table, and start-up probe runs of the real binary.
#include "embedded.h"
#include "font.h"
#include "gui.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests the window module without a real window. A test canvas from gui_test_canvas is drawn on
// with gui_draw_rect and gui_draw_text, then read back with gui_test_pixel and compared against
// values worked out from the font's glyph coverage and metrics. The Canvas fixture loads the
// embedded font and starts each test on a W x H canvas filled with BG; fresh() repeats that
// mid-test so a second drawing starts from the same background. Translation tests feed hand-built
// SDL_Event values to gui_translate and check the gui_event fields. The Binary fixture runs the
// built executable under SDL's dummy video driver and checks its stderr and saved config.
constexpr int W = 120, H = 80;
// Pixels read back as 0xFF000000u | BG: the canvas stores an opaque alpha byte above the colour.
constexpr uint32_t BG = 0x204060;

// Row-major, index y * W + x, so later loops can look up a pixel of an earlier drawing by
// coordinates.
std::vector<uint32_t> snapshot() {
    std::vector<uint32_t> px;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) px.push_back(gui_test_pixel(x, y));
    return px;
}

// Each test gets the embedded font and a BG-filled canvas before its first draw.
class Canvas : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(font_init(vendle_embedded_font, vendle_embedded_font_len), 0);
        fresh();
    }
    // Releases the canvas so none outlives the test.
    void TearDown() override { gui_test_release(); }
    // Releases any canvas and makes a new W x H one, so drawing after fresh() starts from
    // background alone.
    void fresh() {
        gui_test_release();
        ASSERT_EQ(gui_test_canvas(W, H), 0);
        gui_draw_rect(0, 0, W, H, BG);
    }
};

TEST_F(Canvas, StartsBlackAndTransparent) {
    // A second canvas is made without releasing the fixture's: it is all zero, so it replaces the
    // BG-filled one.
    ASSERT_EQ(gui_test_canvas(8, 8), 0);
    EXPECT_EQ(gui_test_pixel(0, 0), 0u);
    EXPECT_EQ(gui_test_pixel(7, 7), 0u);
}

TEST_F(Canvas, RectanglesFillOpaqueAndStayInsideCanvasAndClip) {
    gui_draw_rect(10, 20, 5, 4, 0x12345678);  // bits above 0xFFFFFF are ignored
    // The top byte of the colour is dropped and replaced by 0xFF.
    EXPECT_EQ(gui_test_pixel(10, 20), 0xFF345678u);
    EXPECT_EQ(gui_test_pixel(14, 23), 0xFF345678u);
    // Width 5 from x = 10 covers columns 10..14 and height 4 covers rows 20..23, so (15, 23) and
    // (14, 24) keep the background.
    EXPECT_EQ(gui_test_pixel(15, 23), 0xFF000000u | BG);
    EXPECT_EQ(gui_test_pixel(14, 24), 0xFF000000u | BG);

    // Nothing drawn for empty sizes; no trouble with extreme values.
    gui_draw_rect(30, 30, 0, 10, 0xFFFFFF);
    gui_draw_rect(30, 30, 10, -5, 0xFFFFFF);
    // Here x + w is -1, so the rectangle ends left of the canvas; in the next call x + w would
    // pass INT_MAX.
    gui_draw_rect(-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647, 0xFFFFFF);
    gui_draw_rect(2147483647, 2147483647, 2147483647, 2147483647, 0xFFFFFF);
    EXPECT_EQ(gui_test_pixel(30, 30), 0xFF000000u | BG);

    // Partly outside the canvas.
    gui_draw_rect(W - 3, -5, 100, 10, 0x00FF00);
    // The rectangle spans columns 117..216 and rows -5..4, so only columns 117..119 of rows 0..4
    // are painted.
    EXPECT_EQ(gui_test_pixel(W - 1, 0), 0xFF00FF00u);
    EXPECT_EQ(gui_test_pixel(W - 3, 4), 0xFF00FF00u);
    EXPECT_EQ(gui_test_pixel(W - 4, 4), 0xFF000000u | BG);

    // The clip narrows rectangles until it is cleared.
    gui_set_clip(50, 50, 10, 10);
    // Clip 50, 50, 10, 10 admits columns and rows 50..59, so the 40..79 rectangle is cut to that
    // square.
    gui_draw_rect(40, 40, 40, 40, 0xFF0000);
    EXPECT_EQ(gui_test_pixel(50, 50), 0xFFFF0000u);
    EXPECT_EQ(gui_test_pixel(59, 59), 0xFFFF0000u);
    EXPECT_EQ(gui_test_pixel(49, 55), 0xFF000000u | BG);
    EXPECT_EQ(gui_test_pixel(60, 55), 0xFF000000u | BG);
    gui_set_clip(0, 0, 0, 0);  // an empty clip draws nothing
    gui_draw_rect(0, 0, W, H, 0xFFFFFF);
    EXPECT_EQ(gui_test_pixel(5, 5), 0xFF000000u | BG);
    gui_clear_clip();
    // After gui_clear_clip the pixel at 40, 40, outside the old clip, is painted again.
    gui_draw_rect(40, 40, 1, 1, 0x0000FF);
    EXPECT_EQ(gui_test_pixel(40, 40), 0xFF0000FFu);
}

TEST_F(Canvas, TextBlendsGlyphCoverageBelowTheLineTop) {
    const int x = 10, y = 20, size = 15;
    gui_draw_rect(0, 0, W, H, 0x000000);
    gui_draw_text(x, y, "A", 0xFF0000, size);
    // Copy the glyph: it is only valid until the next lookup.
    font_glyph_rec g = *font_glyph('A', size);
    std::vector<uint8_t> cov(g.bitmap, g.bitmap + g.width * g.height);
    // y is the top of the line: the baseline is y + ascent and y_offset is negative for ink above
    // it; x_offset shifts the box from the pen.
    const int top = y + font_ascent(size) + g.y_offset, left = x + g.x_offset;
    int partial = 0;
    for (int py = 0; py < H; py++) {
        for (int px = 0; px < W; px++) {
            int i = px - left, j = py - top;
            // Every pixel outside the glyph box must stay black, so stray drawing anywhere on the
            // canvas fails.
            uint32_t a = (i >= 0 && i < g.width && j >= 0 && j < g.height) ? cov[j * g.width + i] : 0;
            // Over black, red is exactly the coverage: (255 * a + 0 * (255 - a)) / 255.
            ASSERT_EQ(gui_test_pixel(px, py), 0xFF000000u | (a << 16)) << px << "," << py;
            partial += a > 0 && a < 255;
        }
    }
    EXPECT_GT(partial, 0);  // the anti-aliased edge was blended, not copied

    // Blending over a coloured background: each channel (c * a + old * (255 - a)) / 255.
    fresh();
    gui_draw_text(x, y, "A", 0xFFFFFF, size);
    for (int j = 0; j < g.height; j++) {
        for (int i = 0; i < g.width; i++) {
            uint32_t a = cov[j * g.width + i];
            // Integer division truncates: for a = 128 red is (255 * 128 + 32 * 127) / 255 = 36704
            // / 255 = 143.
            uint32_t want = 0xFF000000u | ((255 * a + 0x20 * (255 - a)) / 255) << 16 |
                            ((255 * a + 0x40 * (255 - a)) / 255) << 8 | (255 * a + 0x60 * (255 - a)) / 255;
            ASSERT_EQ(gui_test_pixel(left + i, top + j), want) << i << "," << j;
        }
    }
}

TEST_F(Canvas, PenSkipsControlsAndRoundsEachAdvance) {
    struct {
        const char *a, *b;
        int size, b_shift;  // text b drawn b_shift pixels right must match text a
    } cases[] = {
        {"AB", "A\nB", 15, 0},  // a line feed neither draws nor moves
        {"AB", "A\tB", 15, 0},
        {"x\xC3\xA9", "x\xC3\xA9", 15, 0},
        {"ab", "a", 13, 0},     // the pen moves by round(7.8) = 8 per glyph...
        {"ab", "b", 13, 8},     // ...so "b" lies 8 pixels right of the start
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.b);
        // Both drawings of a case start from the same background, so whole snapshots compare.
        fresh();
        gui_draw_text(5, 5, c.a, 0xFFFFFF, c.size);
        auto want = snapshot();
        fresh();
        // Draws "a" at 5 and "b" at 5 + 8, the pen after one round(7.8) advance at size 13, which
        // must equal "ab" drawn at once.
        if (std::string(c.b) == "a") {  // "ab" = "a" + "b" placed by the pen
            gui_draw_text(5, 5, "a", 0xFFFFFF, c.size);
            gui_draw_text(5 + 8, 5, "b", 0xFFFFFF, c.size);
        } else if (c.b_shift) {
            gui_draw_text(5, 5, "a", 0xFFFFFF, c.size);
            gui_draw_text(5 + c.b_shift, 5, c.b, 0xFFFFFF, c.size);
        } else {
            gui_draw_text(5, 5, c.b, 0xFFFFFF, c.size);
        }
        EXPECT_EQ(snapshot(), want);
    }
    EXPECT_EQ(font_text_width("abc", 13), 23);  // measuring rounds the sum once instead
}

TEST_F(Canvas, TextOutsideCanvasOrClipTouchesOnlyPixelsInsideBoth) {
    const char *text = "Wg\xC3\x84#";
    // Reference drawn whole, 50 pixels further in.
    gui_draw_text(46, 44, text, 0xFFFF00, 20);
    auto inner = snapshot();
    fresh();
    // Drawn 50 pixels up and left of the reference, so pixel (x, y) should equal reference pixel
    // (x + 50, y + 50).
    gui_draw_text(-4, -6, text, 0xFFFF00, 20);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Where the reference lies off-canvas the pixel must be background, which holds only
            // while the text ends before column W - 50 and row H - 50.
            uint32_t want = x + 50 < W && y + 50 < H ? inner[(y + 50) * W + x + 50] : 0xFF000000u | BG;
            ASSERT_EQ(gui_test_pixel(x, y), want) << x << "," << y;
        }

    // Across the clip edge: inside the clip as unclipped, outside untouched.
    fresh();
    gui_draw_text(10, 10, text, 0xFFFF00, 24);
    auto whole = snapshot();
    // The clip admits columns 20..44 and rows 18..26, cutting through the size-24 text.
    const int cx = 20, cy = 18, cw = 25, ch = 9;
    fresh();
    gui_set_clip(cx, cy, cw, ch);
    gui_draw_text(10, 10, text, 0xFFFF00, 24);
    gui_clear_clip();
    int inside_ink = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            bool in = x >= cx && x < cx + cw && y >= cy && y < cy + ch;
            uint32_t want = in ? whole[y * W + x] : 0xFF000000u | BG;
            ASSERT_EQ(gui_test_pixel(x, y), want) << x << "," << y;
            // Counts ink inside the clip so the test fails if the clip misses the text and nothing
            // is drawn at all.
            inside_ink += in && want != (0xFF000000u | BG);
        }
    EXPECT_GT(inside_ink, 0);

    // Extreme positions and sizes draw nothing and do not crash.
    fresh();
    gui_draw_text(2147483647, 2147483647, text, 0xFFFFFF, 15);
    gui_draw_text(-2147483647 - 1, 10, text, 0xFFFFFF, 15);
    gui_draw_text(10, 10, text, 0xFFFFFF, -15);
    gui_draw_text(10, 10, "", 0xFFFFFF, 15);
    gui_draw_text(10, 10, nullptr, 0xFFFFFF, 15);
    // A clip at INT_MAX with INT_MAX size lies wholly off the canvas and its far edge overflows
    // int; the text must not appear.
    gui_set_clip(2147483647, 2147483647, 2147483647, 2147483647);
    gui_draw_text(10, 10, text, 0xFFFFFF, 15);
    gui_clear_clip();
    // Every pixel still holds the background after all of the calls above.
    for (uint32_t px : snapshot()) ASSERT_EQ(px, 0xFF000000u | BG);
}

TEST(GuiNoCanvas, DrawingWithoutCanvasIsSkipped) {
    // Without a canvas each drawing call returns without effect and gui_test_pixel answers 0.
    gui_test_release();
    gui_draw_rect(0, 0, 10, 10, 0xFFFFFF);
    gui_draw_text(0, 0, "abc", 0xFFFFFF, 15);
    gui_set_clip(0, 0, 5, 5);
    gui_clear_clip();
    gui_present();
    EXPECT_EQ(gui_test_pixel(0, 0), 0u);
}

SDL_Event key_event(SDL_Keycode sym, Uint16 mod, Uint32 type = SDL_KEYDOWN) {
    // Zero-initialised so fields the translation might read besides type, sym and mod are 0.
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

TEST(GuiTranslate, KeyNamesAndModifierMask) {
    struct {
        SDL_Keycode sym;
        Uint16 mod;
        const char *name;
        int mask;
    } cases[] = {
        {SDLK_BACKSPACE, 0, "backspace", 0},
        {SDLK_TAB, KMOD_LSHIFT, "tab", 4},
        {SDLK_RETURN, 0, "return", 0},
        {SDLK_KP_ENTER, 0, "return", 0},
        {SDLK_ESCAPE, 0, "escape", 0},
        {SDLK_SPACE, 0, "space", 0},
        {SDLK_DELETE, 0, "delete", 0},
        {SDLK_HOME, 0, "home", 0},
        {SDLK_PAGEUP, 0, "pageup", 0},
        {SDLK_END, 0, "end", 0},
        {SDLK_PAGEDOWN, 0, "pagedown", 0},
        {SDLK_RIGHT, 0, "right", 0},
        {SDLK_LEFT, KMOD_RCTRL, "left", 1},
        {SDLK_DOWN, 0, "down", 0},
        {SDLK_UP, 0, "up", 0},
        {SDLK_a, KMOD_LCTRL | KMOD_RSHIFT, "a", 5},
        {SDLK_v, KMOD_RCTRL, "v", 1},
        {SDLK_F2, 0, "f2", 0},
        {SDLK_INSERT, 0, "insert", 0},
        {SDLK_LSHIFT, KMOD_LSHIFT, "left shift", 4},
        {SDLK_1, KMOD_LALT | KMOD_RGUI, "1", 10},
        {SDLK_b, KMOD_CAPS | KMOD_NUM | KMOD_MODE, "b", 0},
        {SDLK_c, KMOD_CTRL | KMOD_ALT | KMOD_SHIFT | KMOD_GUI, "c", 15},
        {SDLK_KP_5, 0, "keypad 5", 0},
    };
    // The mask bits, as these cases set them: control 1, alt 2, shift 4, GUI 8, with left and
    // right alike; caps, num and mode add nothing. Keypad enter also maps to "return".
    for (const auto &c : cases) {
        SDL_Event e = key_event(c.sym, c.mod);
        gui_event out;
        gui_translate(&e, &out);
        EXPECT_EQ(out.type, GUI_EV_KEY) << c.name;
        EXPECT_STREQ(out.key, c.name);
        EXPECT_EQ(out.mod, c.mask) << c.name;
    }
    // Releases and keys without a name give nothing.
    for (SDL_Event e : {key_event(SDLK_a, 0, SDL_KEYUP), key_event(SDLK_UNKNOWN, 0)}) {
        gui_event out;
        gui_translate(&e, &out);
        EXPECT_EQ(out.type, GUI_EV_NONE);
    }
}

TEST(GuiTranslate, TextMouseQuitAndResize) {
    gui_event out;
    SDL_Event e{};

    e.type = SDL_QUIT;
    gui_translate(&e, &out);
    EXPECT_EQ(out.type, GUI_EV_QUIT);

    e = SDL_Event{};
    e.type = SDL_TEXTINPUT;
    // snprintf bounds the copy to the event's fixed text buffer.
    std::snprintf(e.text.text, sizeof e.text.text, "%s", "\xC3\xA9t\xC3\xA9");
    gui_translate(&e, &out);
    EXPECT_EQ(out.type, GUI_EV_TEXT);
    EXPECT_STREQ(out.text, "\xC3\xA9t\xC3\xA9");

    e = SDL_Event{};
    e.type = SDL_TEXTEDITING;
    std::snprintf(e.edit.text, sizeof e.edit.text, "%s", "ni");
    // The edit start becomes the IME cursor in out.cursor.
    e.edit.start = 2;
    gui_translate(&e, &out);
    EXPECT_EQ(out.type, GUI_EV_IME);
    EXPECT_STREQ(out.text, "ni");
    EXPECT_EQ(out.cursor, 2);

    struct {
        Uint32 type;
        int x, y, button, wx, wy;
        bool flipped;
        const char *kind;
        int want_x, want_y, want_button, want_wx, want_wy;
    } mouse[] = {
        {SDL_MOUSEBUTTONDOWN, 10, 7, SDL_BUTTON_LEFT, 0, 0, false, "down", 10, 7, 1, 0, 0},
        {SDL_MOUSEBUTTONUP, 3, 4, SDL_BUTTON_RIGHT, 0, 0, false, "up", 3, 4, 3, 0, 0},
        {SDL_MOUSEWHEEL, 50, 60, 0, 0, 1, false, "wheel", 0, 0, 0, 0, 1},
        {SDL_MOUSEWHEEL, 50, 60, 0, 2, 1, true, "wheel", 0, 0, 0, -2, -1},
        {SDL_MOUSEWHEEL, 0, 0, 0, -1, -3, false, "wheel", 0, 0, 0, -1, -3},
    };
    for (const auto &m : mouse) {
        e = SDL_Event{};
        e.type = m.type;
        // Wheel events report x, y and button as 0 even with mouseX and mouseY set; a flipped
        // direction negates both wheel amounts, so 2, 1 becomes -2, -1.
        if (m.type == SDL_MOUSEWHEEL) {
            e.wheel.x = m.wx;
            e.wheel.y = m.wy;
            e.wheel.direction = m.flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
            e.wheel.mouseX = m.x;
            e.wheel.mouseY = m.y;
        } else {
            e.button.x = m.x;
            e.button.y = m.y;
            // SDL_BUTTON_RIGHT comes through as button 3, SDL's own numbering.
            e.button.button = Uint8(m.button);
        }
        gui_translate(&e, &out);
        EXPECT_EQ(out.type, GUI_EV_MOUSE);
        EXPECT_STREQ(out.kind, m.kind);
        EXPECT_EQ(out.x, m.want_x);
        EXPECT_EQ(out.y, m.want_y);
        EXPECT_EQ(out.button, m.want_button);
        EXPECT_EQ(out.wx, m.want_wx);
        EXPECT_EQ(out.wy, m.want_wy);
    }

    // Motion, key releases and other window events produce nothing.
    e = SDL_Event{};
    e.type = SDL_MOUSEMOTION;
    gui_translate(&e, &out);
    EXPECT_EQ(out.type, GUI_EV_NONE);
    e = SDL_Event{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    gui_translate(&e, &out);
    EXPECT_EQ(out.type, GUI_EV_NONE);

    // A resize updates the screen size and gives a canvas of the new size.
    e = SDL_Event{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    e.window.data1 = 800;
    e.window.data2 = 500;
    gui_translate(&e, &out);
    EXPECT_EQ(out.type, GUI_EV_RESIZE);
    EXPECT_EQ(out.w, 800);
    EXPECT_EQ(out.h, 500);
    EXPECT_EQ(gui_screen_w(), 800);
    EXPECT_EQ(gui_screen_h(), 500);
    // The canvas has the resized size: a huge rectangle fills exactly 800 x 500, and column 800
    // reads 0, off the canvas.
    gui_draw_rect(0, 0, 10000, 10000, 0xABCDEF);
    EXPECT_EQ(gui_test_pixel(799, 499), 0xFFABCDEFu);
    EXPECT_EQ(gui_test_pixel(800, 499), 0u);
    // The resize made a canvas, so it is released here.
    gui_test_release();
}

TEST(GuiIcon, SpeechBubbleOnTransparentBackground) {
    const unsigned char *p = vendle_icon_rgba;
    // Icon bytes are RGBA rows of GUI_ICON_SIZE pixels; byte 3 of each pixel is alpha.
    auto alpha = [p](int x, int y) { return p[(y * GUI_ICON_SIZE + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(63, 63), 0);
    EXPECT_EQ(alpha(63, 0), 0);
    EXPECT_EQ(alpha(32, 36), 255);  // body
    EXPECT_EQ(alpha(14, 52), 255);  // tail
    int opaque = 0;
    for (int i = 0; i < GUI_ICON_SIZE * GUI_ICON_SIZE; i++) opaque += p[i * 4 + 3] == 255;
    // Bounds on the opaque count catch an icon that is nearly empty or nearly filled.
    EXPECT_GT(opaque, 1000);
    EXPECT_LT(opaque, 3000);
}

// ---- The real binary ----

struct run_result {
    // The exit code, or -1 when the process did not exit normally; err holds everything written to
    // stderr.
    int status;
    std::string err;
};

std::string read_file(const std::string &path) {
    // An unopened file yields an empty string, so a missing config or stderr file reads as "".
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Binary : public ::testing::Test {
protected:
    std::string dir;
    // Each test gets its own temporary directory, removed with everything in it by TearDown.
    void SetUp() override {
        char tmpl[] = "/tmp/vendle_gui_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs vendle with args in a fresh configuration directory; env is prepended.
    run_result run(const std::string &env, const std::string &args) {
        // env applies assignments left to right, so one passed in env, such as another
        // SDL_VIDEODRIVER, overrides the default before it; stdout is discarded and stdin is
        // empty.
        std::string cmd = "env VENDLE_CONFIG='" + dir + "/cfg' SDL_VIDEODRIVER=dummy " + env + " '" +
                          VENDLE_BIN + "' " + args + " >/dev/null 2>'" + dir + "/err' </dev/null";
        int rc = std::system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(dir + "/err")};
    }
    std::string config() { return read_file(dir + "/cfg/config"); }
    void write_config(const std::string &text) {
        // Creates the config directory with mode 700 before the config file is written into it.
        std::system(("mkdir -p '" + dir + "/cfg' && chmod 700 '" + dir + "/cfg'").c_str());
        std::ofstream(dir + "/cfg/config") << text;
    }
};

const std::string fixture = std::string(VENDLE_SOURCE_DIR) + "/tests/fixtures/gui_frame";

TEST_F(Binary, ProbePrintsTimingsAndExitsAfterFirstFrame) {
    run_result r = run("VENDLE_PROBE_STARTUP=1", "--gui --lua-dev '" + fixture + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // The five timing lines in order; the script host's own messages may come between.
    const char *want[] = {"probe: main enter", "probe: SDL_Init done", "probe: window created",
                          "probe: lua+font ready", "vendle gui: first frame in"};
    std::vector<std::string> timings;
    std::istringstream in(r.err);
    // Only probe and first-frame lines are kept, since other stderr lines may fall between them.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("probe: ", 0) == 0 || line.rfind("vendle gui: first frame", 0) == 0) timings.push_back(line);
    ASSERT_EQ(timings.size(), 5u) << r.err;
    for (int i = 0; i < 5; i++) {
        std::string prefix = std::string(want[i]) + " ";
        ASSERT_EQ(timings[i].rfind(prefix, 0), 0u) << timings[i];
        unsigned long long ms = 0;
        int used = -1;
        std::string rest = timings[i].substr(prefix.size());
        // %n stores how many characters were parsed, so the next check fails if anything follows
        // "ms".
        EXPECT_EQ(std::sscanf(rest.c_str(), "%llu ms%n", &ms, &used), 1) << timings[i];
        EXPECT_EQ(used, int(rest.size())) << timings[i];
    }
    // stderr must end in a newline; min keeps substr valid when err is empty.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 1)), "\n");
    std::string cfg = config();
    // With no saved config the run writes the default size, 960 x 640.
    EXPECT_NE(cfg.find("gui.w 960"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("gui.h 640"), std::string::npos) << cfg;
}

TEST_F(Binary, SavedSizeIsRaisedToTheMinimum) {
    // Width 100 is raised to 320 and the unreadable height becomes 240; in the second run 1000 is
    // kept and 0 is raised to 240.
    write_config("gui.w 100\ngui.h abc\n");
    run_result r = run("VENDLE_PROBE_STARTUP=1", "--gui --lua-dev '" + fixture + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string cfg = config();
    EXPECT_NE(cfg.find("gui.w 320"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("gui.h 240"), std::string::npos) << cfg;

    write_config("gui.w 1000\ngui.h 0\n");
    r = run("VENDLE_PROBE_STARTUP=1", "--gui --lua-dev '" + fixture + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    cfg = config();
    EXPECT_NE(cfg.find("gui.w 1000"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("gui.h 240"), std::string::npos) << cfg;
}

TEST_F(Binary, RunsFramesUntilTheScriptQuits) {
    // The fixture draws, then quits on its fifth frame.
    run_result r = run("GUI_FIXTURE_QUIT_AFTER=5", "--gui --lua-dev '" + fixture + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("lua error"), std::string::npos) << r.err;
    // Frame 5 is logged and frame 6 is not, so the loop stopped on the frame the script quit.
    EXPECT_NE(r.err.find("lua: frame 5"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("lua: frame 6"), std::string::npos) << r.err;
}

TEST_F(Binary, StartFailsWithoutAVideoDriver) {
    run_result r = run("SDL_VIDEODRIVER=no-such-driver", "--gui --lua-dev '" + fixture + "'");
    // A failed SDL_Init ends the run with status 1 and names the failing call on stderr.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vendle gui: SDL_Init: "), std::string::npos) << r.err;
}

}  // namespace
