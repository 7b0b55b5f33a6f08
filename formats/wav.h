// 16-bit PCM WAV files, as the station and the virtual handset read and write them: one reader
// that refuses a malformed file with its reason, and one writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace formats {

constexpr int kWavMaxChannels = 8;
constexpr uint32_t kWavMaxRate = 384000;
constexpr size_t kWavMaxBytes = 32 * 1024 * 1024;  // a WAV file larger than this is refused unread

struct Pcm {
    int channels = 1;
    uint32_t rate = 0;
    std::vector<int16_t> samples;  // interleaved frames, a whole number of them
};

// A WAV file's contents; false with a reason for anything but well-formed 16-bit PCM.
bool parseWav(const std::string& bytes, Pcm* out, std::string* why);
std::string wavBytes(const Pcm& pcm);

}  // namespace formats
