// Pictures are drawn while several handsets run, each on a thread of its own.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "station/picture.h"
#include "station/sound.h"

namespace {

// The eight bytes each PNG file begins with. The \x89 escape ends before P because P is not a hex
// digit.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

TEST(PictureTest, HandsetThreadsDrawAtOnce) {
    std::vector<int16_t> tone(16000);
    // The sign flips each 8 samples, so one period takes 16, which is 1000 Hz at 16000 samples a
    // second.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * ((i / 8) % 2 ? 1 : -1));
    const station::Spectrum spectrum = station::spectrumOf(tone, 16000);
    const std::vector<uint8_t> strip(768, 0x1f);

    constexpr int kHandsets = 4, kPictures = 5;
    // Sized before a thread starts, and each thread appends to its own drawn[h], so the list needs
    // no lock.
    std::vector<std::vector<std::string>> drawn(kHandsets);
    std::vector<std::thread> threads;
    for (int h = 0; h < kHandsets; ++h)
        threads.emplace_back([&, h] {
            for (int i = 0; i < kPictures; ++i) {
                drawn[h].push_back(station::spectrumPng(spectrum, "handset " + std::to_string(h), 1000, 50));
                drawn[h].push_back(station::rgb565StripPng(strip, 16));
            }
        });
    // The threads hold references to locals here, and the checks read what they drew, so all must
    // end first.
    for (auto& t : threads) t.join();
    for (const auto& pictures : drawn) {
        ASSERT_EQ(pictures.size(), 2u * kPictures);
        for (const auto& png : pictures) EXPECT_EQ(png.substr(0, 8), kPngSignature);
    }
}

}  // namespace
