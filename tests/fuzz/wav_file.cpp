// Fuzzes the WAV reader that the station and the virtual handset share with any file bytes: it
// never reads past them, what it accepts is whole frames of a sane format, and it writes back to
// the same sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    formats::Pcm pcm;
    std::string why;
    if (!formats::parseWav(bytes, &pcm, &why)) {
        if (why.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    if (pcm.channels < 1 || pcm.channels > formats::kWavMaxChannels || pcm.rate < 1 ||
        pcm.samples.size() % static_cast<size_t>(pcm.channels) != 0)
        std::abort();
    formats::Pcm again;
    if (!formats::parseWav(formats::wavBytes(pcm), &again, &why) || again.samples != pcm.samples ||
        again.channels != pcm.channels || again.rate != pcm.rate)
        std::abort();
    return 0;
}
