// Sound for the station: WAV files in and out, what a capture measures (its dominant frequency
// and level), and its spectrum drawn as a PNG picture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "formats/wav.h"

namespace station {

constexpr uint32_t MIC_CAPTURE_RATE = 16000;  // the agent captures 16-bit mono at this rate
constexpr double SILENCE_DBFS = -120.0;        // the level reported for a capture of zeros

// WAV files are read and written as the virtual handset does (formats/wav.h): 16-bit PCM, refused
// with a reason for anything else.
using formats::Pcm;
using formats::parseWav;
using formats::wavBytes;

// Little-endian 16-bit samples from response bytes (an odd last byte is dropped).
std::vector<int16_t> samplesFromBytes(const std::vector<uint8_t>& bytes);

struct Spectrum {
    double stepHz = 0;
    std::vector<double> levelDb;  // at 0, stepHz, 2 stepHz, ... up to half the rate; dB of full scale
};
Spectrum spectrumOf(const std::vector<int16_t>& samples, uint32_t rate);

struct SoundMeasures {
    double dominantHz = 0;  // the strongest frequency above 50 Hz; 0: no tone stands out (silence, or noise)
    double levelDbfs = SILENCE_DBFS;  // RMS level against a full-scale square wave
};
// spectrum, when given, receives the spectrum the measures were taken from (for its picture).
SoundMeasures measureSound(const std::vector<int16_t>& samples, uint32_t rate, Spectrum* spectrum = nullptr);

// "dominant 1000 Hz, level -12.0 dBFS", or "no tone, level -120.0 dBFS".
std::string measuresText(const SoundMeasures& m);

// What a spectrum picture says beside the curve: the limits that judged it and the verdict.
struct SpectrumLegend {
    std::vector<std::string> limits;  // one line each, as written
    std::string verdict;              // "passed", or "FAILED: why"
    bool passed = false;
};
// The spectrum as a PNG picture with its axes, the expected band marked, and the legend in
// the verdict's colour; empty when drawing failed.
std::string spectrumPng(const Spectrum& spectrum, const std::string& title, double expectedHz, double toleranceHz,
                        const SpectrumLegend& legend);

}  // namespace station
