// The WAV reader and writer.
#include "formats/wav.h"

namespace formats {
namespace {

// Converts between WAV bytes and 16-bit PCM samples in memory. parseWav walks the chunks, takes
// channels and rate from "fmt " and the samples from the first "data" after it; wavBytes writes
// the plain form with just those two chunks. Both go through the little-endian helpers, so the
// host's byte order does not matter.
constexpr size_t kRiffHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kFormatBytes = 16;
constexpr uint32_t kPcmFormat = 1;
constexpr uint32_t kSampleBits = 16;

// Does no bounds check: the caller makes sure that at + n lies within b, and n is at most 4. The
// unsigned char cast stops a byte such as 0xFF from spreading its sign over the higher bits.
uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

void putLe(std::string* b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// On failure *why is set, and out may already hold the channels and rate.
bool parseWav(const std::string& b, Pcm* out, std::string* why) {
    if (b.size() < kRiffHeaderBytes || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        *why = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    bool haveFormat = false;
    // In a plain file "fmt " is at 12 with 16 bytes from 20, so the next header is at 36 and the
    // samples start at 44.
    for (size_t at = kRiffHeaderBytes; at + kChunkHeaderBytes <= b.size();) {
        std::string id = b.substr(at, 4);
        size_t len = le(b, at + 4, 4), body = at + kChunkHeaderBytes;
        // Compared by subtraction, which cannot wrap: the loop condition ensures that body is at
        // most b.size().
        if (len > b.size() - body) {
            *why = "the WAV file is cut short in its \"" + id + "\" chunk";
            return false;
        }
        if (id == "fmt ") {
            // The length test comes first because it covers the read at body + 14.
            if (len < kFormatBytes || le(b, body, 2) != kPcmFormat || le(b, body + 14, 2) != kSampleBits) {
                *why = "only 16-bit PCM WAV files can be played";
                return false;
            }
            out->channels = static_cast<int>(le(b, body + 2, 2));
            out->rate = le(b, body + 4, 4);
            if (out->channels < 1 || out->channels > kWavMaxChannels) {
                *why = "the WAV file has " + std::to_string(out->channels) + " channels (1 to " +
                       std::to_string(kWavMaxChannels) + " can be played)";
                return false;
            }
            if (out->rate < 1 || out->rate > kWavMaxRate) {
                *why = "the WAV file's rate " + std::to_string(out->rate) + " Hz is not from 1 to " +
                       std::to_string(kWavMaxRate) + " Hz";
                return false;
            }
            haveFormat = true;
        } else if (id == "data") {
            // Without a format the frame size is unknown; leaving the loop here reports the
            // missing format chunk.
            if (!haveFormat) break;
            size_t frameBytes = 2 * static_cast<size_t>(out->channels);
            if (len % frameBytes != 0) {
                *why = "the WAV file's sound data (" + std::to_string(len) + " bytes) is not a whole number of " +
                       std::to_string(out->channels) + "-channel frames";
                return false;
            }
            out->samples.resize(len / 2);
            for (size_t i = 0; i < out->samples.size(); ++i)
                out->samples[i] = static_cast<int16_t>(le(b, body + 2 * i, 2));
            return true;
        }
        // Chunks start on even offsets, so one of 5 bytes is followed by a pad byte that its
        // length leaves out.
        at = body + len + (len & 1);
    }
    *why = haveFormat ? "the WAV file has no sound data" : "the WAV file has no format chunk";
    return false;
}

std::string wavBytes(const Pcm& pcm) {
    std::string b = "RIFF";
    uint32_t data = static_cast<uint32_t>(pcm.samples.size() * 2);
    // 36 is what follows this field besides the samples: 4 for "WAVE", 8 + 16 for the format chunk
    // and 8 for the data header.
    putLe(&b, 36 + data, 4);
    b += "WAVEfmt ";
    putLe(&b, kFormatBytes, 4);
    putLe(&b, kPcmFormat, 2);
    putLe(&b, static_cast<uint32_t>(pcm.channels), 2);
    putLe(&b, pcm.rate, 4);
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    putLe(&b, pcm.rate * static_cast<uint32_t>(pcm.channels) * 2, 4);
    putLe(&b, static_cast<uint32_t>(pcm.channels) * 2, 2);
    putLe(&b, kSampleBits, 2);
    b += "data";
    putLe(&b, data, 4);
    for (int16_t s : pcm.samples) putLe(&b, static_cast<uint16_t>(s), 2);
    return b;
}

}  // namespace formats
