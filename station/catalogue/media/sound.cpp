// WAV files, the measures of a capture and its spectrum picture (drawn with cairo).
#include "station/catalogue/media/sound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <cairo.h>

#include "station/catalogue/media/picture.h"

namespace station {
namespace {

// Turns raw capture bytes into samples, measures their loudness and strongest tone, and draws the
// spectrum as a PNG. Data flows from samplesFromBytes to measureSound, which takes the RMS level
// from the samples directly and the tone from spectrumOf. The Spectrum it judged can be handed
// back to the caller, so spectrumPng draws the same levels without a second transform. The
// functions share nothing but constants, and each picture has its own cairo surface and context.
constexpr double FULL_SCALE = 32768.0;
// The transform passes over all samples once per step. At a rate of 16000 that is 1601 passes (0
// to 8000 Hz), so halving the step doubles the time.
constexpr double SPECTRUM_STEP_HZ = 5.0;
constexpr size_t PHASOR_RESET_SAMPLES = 32;
constexpr double LOWEST_DOMINANT_HZ = 50.0;  // below it lies hum and offset, not a tone
// Levels are clamped here, and spectrumPng uses the same value as the bottom of its dB axis, so
// the curve cannot drop below the plot.
constexpr double SPECTRUM_FLOOR_DB = -120.0;
// A tone stands this far above the spectrum's median level; silence and hiss are flat.
constexpr double TONE_PROMINENCE_DB = 20.0;
// With the margins below, the plot area is 710 by 310 pixels.
constexpr int PNG_WIDTH = 800, PNG_HEIGHT = 400;
constexpr double PLOT_LEFT = 70, PLOT_RIGHT = 20, PLOT_TOP = 40, PLOT_BOTTOM = 50;
constexpr double LEGEND_LINE = 16;

}  // namespace

// The low byte comes first: 0x34 0x12 gives 0x1234, and 0x00 0x80 gives -32768 through the cast to
// a signed type.
std::vector<int16_t> samplesFromBytes(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// A Hann-windowed transform, evaluated every few hertz: a 50 ms capture has 20 Hz bins, so the
// finer steps place a tone's peak to within a few hertz.
Spectrum spectrumOf(const std::vector<int16_t>& samples, uint32_t rate) {
    Spectrum s;
    s.stepHz = SPECTRUM_STEP_HZ;
    size_t n = samples.size();
    // No samples or no rate gives an empty level list, with stepHz still set; callers have to cope
    // with an empty levelDb.
    if (n == 0 || rate == 0) return s;
    std::vector<double> x(n);
    double windowSum = 0;
    for (size_t i = 0; i < n; ++i) {
        // The divisor falls back to 1 for a single sample, which would otherwise divide by n - 1 =
        // 0.
        double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n > 1 ? n - 1 : 1));
        x[i] = w * samples[i] / FULL_SCALE;
        // The sum of the weights later scales the amplitude, undoing what the window took away.
        windowSum += w;
    }
    // Entry i of levelDb belongs to i * stepHz; measureSound and spectrumPng rebuild the frequency
    // from the index, so no step may be skipped.
    for (double f = 0; f <= rate / 2.0; f += SPECTRUM_STEP_HZ) {
        double re = 0, im = 0, step = 2 * M_PI * f / rate;
        // The sample's phasor turns by one fixed step: a complex product per sample instead of a
        // cosine and a sine, set afresh from them every few samples so that rounding cannot grow.
        const double turnCos = std::cos(step), turnSin = std::sin(step);
        double pc = 1, ps = 0;
        for (size_t i = 0; i < n; ++i) {
            if (i % PHASOR_RESET_SAMPLES == 0) {
                pc = std::cos(step * static_cast<double>(i));
                ps = std::sin(step * static_cast<double>(i));
            }
            re += x[i] * pc;
            im -= x[i] * ps;
            // The new cosine waits in a temporary because the sine's update still needs the old
            // one.
            const double turned = pc * turnCos - ps * turnSin;
            ps = ps * turnCos + pc * turnSin;
            pc = turned;
        }
        // A full-scale sine reads 0 dB at its frequency.
        double amplitude = 2 * std::sqrt(re * re + im * im) / windowSum;
        // The test replaces zero, and the NaN of 0/0 when a lone sample has window weight 0, by
        // 1e-12. That is -240 dB, which the clamp lifts to the floor.
        s.levelDb.push_back(std::max(SPECTRUM_FLOOR_DB, 20 * std::log10(amplitude > 0 ? amplitude : 1e-12)));
    }
    return s;
}

SoundMeasures measureSound(const std::vector<int16_t>& samples, uint32_t rate, Spectrum* spectrum) {
    SoundMeasures m;
    if (samples.empty()) {
        // An empty capture still overwrites the caller's spectrum, so no levels of an earlier
        // capture stay in it.
        if (spectrum) *spectrum = spectrumOf(samples, rate);
        return m;
    }
    double sum = 0;
    // Summed as double: two squares of -32768 already exceed a 32-bit int.
    for (int16_t v : samples) sum += static_cast<double>(v) * v;
    double rms = std::sqrt(sum / static_cast<double>(samples.size())) / FULL_SCALE;
    // Zero has no logarithm, so silence is set directly. A square wave of 16384 has an RMS of 0.5
    // and reads about -6.0 dBFS.
    m.levelDbfs = rms > 0 ? std::max(SILENCE_DBFS, 20 * std::log10(rms)) : SILENCE_DBFS;
    Spectrum s = spectrumOf(samples, rate);
    // Index 0 can mean "none found" because 0 Hz lies below the lowest dominant frequency; the
    // search effectively begins at index 10, 50 Hz. Equal levels keep the lower frequency.
    size_t best = 0;
    for (size_t i = 0; i < s.levelDb.size(); ++i)
        if (i * s.stepHz >= LOWEST_DOMINANT_HZ && (best == 0 || s.levelDb[i] > s.levelDb[best])) best = i;
    // A copy, because nth_element reorders its input while the index in s.levelDb must keep
    // standing for the frequency.
    std::vector<double> sorted = s.levelDb;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    double median = sorted.empty() ? SPECTRUM_FLOOR_DB : sorted[sorted.size() / 2];
    // With a median of -75 dB, for example, the peak must reach -55 dB to count as a tone;
    // otherwise dominantHz stays 0.
    if (best > 0 && s.levelDb[best] >= median + TONE_PROMINENCE_DB) m.dominantHz = static_cast<double>(best) * s.stepHz;
    // Moved out last, since the lines above still read s.
    if (spectrum) *spectrum = std::move(s);
    return m;
}

std::string measuresText(const SoundMeasures& m) {
    char text[96];
    if (m.dominantHz > 0)
        std::snprintf(text, sizeof text, "dominant %.0f Hz, level %.1f dBFS", m.dominantHz, m.levelDbfs);
    else
        std::snprintf(text, sizeof text, "no tone, level %.1f dBFS", m.levelDbfs);
    return text;
}

std::string spectrumPng(const Spectrum& spectrum, const std::string& title, double expectedHz, double toleranceHz,
                        const SpectrumLegend& legend) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, PNG_WIDTH, PNG_HEIGHT);
    cairo_t* cr = cairo_create(surface);
    const double w = PNG_WIDTH - PLOT_LEFT - PLOT_RIGHT, h = PNG_HEIGHT - PLOT_TOP - PLOT_BOTTOM;
    // The frequency of the last entry is the right edge of the plot; an empty spectrum gets 1 so
    // that xOf has something to divide by.
    const double topHz = spectrum.levelDb.empty() ? 1 : (spectrum.levelDb.size() - 1) * spectrum.stepHz;
    auto xOf = [&](double hz) { return PLOT_LEFT + w * hz / (topHz > 0 ? topHz : 1); };
    // Pixel rows grow downwards: 0 dB lands on row 40, -60 dB on 195 and -120 dB on 350.
    auto yOf = [&](double db) { return PLOT_TOP + h * (-db) / -SPECTRUM_FLOOR_DB; };

    // Later drawing covers earlier, so the order is background, band, grid, curve, then frame and
    // legend.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // The expected band.
    cairo_set_source_rgb(cr, 0.85, 0.95, 0.85);
    cairo_rectangle(cr, xOf(expectedHz - toleranceHz), PLOT_TOP, xOf(expectedHz + toleranceHz) - xOf(expectedHz - toleranceHz), h);
    cairo_fill(cr);
    // Grid and labels: every 20 dB and every 1 kHz.
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_line_width(cr, 1);
    char label[32];
    for (int db = 0; db >= SPECTRUM_FLOOR_DB; db -= 20) {
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        cairo_move_to(cr, PLOT_LEFT, yOf(db));
        cairo_line_to(cr, PLOT_LEFT + w, yOf(db));
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        std::snprintf(label, sizeof label, "%d dB", db);
        cairo_move_to(cr, 8, yOf(db) + 4);
        cairo_show_text(cr, label);
    }
    for (int khz = 0; khz * 1000.0 <= topHz; ++khz) {
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        cairo_move_to(cr, xOf(khz * 1000.0), PLOT_TOP);
        cairo_line_to(cr, xOf(khz * 1000.0), PLOT_TOP + h);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        std::snprintf(label, sizeof label, "%d kHz", khz);
        cairo_move_to(cr, xOf(khz * 1000.0) - 14, PLOT_TOP + h + 18);
        cairo_show_text(cr, label);
    }
    // The spectrum.
    cairo_set_source_rgb(cr, 0.1, 0.3, 0.8);
    cairo_set_line_width(cr, 1.5);
    for (size_t i = 0; i < spectrum.levelDb.size(); ++i) {
        double x = xOf(static_cast<double>(i) * spectrum.stepHz), y = yOf(spectrum.levelDb[i]);
        if (i == 0) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 14);
    cairo_move_to(cr, PLOT_LEFT, 24);
    cairo_show_text(cr, title.c_str());
    cairo_rectangle(cr, PLOT_LEFT, PLOT_TOP, w, h);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // The legend, top right inside the plot: the limits, then the verdict in its colour.
    cairo_set_font_size(cr, 12);
    // Text baselines start at row 56 and move down 16 per limit, so with two limits the verdict
    // stands on row 88.
    double y = PLOT_TOP + LEGEND_LINE;
    for (const auto& line : legend.limits) {
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, PLOT_LEFT + w / 2, y);
        cairo_show_text(cr, line.c_str());
        y += LEGEND_LINE;
    }
    if (legend.passed)
        cairo_set_source_rgb(cr, 0.0, 0.5, 0.0);
    else
        cairo_set_source_rgb(cr, 0.8, 0.0, 0.0);
    cairo_move_to(cr, PLOT_LEFT + w / 2, y);
    cairo_show_text(cr, legend.verdict.c_str());

    // A cairo context keeps its first error and ignores later drawing, so this one check covers
    // every call above, a failed surface included. The PNG must be made before the surface is
    // destroyed.
    std::string png = cairo_status(cr) == CAIRO_STATUS_SUCCESS ? pngOf(surface) : std::string();
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return png;
}

}  // namespace station
