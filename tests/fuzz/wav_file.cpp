// Fuzzes the station's WAV reader with any file bytes: it never reads past them, and what it
// accepts writes back to the same sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "station/catalogue/media/sound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    station::Pcm pcm;
    std::string why;
    if (!station::parseWav(bytes, &pcm, &why)) {
        if (why.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    station::Pcm again;
    if (!station::parseWav(station::wavFile(pcm), &again, &why) || again.samples != pcm.samples ||
        again.channels != pcm.channels || again.rate != pcm.rate)
        std::abort();
    return 0;
}
