// Cost of window text: glyph cache hits and misses, measuring a line, drawing a full
// frame on the software canvas, and the window's start-up to its first frame.
//
// The frame is what a busy chat screen draws every 16 ms: a 960x640 canvas, background
// and panel rectangles, and 28 lines of 100 characters at the window's text size.
// BM_DrawFrame reports its share of the 16 ms frame budget as frame_budget_pct.
// BM_FirstFrame runs the real binary with VENDLE_PROBE_STARTUP and reports the
// window's own figures (start-up and first frame, in ms).
#include "embedded.h"
#include "font.h"
#include "gui.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int SIZE = 15;

void load_font() {
    static bool done = false;
    if (!done && font_init(vendle_embedded_font, vendle_embedded_font_len) == 0) done = true;
}

void BM_GlyphCacheHit(benchmark::State &state) {
    load_font();
    font_glyph('a', SIZE);
    for (auto _ : state) benchmark::DoNotOptimize(font_glyph('a', SIZE));
}
BENCHMARK(BM_GlyphCacheHit);

// Every lookup is a new (code point, size) pair: a probe, a rasterised bitmap and a
// slot. The cache is emptied outside the timing before it would fill.
void BM_GlyphCacheMiss(benchmark::State &state) {
    load_font();
    font_cache_flush();
    uint32_t cp = 33;
    int size = 10;
    for (auto _ : state) {
        benchmark::DoNotOptimize(font_glyph(cp, size));
        if (++cp == 127) {
            cp = 33;
            if (++size == 40) {
                size = 10;
                state.PauseTiming();
                font_cache_flush();
                state.ResumeTiming();
            }
        }
    }
}
BENCHMARK(BM_GlyphCacheMiss);

void BM_TextWidth80(benchmark::State &state) {
    load_font();
    std::string line;
    for (int i = 0; i < 80; i++) line += char('a' + i % 26);
    for (auto _ : state) benchmark::DoNotOptimize(font_text_width(line.c_str(), SIZE));
    state.SetBytesProcessed(int64_t(state.iterations()) * 80);
}
BENCHMARK(BM_TextWidth80);

void BM_DrawFrame(benchmark::State &state) {
    load_font();
    if (gui_test_canvas(960, 640) != 0) {
        state.SkipWithError("no canvas");
        return;
    }
    std::string lines[28];
    for (int i = 0; i < 28; i++) {
        for (int j = 0; j < 100; j++) lines[i] += char(33 + (i * 7 + j) % 94);
    }
    const int lh = font_line_height(SIZE);
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        gui_draw_rect(0, 0, 960, 640, 0x1E1F26);
        gui_draw_rect(0, 0, 960, 30, 0x2F80ED);
        gui_draw_rect(0, 610, 960, 30, 0x33363F);
        gui_set_clip(0, 30, 960, 580);
        for (int i = 0; i < 28; i++) {
            if (i % 4 == 0) gui_draw_rect(0, 30 + i * lh, 960, lh, 0x272A33);
            gui_draw_text(4, 30 + i * lh, lines[i].c_str(), 0xE6E6E6, SIZE);
        }
        gui_clear_clip();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["frame_budget_pct"] = seconds / double(state.iterations()) / 0.016 * 100.0;
    gui_test_release();
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMicrosecond);

// Reads "<prefix> N ms" from the probe output; -1 when absent.
long probe_ms(const std::string &out, const char *prefix) {
    size_t at = out.find(prefix);
    if (at == std::string::npos) return -1;
    return std::strtol(out.c_str() + at + std::strlen(prefix), nullptr, 10);
}

void BM_FirstFrame(benchmark::State &state) {
    char dir[] = "/tmp/vendle_bench_gui_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string cmd = std::string("env VENDLE_CONFIG='") + dir + "' VENDLE_PROBE_STARTUP=1 SDL_VIDEODRIVER=" +
                      (std::getenv("SDL_VIDEODRIVER") ? std::getenv("SDL_VIDEODRIVER") : "dummy") + " '" +
                      VENDLE_BIN + "' --gui --lua-dev '" VENDLE_SOURCE_DIR "/tests/fixtures/gui_frame' 2>&1";
    double ready = 0, first = 0;
    int runs = 0;
    for (auto _ : state) {
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        int rc = p ? pclose(p) : -1;
        long r = probe_ms(out, "probe: lua+font ready "), f = probe_ms(out, "vendle gui: first frame in ");
        if (rc != 0 || r < 0 || f < 0) {
            state.SkipWithError(("probe run failed: " + out).c_str());
            break;
        }
        state.SetIterationTime(double(r + f) / 1000.0);
        ready += double(r);
        first += double(f);
        runs++;
    }
    if (runs > 0) {
        state.counters["startup_ms"] = ready / runs;
        state.counters["first_frame_ms"] = first / runs;
    }
    std::system((std::string("rm -rf '") + dir + "'").c_str());
}
BENCHMARK(BM_FirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
