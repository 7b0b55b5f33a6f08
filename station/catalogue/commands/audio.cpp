// Station verbs of the audio output (command 11) and input (command 10) tests: play the tone or a
// WAV file, stop; open a microphone, its status, fetch or save one capture; and the loopback of
// an output into a microphone, judged by the capture's dominant frequency and level.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "station/catalogue/catalogue.h"
#include "formats/data_file.h"
#include "station/catalogue/media/sound.h"

namespace station {
namespace {

// The act is the second payload byte of command 11; the first is the output's index in kOuts and
// the third the channel's index in kChls.
constexpr uint8_t OUT_TONE = 1, OUT_SOUND = 2, OUT_STOP = 3;
// Command 10 has the same three-byte shape: the microphone's index for an open, the act, then the
// piece number for a fetch. Bytes an act does not need are sent as 0.
constexpr uint8_t IN_OPEN = 1, IN_STATUS = 2, IN_FETCH = 3, IN_CLOSE = 4;
// Four pieces of 400 bytes make 1600 bytes, or 800 16-bit samples, which is 50 ms at 16 kHz. The
// text of decodeCapture states that length, so it has to change with these two constants.
constexpr int CAPTURE_PIECES = 4;
constexpr size_t PIECE_BYTES = 400;
constexpr size_t AUDIO_OUT_HEADER = 3;  // out, act, chl
constexpr uint32_t PLAY_RATE = 44100;
constexpr double LOOPBACK_HZ = 1000.0;
constexpr double LOOPBACK_TOLERANCE_HZ = 50.0;
constexpr double HEARD_DBFS = -60.0;  // quieter than this, the microphone heard nothing
// What the agent's log says when a track or a capture fails.
constexpr const char* FRAME_COUNT_FAILED = "getMinFrameCount error";
constexpr const char* TRACK_NOT_MADE = "audPlayerOpen(): new fail";
constexpr const char* TRACK_REFUSED = "audPlayerOpen(): set error";
// joinPieces looks for this at the very start of a log line, while trackFailure finds its texts
// anywhere in one.
constexpr const char* RECORD_READ = "retunnum = ";

// The position of a word in kOuts, kChls and kMics is the byte sent to the agent, so reordering a
// list changes what a verb asks for. kOutNames and kMicNames are read with the same index and must
// keep the same order and length.
const std::vector<std::string> kOuts = {"speaker", "earpiece", "headphone"};
const std::vector<std::string> kOutNames = {"loudspeaker", "earpiece", "headphone"};
const std::vector<std::string> kChls = {"mono", "left", "right"};
const std::vector<std::string> kMics = {"builtin", "headset", "back"};
const std::vector<std::string> kMicNames = {"built-in microphone", "headset microphone", "back microphone"};

Request stopPlaying() { return {CMD_AUDIO_OUT, {0, OUT_STOP, 0}}; }
Request closeMic() { return {CMD_AUDIO_IN, {0, IN_CLOSE, 0}}; }

// A word that is not in the list gives 0, the same as the first entry, so callers rely on the
// arguments having been checked against the same list beforehand.
uint8_t indexOf(const std::vector<std::string>& list, const std::string& word) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == word) return static_cast<uint8_t>(i);
    return 0;
}

// "audio play tone|FILE.wav --out OUT --chl CHL": words are the sound, "--out", OUT, "--chl", CHL.
Request encodePlay(const Args& a) {
    // The option words count as positions too: "tone --out speaker --chl left" puts OUT at 2 and
    // CHL at 4, and gives the payload 0, 1, 1.
    uint8_t out = indexOf(kOuts, a.words.at(2)), chl = indexOf(kChls, a.words.at(4));
    const std::string& sound = a.words.at(0);
    if (sound == "tone") return {CMD_AUDIO_OUT, {out, OUT_TONE, chl}};
    // The payload starts as the three header bytes; the samples are appended at the end, once
    // every check on the file has passed.
    Request r{CMD_AUDIO_OUT, {out, OUT_SOUND, chl}};
    std::string bytes, why;
    if (!formats::readDataFile(sound, formats::kWavMaxBytes, &bytes, &why)) {
        r.error = "cannot read " + sound + ": " + why + " (give \"tone\" or a WAV file)";
        return r;
    }
    Pcm pcm;
    // Mono needs a one-channel file; left and right both need a two-channel one.
    int channels = chl == 0 ? 1 : 2;
    if (!parseWav(bytes, &pcm, &why)) {
        r.error = sound + ": " + why;
    } else if (pcm.rate != PLAY_RATE || pcm.channels != channels) {
        r.error = sound + ": is " + std::to_string(pcm.channels) + " channel(s) at " + std::to_string(pcm.rate) +
                  " Hz; --chl " + a.words.at(4) + " plays " + std::to_string(channels) + " channel(s) at " +
                  std::to_string(PLAY_RATE) + " Hz";
    } else if (pcm.samples.empty() || pcm.samples.size() * 2 > MAX_PAYLOAD - AUDIO_OUT_HEADER) {
        // The limit shown is rounded down to whole frames of 2 * channels bytes. If 2001 bytes
        // were left for sound, a stereo file would be told 2000 bytes (2001 / 4 * 4) and about 11
        // ms (2001000 / 176400).
        r.error = sound + ": " + std::to_string(pcm.samples.size() * 2) + " bytes of sound; one request carries 1 to " +
                  std::to_string((MAX_PAYLOAD - AUDIO_OUT_HEADER) / (2 * channels) * 2 * channels) +
                  " (a loop of about " + std::to_string((MAX_PAYLOAD - AUDIO_OUT_HEADER) * 1000 / (2 * channels * PLAY_RATE)) +
                  " ms)";
    } else {
        // Each sample goes out low byte first: 0x1234 is sent as 34 12, and -2 as fe ff.
        for (int16_t s : pcm.samples) {
            r.payload.push_back(static_cast<uint8_t>(s & 0xff));
            r.payload.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
        }
    }
    return r;
}

// Why the agent could not play: its log tells a frame count it was not given from a track the
// audio system refused; without the log, both stay possible.
std::string trackFailure(const Reply& reply) {
    // The earliest log line that holds one of the known texts decides the reason; later lines are
    // not looked at.
    for (const auto& line : reply.agentLines) {
        if (line.find(FRAME_COUNT_FAILED) != std::string::npos)
            return "the audio system gave no frame count for the output (getMinFrameCount failed)";
        if (line.find(TRACK_NOT_MADE) != std::string::npos) return "the agent could not make an audio track";
        if (line.find(TRACK_REFUSED) != std::string::npos)
            return "the audio system refused the track; is another process's permission service refusing?";
    }
    // Reached with an empty log, and also when the log has none of the three texts.
    return "the audio system refused the track, or gave no frame count for the output";
}

// The failure message is put together before zeroPasses picks a side, so trackFailure also runs
// for a reply of 0.
Decoded decodePlay(const Args& a, const Reply& reply) {
    std::string what = a.words.at(0) == "tone" ? "the 1 kHz tone" : a.words.at(0);
    std::string where = kOutNames[indexOf(kOuts, a.words.at(2))];
    return zeroPasses(reply, nullptr, "playing " + what + " on the " + where + " (" + a.words.at(4) + ")", "",
                      "could not play on the " + where + " (the agent answered " + std::to_string(reply.result) +
                          "): " + trackFailure(reply));
}

Request encodeMicOpen(const Args& a) { return {CMD_AUDIO_IN, {indexOf(kMics, a.words.at(0)), IN_OPEN, 0}}; }

std::vector<Request> capturePieces() {
    std::vector<Request> out;
    // The microphone byte stays 0 whichever one is open; the third byte picks the piece. Declaring
    // exactly 400 bytes lets the engine refuse a longer reply, and joinPieces catches a shorter
    // one.
    for (uint8_t i = 0; i < CAPTURE_PIECES; ++i) out.push_back({CMD_AUDIO_IN, {0, IN_FETCH, i}, {}, {PIECE_BYTES}});
    return out;
}

// The capture from the replies of the four pieces (the last replies of a series); false with
// d->error set when a piece is missing.
bool joinPieces(const std::vector<Reply>& replies, size_t firstPiece, bool knownOpen, Decoded* d,
                std::vector<int16_t>* samples) {
    std::vector<uint8_t> bytes;
    // firstPiece skips the replies that come before the capture: 0 for a plain fetch, 3 for a
    // loopback, where the tone, the open and the status answer first. Reply 5 of a loopback is
    // therefore reported as piece 2.
    for (size_t i = firstPiece; i < replies.size(); ++i) {
        const Reply& r = replies[i];
        // A fetch answers the number of bytes it read, so success is 400 here and not 0. The count
        // and the bytes received must both match, or the samples after a short piece would be
        // joined at the wrong place in time.
        if (r.result != static_cast<int32_t>(PIECE_BYTES) || r.data.size() != PIECE_BYTES) {
            d->ok = false;
            d->error = "piece " + std::to_string(i - firstPiece) + " of the capture failed (the agent answered " +
                       std::to_string(r.result) + ")";
            // The agent logs what a read gave only when the recording was open.
            bool read = knownOpen;
            // rfind with position 0 matches a prefix only. One such line is enough, and knownOpen
            // already settles the question for a caller that has seen a good status.
            for (const auto& line : r.agentLines) read = read || line.rfind(RECORD_READ, 0) == 0;
            d->error += read ? ": the microphone is open, but reading its sound failed"
                             : "; is the microphone open? (\"mic open\", then \"mic status\")";
            return false;
        }
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
    }
    // The pieces received were all good, but the series did not bring four of them. A loopback
    // with just its first three replies gives 3 - 3 = 0 and ends here.
    if (replies.size() - firstPiece != CAPTURE_PIECES) {
        d->ok = false;
        d->error = "the capture is incomplete";
        return false;
    }
    *samples = samplesFromBytes(bytes);
    return true;
}

// The values are rounded to whole numbers for the plan limits, halves away from zero: 999.6 Hz
// becomes 1000 and -23.5 dBFS becomes -24. The loopback's own verdict uses the unrounded measures.
nlohmann::json measuresJson(const SoundMeasures& m, size_t samples) {
    return {{"samples", samples},
            {"dominant_hz", static_cast<long>(std::lround(m.dominantHz))},
            {"level_dbfs", static_cast<long>(std::lround(m.levelDbfs))}};
}

Decoded decodeCapture(const Args& a, const std::vector<Reply>& replies, bool save) {
    Decoded d;
    std::vector<int16_t> samples;
    // knownOpen is false because these verbs do not open the microphone themselves; an earlier
    // "mic open" has to have done it.
    if (!joinPieces(replies, 0, false, &d, &samples)) return d;
    SoundMeasures m = measureSound(samples, MIC_CAPTURE_RATE);
    // Any complete capture is a success, even a silent one; judging its level or frequency is left
    // to the plan's limits.
    d.ok = true;
    d.value = measuresJson(m, samples.size());
    d.text = std::to_string(samples.size()) + " samples (50 ms at 16 kHz): " + measuresText(m);
    if (save) {
        Pcm pcm;
        pcm.rate = MIC_CAPTURE_RATE;
        pcm.samples = samples;
        // Word 0 is "-o" and word 1 the file name. Only "mic capture" passes save, since "mic
        // fetch" has no words to read here.
        d.files.push_back({a.words.at(1), wavBytes(pcm), true});
    }
    return d;
}

// "audio loopback --out OUT --mic MIC": tone on OUT, open MIC, its status, the four pieces.
std::vector<Request> encodeLoopback(const Args& a) {
    // The tone starts first so that it is already sounding when the pieces are captured. The
    // status is asked because an accepted open does not prove that the microphone opened.
    // decodeLoopback reads the replies by position (tone 0, open 1, status 2, pieces 3 to 6), so
    // the two must change together.
    std::vector<Request> out = {{CMD_AUDIO_OUT, {indexOf(kOuts, a.words.at(1)), OUT_TONE, 0}},
                                {CMD_AUDIO_IN, {indexOf(kMics, a.words.at(3)), IN_OPEN, 0}},
                                {CMD_AUDIO_IN, {0, IN_STATUS, 0}}};
    for (auto& r : capturePieces()) out.push_back(r);
    return out;
}

// What a loopback started ends with it, also after a failure: a tone left playing would sound in
// whatever captures next (the FM group's headset mic hears the headphone).
std::vector<Request> endLoopback(const Args&) { return {stopPlaying(), closeMic()}; }

Decoded decodeLoopback(const Args& a, const std::vector<Reply>& replies) {
    Decoded d;
    std::string out = kOutNames[indexOf(kOuts, a.words.at(1))];
    std::string mic = kMicNames[indexOf(kMics, a.words.at(3))];
    // The replies are judged in the order they were sent, so the error names the earliest step
    // that failed and not its consequences.
    if (replies.empty() || replies[0].result != 0) {
        d.error = "the tone did not play on the " + out + " (the agent answered " +
                  std::to_string(replies.empty() ? -1 : replies[0].result) + "): " +
                  (replies.empty() ? std::string("no answer") : trackFailure(replies[0]));
        return d;
    }
    // The open's own reply is not tested: if it was negative the series ended with two replies,
    // which is reported here as status -1, and otherwise the status decides.
    if (replies.size() < 3 || replies[2].result != 0) {
        d.error = "the " + mic + " did not open (status " + std::to_string(replies.size() < 3 ? -1 : replies[2].result) +
                  "): it is missing, or the audio system refused the recording";
        return d;
    }
    std::vector<int16_t> samples;
    if (!joinPieces(replies, 3, true, &d, &samples)) return d;
    Spectrum spectrum;
    SoundMeasures m = measureSound(samples, MIC_CAPTURE_RATE, &spectrum);
    // The measures and the WAV are stored before the verdict, so a loopback that fails its tests
    // still delivers them for diagnosis.
    d.value = measuresJson(m, samples.size());
    d.text = out + " -> " + mic + ": " + measuresText(m);
    Pcm pcm;
    pcm.rate = MIC_CAPTURE_RATE;
    pcm.samples = samples;
    d.files.push_back({"capture.wav", wavBytes(pcm), false});
    char band[64], heard[64];
    std::snprintf(band, sizeof band, "%.0f +- %.0f Hz", LOOPBACK_HZ, LOOPBACK_TOLERANCE_HZ);
    std::snprintf(heard, sizeof heard, "heard: level above %.0f dBFS", HEARD_DBFS);
    // The level is tested first, because the dominant frequency of near silence says nothing about
    // the tone.
    if (m.levelDbfs < HEARD_DBFS) {
        char level[32];
        std::snprintf(level, sizeof level, "%.1f dBFS", m.levelDbfs);
        d.error = "the " + mic + " heard nothing of the " + out + ": level " + level +
                  " (a dead microphone, or no sound path)";
    } else if (m.dominantHz == 0 || std::fabs(m.dominantHz - LOOPBACK_HZ) > LOOPBACK_TOLERANCE_HZ) {
        d.error = "the " + mic + " heard " + measuresText(m) + ", not the tone at " + band;
    } else {
        // Loud enough and within 950 to 1050 Hz, both ends included. A tone at 1050.3 Hz fails
        // although dominant_hz shows 1050.
        d.ok = true;
    }
    // The picture shows what judged the capture: this verb's own tests, then the plan's limits.
    std::vector<std::string> own = {std::string("tone: dominant_hz ") + band, heard};
    std::string title = out + " -> " + mic + ": " + measuresText(m);
    // The captures are copies because the function is kept in the artifact and called again after
    // this one has returned; references to these locals would dangle.
    auto draw = [spectrum, title, own](const std::vector<std::string>& limits, const std::string& verdict, bool passed) {
        SpectrumLegend legend{own, verdict, passed};
        // The plan's limits are added to this call's legend and not to the captured list, so
        // drawing again does not pile them up.
        legend.limits.insert(legend.limits.end(), limits.begin(), limits.end());
        return spectrumPng(spectrum, title, LOOPBACK_HZ, LOOPBACK_TOLERANCE_HZ, legend);
    };
    // The first picture carries only the verb's own tests and verdict; a plan run can replace it
    // through draw. When no image comes back, the spectrum is left out and the result is otherwise
    // unchanged.
    std::string png = draw({}, d.ok ? "passed" : "FAILED: " + d.error, d.ok);
    if (!png.empty()) d.files.push_back({"spectrum.png", png, false, draw});
    return d;
}

// This copies kOuts, so it must stay below it: objects at namespace scope are initialised from top
// to bottom within a file.
const ArgSpec kOutArg{"OUT", kOuts};
const ArgSpec kMicArg{"MIC", kMics};
// These names must match the keys measuresJson writes, since plan limits are checked against this
// list and then tested on those values.
const std::vector<Field> kMeasures = {{"samples", FieldType::Integer, ""},
                                      {"dominant_hz", FieldType::Integer, "Hz"},
                                      {"level_dbfs", FieldType::Integer, "dBFS"}};

}  // namespace

void addAudioCommands(std::vector<CommandSpec>& out) {
    // With text set, any word is accepted, so encodePlay is where "tone" is told from a file name.
    ArgSpec sound{"tone|FILE.wav", {}};
    sound.text = true;
    // Each option is an argument with a single choice, which fixes its place and keeps the word
    // positions that encodePlay and decodePlay index.
    out.push_back({"audio play",
                   {sound, {"--out", {"--out"}}, kOutArg, {"--chl", {"--chl"}}, {"CHL", kChls}},
                   "loop the 1 kHz tone, or a 44.1 kHz 16-bit WAV file that fits one request, on an output (cmd 11)",
                   encodePlay, decodePlay, {}, std::nullopt});
    // Built from stopPlaying so that this verb and the end of a loopback send the same bytes.
    out.push_back({"audio stop", {}, "stop what plays (cmd 11, act 3)", fixedRequest(stopPlaying().cmd, stopPlaying().payload),
                   [](const Args&, const Reply& r) {
                       return zeroPasses(r, nullptr, "stopped", "", "stop failed (result " + std::to_string(r.result) + ")");
                   },
                   {}, std::nullopt});
    // encode and decode are null because the series stands in for them; endLoopback is its finish,
    // so the tone and the microphone are stopped after a failed run too.
    out.push_back({"audio loopback",
                   {{"--out", {"--out"}}, kOutArg, {"--mic", {"--mic"}}, kMicArg},
                   "play the tone on OUT and capture it on MIC, then stop both; passes for the tone at 1 kHz +- 50 Hz (cmds 11, 10): "
                   "samples, dominant_hz (Hz), level_dbfs (dBFS); saves capture.wav and spectrum.png",
                   nullptr, nullptr, kMeasures, std::nullopt, Series{encodeLoopback, decodeLoopback, endLoopback}});
    out.push_back({"mic open", {kMicArg}, "start a capture from a microphone; \"mic status\" tells whether it opened (cmd 10)",
                   encodeMicOpen,
                   [](const Args& a, const Reply& r) {
                       return zeroPasses(r, nullptr, "open requested; ask \"mic status\"", "", "mic open refused");
                   },
                   {}, std::nullopt});
    out.push_back({"mic status", {}, "whether the last mic open succeeded: open (true/false) (cmd 10, act 2)",
                   fixedRequest(CMD_AUDIO_IN, {0, IN_STATUS, 0}),
                   [](const Args&, const Reply& r) {
                       // The field is set on both sides, so a plan can test open as false as well
                       // as true.
                       return zeroPasses(r, {{"open", r.result == 0}}, "the microphone is open and capturing", "",
                                         "the microphone is not open: the last open failed, or it was closed");
                   },
                   {{"open", FieldType::Boolean, ""}}, std::nullopt});
    // The series has no finish, so the microphone is left open and can be fetched from again until
    // "mic close".
    out.push_back({"mic fetch", {}, "capture 50 ms and fetch it in its four pieces (cmd 10, act 3): samples, dominant_hz, level_dbfs",
                   nullptr, nullptr, kMeasures, std::nullopt,
                   Series{[](const Args&) { return capturePieces(); },
                          [](const Args& a, const std::vector<Reply>& r) { return decodeCapture(a, r, false); }}});
    ArgSpec file{"FILE.wav", {}};
    file.text = true;
    out.push_back({"mic capture", {{"-o", {"-o"}}, file},
                   "capture 50 ms and save it as a 16 kHz WAV file (cmd 10, act 3): samples, dominant_hz, level_dbfs",
                   nullptr, nullptr, kMeasures, std::nullopt,
                   Series{[](const Args&) { return capturePieces(); },
                          [](const Args& a, const std::vector<Reply>& r) { return decodeCapture(a, r, true); }}});
    out.push_back({"mic close", {}, "stop the capture (cmd 10, act 4)", fixedRequest(closeMic().cmd, closeMic().payload),
                   [](const Args&, const Reply& r) {
                       return zeroPasses(r, nullptr, "closed", "", "close failed (result " + std::to_string(r.result) + ")");
                   },
                   {}, std::nullopt});
}

}  // namespace station
