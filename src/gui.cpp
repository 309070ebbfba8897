// Window, software canvas, input events and the frame loop of the windowed client.
//
// Everything is drawn by the program into one ARGB8888 surface (the canvas); the
// platform layer only provides the window, its events, the clipboard and the copy of
// the finished canvas to the window. Every SDL call of the program is in this file.
#include "gui.h"

#include "config.h"
#include "embedded.h"
#include "font.h"
#include "luabind.h"

#include <SDL2/SDL.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Window icon: a speech bubble with three dots, drawn before main runs ----

struct icon_pixels {
    unsigned char px[GUI_ICON_SIZE * GUI_ICON_SIZE * 4];
};

// Coordinates below are in eighths of a pixel.
bool in_bubble(int x, int y) {
    // Body: rounded rectangle (6,8)-(58,44) with corner radius 12.
    constexpr int x0 = 6 * 8, y0 = 8 * 8, x1 = 58 * 8, y1 = 44 * 8, r = 12 * 8;
    if (x >= x0 && x <= x1 && y >= y0 && y <= y1) {
        int cx = x < x0 + r ? x0 + r : (x > x1 - r ? x1 - r : x);
        int cy = y < y0 + r ? y0 + r : (y > y1 - r ? y1 - r : y);
        int dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy <= r * r) return true;
    }
    // Tail: triangle (15,40), (31,40), (10,58), pointing down and to the left.
    constexpr int ax = 15 * 8, ay = 40 * 8, bx = 31 * 8, by = 40 * 8, qx = 10 * 8, qy = 58 * 8;
    auto side = [](int px, int py, int ux, int uy, int vx, int vy) {
        return (vx - ux) * (py - uy) - (vy - uy) * (px - ux);
    };
    int s1 = side(x, y, ax, ay, bx, by), s2 = side(x, y, bx, by, qx, qy), s3 = side(x, y, qx, qy, ax, ay);
    return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

bool in_dot(int x, int y) {
    constexpr int cy = 26 * 8, r = 9 * 4;  // radius 4.5 px
    for (int k = 0; k < 3; k++) {
        int cx = (20 + 12 * k) * 8;
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) return true;
    }
    return false;
}

void draw_icon(icon_pixels &icon) {
    for (int y = 0; y < GUI_ICON_SIZE; y++) {
        for (int x = 0; x < GUI_ICON_SIZE; x++) {
            int body = 0, dot = 0;  // 4 x 4 samples per pixel
            for (int j = 0; j < 4; j++) {
                for (int i = 0; i < 4; i++) {
                    int sx = x * 8 + 1 + 2 * i, sy = y * 8 + 1 + 2 * j;
                    if (in_bubble(sx, sy)) {
                        body++;
                        if (in_dot(sx, sy)) dot++;
                    }
                }
            }
            unsigned char *p = icon.px + (y * GUI_ICON_SIZE + x) * 4;
            // Blue bubble (0x2F80ED) shading slightly darker toward the bottom; white dots.
            int shade = y * 24 / GUI_ICON_SIZE;
            int r = 0x2F - shade / 2, g = 0x80 - shade, b = 0xED - shade;
            if (body > 0) {
                r = (r * (body - dot) + 255 * dot) / body;
                g = (g * (body - dot) + 255 * dot) / body;
                b = (b * (body - dot) + 255 * dot) / body;
            }
            p[0] = (unsigned char)r;
            p[1] = (unsigned char)g;
            p[2] = (unsigned char)b;
            p[3] = (unsigned char)(body * 255 / 16);
        }
    }
}

icon_pixels icon;
const bool icon_drawn = (draw_icon(icon), true);

// ---- Module state: one window per process ----

SDL_Window *window = nullptr;
SDL_Surface *canvas = nullptr;  // null after a failed re-creation: drawing is skipped
int screen_w = GUI_DEFAULT_W;
int screen_h = GUI_DEFAULT_H;
bool clip_on = false;
int clip_x = 0, clip_y = 0, clip_w = 0, clip_h = 0;
char *clipboard_text = nullptr;  // last text handed out by gui_clipboard_get

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Intersects x, y, w, h with the canvas in 64 bits, so no script value can overflow the
// platform's rectangle arithmetic. Returns false when nothing is left.
bool canvas_part(int x, int y, int w, int h, SDL_Rect *out) {
    int64_t x0 = max64(x, 0), y0 = max64(y, 0);
    int64_t x1 = min64(int64_t(x) + w, canvas->w), y1 = min64(int64_t(y) + h, canvas->h);
    if (w <= 0 || h <= 0 || x0 >= x1 || y0 >= y1) {
        *out = SDL_Rect{0, 0, 0, 0};
        return false;
    }
    *out = SDL_Rect{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    return true;
}

// Replaces the canvas by an empty (all bytes 0) w x h one whose clip is the whole
// surface. The clip flag and rectangle of this module are kept. Returns 0 or -1 (then
// there is no canvas until a later call succeeds).
int make_canvas(int w, int h) {
    if (canvas) SDL_FreeSurface(canvas);
    canvas = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!canvas) {
        std::fprintf(stderr, "vendle gui: canvas: %s\n", SDL_GetError());
        return -1;
    }
    // Presenting copies the canvas as it is; with blending a fresh canvas (alpha 0)
    // would leave the old picture on screen instead of showing black.
    SDL_SetSurfaceBlendMode(canvas, SDL_BLENDMODE_NONE);
    if (canvas->pixels) std::memset(canvas->pixels, 0, size_t(canvas->pitch) * size_t(canvas->h));
    SDL_SetClipRect(canvas, nullptr);
    return 0;
}

const char *fixed_key_name(SDL_Keycode sym) {
    switch (sym) {
    case SDLK_BACKSPACE: return "backspace";
    case SDLK_TAB: return "tab";
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return "return";
    case SDLK_ESCAPE: return "escape";
    case SDLK_SPACE: return "space";
    case SDLK_DELETE: return "delete";
    case SDLK_HOME: return "home";
    case SDLK_PAGEUP: return "pageup";
    case SDLK_END: return "end";
    case SDLK_PAGEDOWN: return "pagedown";
    case SDLK_RIGHT: return "right";
    case SDLK_LEFT: return "left";
    case SDLK_DOWN: return "down";
    case SDLK_UP: return "up";
    default: return nullptr;
    }
}

// Key name into out: a fixed name, or the platform's name with ASCII letters in lower
// case. Returns false for an empty name or one of GUI_KEY_NAME_MAX bytes or more.
bool key_name(SDL_Keycode sym, char out[GUI_KEY_NAME_MAX]) {
    const char *name = fixed_key_name(sym);
    if (!name) name = SDL_GetKeyName(sym);
    size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || n >= size_t(GUI_KEY_NAME_MAX)) return false;
    for (size_t i = 0; i <= n; i++) {
        char c = name[i];
        out[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return true;
}

int mod_mask(Uint16 mod) {
    int m = 0;
    if (mod & KMOD_CTRL) m |= GUI_MOD_CTRL;
    if (mod & KMOD_ALT) m |= GUI_MOD_ALT;
    if (mod & KMOD_SHIFT) m |= GUI_MOD_SHIFT;
    if (mod & KMOD_GUI) m |= GUI_MOD_GUI;
    return m;
}

// Hands one translated event to the script host.
void deliver(const SDL_Event &ev) {
    gui_event e;
    gui_translate(&ev, &e);
    switch (e.type) {
    case GUI_EV_NONE: break;
    case GUI_EV_QUIT: luabind_ev_quit(); break;
    case GUI_EV_RESIZE: luabind_ev_resize(e.w, e.h); break;
    case GUI_EV_KEY: luabind_ev_key(e.key, e.mod); break;
    case GUI_EV_TEXT: luabind_ev_text(e.text); break;
    case GUI_EV_IME: luabind_ev_ime(e.text, e.cursor); break;
    case GUI_EV_MOUSE: luabind_ev_mouse(e.kind, e.x, e.y, e.button, e.wx, e.wy); break;
    }
}

// Window size setting: the stored decimal value raised to at least min_value, or
// fallback when absent. Text that is not a number counts as 0.
int size_setting(const char *key, int min_value, int fallback) {
    char buf[32];
    if (cfg_get(key, buf, sizeof buf) != 0) return fallback;
    long v = std::strtol(buf, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    return v < min_value ? min_value : int(v);
}

void save_size_setting(const char *key, int value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d", value);
    (void)cfg_set(key, buf);  // nothing to do about a read-only configuration
}

void release_window() {
    if (canvas) SDL_FreeSurface(canvas);
    canvas = nullptr;
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
    SDL_free(clipboard_text);
    clipboard_text = nullptr;
    clip_on = false;
}

}  // namespace

const unsigned char *const vendle_icon_rgba = icon.px;

int vendle_gui_run(const char *script_dir) {
    const bool probe = std::getenv("VENDLE_PROBE_STARTUP") != nullptr;
    auto probe_line = [probe](const char *what) {
        if (probe) std::fprintf(stderr, "probe: %s %llu ms\n", what, (unsigned long long)SDL_GetTicks64());
    };

    probe_line("main enter");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "vendle gui: SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    probe_line("SDL_Init done");
    // The canvas is drawn in software, so on X11 the window surface is best the
    // server's shared-memory image: the default, a GPU texture, first loads and starts
    // an OpenGL driver, which costs a few hundred ms before the first frame. (Other
    // drivers may have no native surface, so they keep the default. An environment
    // setting of SDL_FRAMEBUFFER_ACCELERATION still wins.)
    const char *driver = SDL_GetCurrentVideoDriver();
    if (driver && std::strcmp(driver, "x11") == 0) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");

    int w = size_setting("gui.w", GUI_MIN_W, GUI_DEFAULT_W);
    int h = size_setting("gui.h", GUI_MIN_H, GUI_DEFAULT_H);
    window = SDL_CreateWindow("vendle", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                              SDL_WINDOW_RESIZABLE);
    if (!window) {
        std::fprintf(stderr, "vendle gui: window: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_Surface *icon_surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<unsigned char *>(vendle_icon_rgba), GUI_ICON_SIZE, GUI_ICON_SIZE, 32,
        GUI_ICON_SIZE * 4, SDL_PIXELFORMAT_ABGR8888);
    if (icon_surface) {
        SDL_SetWindowIcon(window, icon_surface);
        SDL_FreeSurface(icon_surface);
    } else {
        std::fprintf(stderr, "vendle gui: icon: %s\n", SDL_GetError());
    }
    SDL_GetWindowSize(window, &screen_w, &screen_h);
    probe_line("window created");

    auto fail = [] {
        release_window();
        SDL_Quit();
        return 1;
    };
    if (make_canvas(screen_w, screen_h) != 0) return fail();
    if (font_init(vendle_embedded_font, vendle_embedded_font_len) != 0) {
        std::fprintf(stderr, "vendle gui: bad embedded font\n");
        return fail();
    }
    if (luabind_init(script_dir) != 0) {
        luabind_shutdown();
        return fail();
    }
    SDL_StartTextInput();
    probe_line("lua+font ready");

    uint64_t previous = SDL_GetTicks64();
    for (;;) {
        uint64_t now = SDL_GetTicks64();
        double dt = double(now - previous) / 1000.0;
        previous = now;
        luabind_events_begin();
        SDL_Event ev;
        if (SDL_WaitEventTimeout(&ev, GUI_FRAME_WAIT_MS)) {
            deliver(ev);
            while (SDL_PollEvent(&ev)) deliver(ev);
        }
        luabind_net_pump();
        int quit = luabind_frame(dt);
        if (probe) {
            std::fprintf(stderr, "vendle gui: first frame in %llu ms\n",
                         (unsigned long long)(SDL_GetTicks64() - now));
            break;
        }
        if (quit) break;
    }

    save_size_setting("gui.w", screen_w);
    save_size_setting("gui.h", screen_h);
    luabind_shutdown();
    SDL_StopTextInput();
    release_window();
    SDL_Quit();
    return 0;
}

int gui_screen_w() { return screen_w; }
int gui_screen_h() { return screen_h; }

void gui_set_clip(int x, int y, int w, int h) {
    clip_on = true;
    clip_x = x;
    clip_y = y;
    clip_w = w;
    clip_h = h;
    if (!canvas) return;
    SDL_Rect r;
    canvas_part(x, y, w, h, &r);  // an empty rectangle clips everything away
    SDL_SetClipRect(canvas, &r);
}

void gui_clear_clip() {
    clip_on = false;
    if (canvas) SDL_SetClipRect(canvas, nullptr);
}

void gui_draw_rect(int x, int y, int w, int h, uint32_t color) {
    SDL_Rect r;
    if (!canvas || !canvas_part(x, y, w, h, &r)) return;
    Uint32 c = SDL_MapRGB(canvas->format, Uint8(color >> 16), Uint8(color >> 8), Uint8(color));
    SDL_FillRect(canvas, &r, c);
}

void gui_draw_text(int x, int y, const char *text, uint32_t color, int size) {
    if (!canvas || !text) return;
    const uint32_t cr = (color >> 16) & 0xFF, cg = (color >> 8) & 0xFF, cb = color & 0xFF;
    const uint32_t solid = 0xFF000000u | (cr << 16) | (cg << 8) | cb;
    // Drawable area: the canvas, narrowed by the clip.
    int64_t ax0 = 0, ay0 = 0, ax1 = canvas->w, ay1 = canvas->h;
    if (clip_on) {
        ax0 = max64(ax0, clip_x);
        ay0 = max64(ay0, clip_y);
        ax1 = min64(ax1, int64_t(clip_x) + clip_w);
        ay1 = min64(ay1, int64_t(clip_y) + clip_h);
    }
    auto *pixels = static_cast<unsigned char *>(canvas->pixels);
    const int64_t pitch = canvas->pitch;
    const int64_t baseline = int64_t(y) + font_ascent(size);
    int64_t pen = x;
    const char *p = text, *end = text + std::strlen(text);
    for (;;) {
        uint32_t cp = font_utf8_next(&p, end);
        if (cp == 0) break;
        if (cp < 32) continue;  // control characters neither draw nor move
        const font_glyph_rec *g = font_glyph(cp, size);
        if (g->bitmap && g->height > 0) {
            const int64_t top = baseline + g->y_offset, left = pen + g->x_offset;
            const int64_t j0 = max64(0, ay0 - top), j1 = min64(g->height, ay1 - top);
            const int64_t i0 = max64(0, ax0 - left), i1 = min64(g->width, ax1 - left);
            for (int64_t j = j0; i0 < i1 && j < j1; j++) {
                const uint8_t *src = g->bitmap + j * g->width;
                auto *row = reinterpret_cast<uint32_t *>(pixels + (top + j) * pitch) + left;
                for (int64_t i = i0; i < i1; i++) {
                    uint32_t a = src[i];
                    if (a == 0) continue;
                    if (a == 255) {
                        row[i] = solid;
                        continue;
                    }
                    uint32_t old = row[i], na = 255 - a;
                    uint32_t r = (cr * a + ((old >> 16) & 0xFF) * na) / 255;
                    uint32_t gg = (cg * a + ((old >> 8) & 0xFF) * na) / 255;
                    uint32_t b = (cb * a + (old & 0xFF) * na) / 255;
                    row[i] = 0xFF000000u | (r << 16) | (gg << 8) | b;
                }
            }
        }
        pen += int(double(g->advance) + 0.5);
    }
}

void gui_set_ime_rect(int x, int y, int w, int h) {
    SDL_Rect r{x, y, w, h};
    SDL_SetTextInputRect(&r);
}

void gui_present() {
    SDL_Surface *ws = window ? SDL_GetWindowSurface(window) : nullptr;
    if (!ws) return;
    if (!canvas || canvas->w != ws->w || canvas->h != ws->h) {
        if (make_canvas(ws->w, ws->h) != 0) return;
    }
    SDL_BlitSurface(canvas, nullptr, ws, nullptr);
    SDL_UpdateWindowSurface(window);
}

const char *gui_clipboard_get() {
    SDL_free(clipboard_text);
    clipboard_text = SDL_GetClipboardText();
    return clipboard_text ? clipboard_text : "";
}

void gui_clipboard_set(const char *text) { SDL_SetClipboardText(text ? text : ""); }

void gui_translate(const SDL_Event *ev, gui_event *out) {
    *out = gui_event{};
    out->type = GUI_EV_NONE;
    switch (ev->type) {
    case SDL_QUIT:
        out->type = GUI_EV_QUIT;
        break;
    case SDL_WINDOWEVENT:
        if (ev->window.event != SDL_WINDOWEVENT_SIZE_CHANGED) break;
        screen_w = ev->window.data1;
        screen_h = ev->window.data2;
        if (make_canvas(screen_w, screen_h) != 0) break;
        out->type = GUI_EV_RESIZE;
        out->w = screen_w;
        out->h = screen_h;
        break;
    case SDL_KEYDOWN:
        if (!key_name(ev->key.keysym.sym, out->key)) break;
        out->type = GUI_EV_KEY;
        out->mod = mod_mask(ev->key.keysym.mod);
        break;
    case SDL_TEXTEDITING:
        out->type = GUI_EV_IME;
        out->text = ev->edit.text;
        out->cursor = ev->edit.start;
        break;
    case SDL_TEXTINPUT:
        out->type = GUI_EV_TEXT;
        out->text = ev->text.text;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        out->type = GUI_EV_MOUSE;
        out->kind = ev->type == SDL_MOUSEBUTTONDOWN ? "down" : "up";
        out->x = ev->button.x;
        out->y = ev->button.y;
        out->button = ev->button.button;
        break;
    case SDL_MOUSEWHEEL: {
        int sign = ev->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
        out->type = GUI_EV_MOUSE;
        out->kind = "wheel";
        out->wx = ev->wheel.x * sign;
        out->wy = ev->wheel.y * sign;
        break;
    }
    default:
        break;
    }
}

int gui_test_canvas(int w, int h) { return make_canvas(w, h); }

uint32_t gui_test_pixel(int x, int y) {
    if (!canvas || x < 0 || y < 0 || x >= canvas->w || y >= canvas->h) return 0;
    auto *row = static_cast<unsigned char *>(canvas->pixels) + int64_t(y) * canvas->pitch;
    return reinterpret_cast<uint32_t *>(row)[x];
}

void gui_test_release() { release_window(); }
