// soundry-sim meeting and soundry-sim relay (see sim/relay.h).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "audio/engine_wav.h"
#include "sim/echo_filter.h"
#include "sim/relay.h"

namespace sim {

// The defaults and limits quoted here repeat those coded in run_meeting and parse_format; a change
// to one needs a change to the other.
const char* const kMeetingHelp =
    "usage: soundry-sim meeting [--format RATE/BITS/CH] [--play FAR.wav] [--record OUT.wav]\n"
    "                           [--seconds S] [--wait S] [--drift PPM]\n"
    "\n"
    "Runs the relay driver's wave device (\"MaRelay\": WaveMicIn, WaveSpeaker), the echo-cancel\n"
    "filter's control device (\\\\.\\KESTORECFILTER) and a meeting app that streams on the\n"
    "relay's virtual endpoints in one format: RATE 44100 or 48000, BITS 16, 24 (packed) or 32f\n"
    "(float), CH 1 to 4 (default 48000/16/2). The app plays FAR.wav (converted to its format;\n"
    "silence without --play) into the virtual speaker and records the virtual microphone into\n"
    "OUT.wav (dropped without --record), at the virtual endpoints' volume and mute.\n"
    "\n"
    "Playing and recording begin together once a client serves both sides (its first\n"
    "transfers); --seconds (default 10, at most 3600) counts from then. Without such a client\n"
    "within --wait seconds (default 30): \"no client served the relay\", exit code 1. --drift: the app's\n"
    "clock runs PPM parts per million fast (or slow); the client's rate feedback takes it out.\n"
    "\n"
    "Prints the wall-clock time of the recording's first frame, a line a second (frames,\n"
    "feedback, starved periods of each side) and a summary. A starved period (no transfer\n"
    "pending when it came due) is recorded as silence; with --record the summary tells where\n"
    "(\"starved in the recording (first frame+frames): F+N ...\" or \"... none\"). A bad WAV\n"
    "file or option: exit code 2.\n";

const char* const kRelayHelp =
    "usage: soundry-sim relay install|uninstall\n"
    "\n"
    "install    adds the relay driver's virtual endpoints \"スピーカー (Marlow Audio Relay)\" and\n"
    "           \"マイク (Marlow Audio Relay)\" (volume, mute, audio clients with a 480-frame\n"
    "           engine period); uninstall removes them. The relay's wave device runs while\n"
    "           soundry-sim meeting runs.\n";

namespace {

using win32::audio::engine::SampleFormat;

// Takes text only when from_chars consumes all of it, so "10s" is refused. from_chars also reads
// "inf" and "nan", and NaN would slip through both range comparisons, hence the isfinite test.
std::optional<double> number(const std::string& text, double lo, double hi) {
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v) || v < lo || v > hi) return std::nullopt;
    return v;
}

// Splits RATE/BITS/CH at the first two slashes: "48000/24/2" has them at 5 and 8, giving "48000",
// "24" and "2". A third slash ends up in the channel text, where number() refuses it.
std::optional<SampleFormat> parse_format(const std::string& text) {
    const auto a = text.find('/'), b = a == std::string::npos ? a : text.find('/', a + 1);
    // b takes over npos when there is no first slash, so this one test covers both missing
    // slashes.
    if (b == std::string::npos) return std::nullopt;
    const std::string rate = text.substr(0, a), bits = text.substr(a + 1, b - a - 1), ch = text.substr(b + 1);
    SampleFormat f;
    if (rate == "44100") f.rate = 44100;
    else if (rate == "48000") f.rate = 48000;
    else return std::nullopt;
    if (bits == "16" || bits == "24") {
        f.type = SampleFormat::Type::pcm;
        f.bits = bits == "16" ? 16 : 24;
    } else if (bits == "32f") {
        f.type = SampleFormat::Type::ieee_float;
        f.bits = 32;
    } else {
        return std::nullopt;
    }
    const auto channels = number(ch, 1, 4);
    // number() lets fractions through, so "2.5" has to be turned down here; "2.0" passes as 2.
    if (!channels || *channels != std::floor(*channels)) return std::nullopt;
    f.channels = static_cast<unsigned>(*channels);
    return f;
}

std::string format_text(const SampleFormat& f) {
    return std::to_string(f.rate) + " Hz, " + (f.type == SampleFormat::Type::ieee_float ? "32-bit float" : std::to_string(f.bits) + " bits") +
           ", " + std::to_string(f.channels) + (f.channels == 1 ? " channel" : " channels");
}

// The far end in the app's format: the file's own bytes when it has that format.
std::vector<std::uint8_t> far_in(const win32::audio::engine::WavFile& file, const SampleFormat& format) {
    if (file.format == format) return file.data;
    // The frames come back already in the app's rate and channel count, one float per channel, so
    // dividing by the channels gives the frame count that encode needs to fill the buffer exactly.
    const std::vector<float> frames = win32::audio::engine::frames_at(file, format.rate, format.channels);
    const std::size_t count = frames.size() / format.channels;
    std::vector<std::uint8_t> bytes(count * format.block_align());
    win32::audio::engine::encode(frames.data(), count, format, bytes.data());
    return bytes;
}

// Rounds the remaining time up to whole milliseconds, so that 2.3 ms asks for a 3 ms sleep instead
// of one that ends early. A time already past returns at once.
void sleep_until(win32::clock::Nanos when) {
    const auto now = win32::clock::monotonic();
    if (when <= now) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    Sleep(static_cast<DWORD>(ms));
}

}  // namespace

// Works in a fixed order: options, far-end file, both devices, the app, the wait for a client, the
// ticks, then the stop and the report. Bad options or a bad WAV file return kUsageError; failing
// to publish, finding no client or failing to write the recording returns 1.
int run_meeting(const Arguments& args, std::ostream& out, std::ostream& err) {
    auto usage = [&] {
        err << kMeetingHelp;
        return kUsageError;
    };
    // What the app streams when --format is not given, matching the default in the help text.
    SampleFormat format{SampleFormat::Type::pcm, 16, 2, 48000};
    std::string play, record;
    double seconds = 10, wait = 30;
    int drift = 0;
    // Options are read as name and value pairs, so a last name without its value is a usage error.
    // An empty file name for --play or --record matches no branch and ends in the same error.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "--format") {
            const auto f = parse_format(value);
            if (!f) return usage();
            format = *f;
        } else if (option == "--play" && !value.empty()) {
            play = value;
        } else if (option == "--record" && !value.empty()) {
            record = value;
        } else if (option == "--seconds") {
            // The upper limit also bounds the recording's room, which is computed from seconds
            // below.
            const auto v = number(value, 0.01, 3600);
            if (!v) return usage();
            seconds = *v;
        } else if (option == "--wait") {
            const auto v = number(value, 0, 86400);
            if (!v) return usage();
            wait = *v;
        } else if (option == "--drift") {
            const auto v = number(value, -100000, 100000);
            if (!v || *v != std::floor(*v)) return usage();
            drift = static_cast<int>(*v);
        } else {
            return usage();
        }
    }
    std::vector<std::uint8_t> far;
    if (!play.empty()) {
        win32::audio::engine::WavFile file;
        if (FAILED(win32::audio::engine::read_wav(play, &file))) {
            err << "soundry-sim meeting: " << play << " is not a WAV file the app can play\n";
            return kUsageError;
        }
        // The far end is read and converted before a device is published, so a bad file needs
        // nothing withdrawn.
        far = far_in(file, format);
    }

    auto relay = std::make_shared<RelayDriver>();
    if (!relay->publish()) {
        err << "soundry-sim meeting: cannot publish the relay device (error " << GetLastError() << ")\n";
        return 1;
    }
    auto filter = publish_echo_filter_control();
    if (!filter) {
        // The relay device is already published at this point and has to be taken back before
        // leaving.
        relay->withdraw();
        err << "soundry-sim meeting: cannot publish the echo-cancel filter's device (error " << GetLastError() << ")\n";
        return 1;
    }
    // The recording's room: the meeting and a second of slack.
    const auto record_frames = static_cast<std::size_t>((seconds + 1) * format.rate);
    // With the defaults record_frames is (10 + 1) * 48000 = 528000. far is moved into the call and
    // must not be used afterwards.
    relay->start_app(format, std::move(far), !record.empty(), drift, record_frames);
    out << "meeting: the app streams " << format_text(format) << " on the relay; waiting for a client" << std::endl;
    const auto to_nanos = [](double s) { return std::chrono::duration_cast<win32::clock::Nanos>(std::chrono::duration<double>(s)); };
    // The limit is passed as a point on the monotonic clock, not as a duration; --wait 0 makes it
    // the present moment.
    if (!relay->wait_began(win32::clock::monotonic() + to_nanos(wait))) {
        relay->stop_app();
        relay->withdraw();
        err << "no client served the relay\n";
        return 1;
    }
    const auto begin = win32::clock::monotonic();
    const auto end = begin + to_nanos(seconds);
    {
        // The wall-clock time of the recording's first frame: what happens at a wall-clock time
        // (a click, say) can then be placed in the recording to the frame.
        const auto wall = win32::clock::system_time() - (win32::clock::monotonic() - relay->recording_began());
        // The monotonic clock gives the age of the recording, which is taken off the present
        // wall-clock time: 0.25 s after the start, at 1000.75 s, the line shows 1000.500000.
        char text[96];
        std::snprintf(text, sizeof text, "meeting: the recording began at %.6f s (wall clock, since the epoch)\n",
                      std::chrono::duration<double>(wall).count());
        out << text << std::flush;
    }
    // Formats both the lines of the running meeting and the final summary. The casts make the
    // counters match %llu whatever their own width is.
    auto line = [&](const char* head, const RelayDriver::Stats& s) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s mic %llu frames, speaker %llu frames, feedback mic %d speaker %d, starved mic %llu speaker %llu\n",
                      head, static_cast<unsigned long long>(s.frames[RelayDriver::kMic]),
                      static_cast<unsigned long long>(s.frames[RelayDriver::kSpeaker]), s.feedback[RelayDriver::kMic],
                      s.feedback[RelayDriver::kSpeaker], static_cast<unsigned long long>(s.starved[RelayDriver::kMic]),
                      static_cast<unsigned long long>(s.starved[RelayDriver::kSpeaker]));
        out << text << std::flush;
    };
    for (int second = 1;; ++second) {
        // Each tick is computed from begin and not from the previous wake-up, so late wake-ups do
        // not add up. The cap at end shortens the last step: --seconds 2.5 prints at 1.00, 2.00
        // and 2.50.
        const auto tick = std::min(end, begin + std::chrono::seconds(second));
        sleep_until(tick);
        char head[32];
        std::snprintf(head, sizeof head, "%.2f s:", std::chrono::duration<double>(tick - begin).count());
        line(head, relay->stats());
        // The last tick equals end because of the cap, so the loop leaves only after its line has
        // been printed.
        if (tick >= end) break;
    }
    // The app is stopped before the totals, the recording and the starved stretches are fetched,
    // and all three are held in locals before the device is withdrawn.
    relay->stop_app();
    const RelayDriver::Stats total = relay->stats();
    const std::vector<std::uint8_t> recording = relay->recording();
    const auto starved = relay->starved_stretches();
    // Taken down in the reverse of the order of publishing: the filter's device first, then the
    // relay.
    filter.reset();
    relay->withdraw();
    line("meeting done:", total);
    if (!record.empty()) {
        // A stretch of 480 frames from frame 48000 is printed as 48000+480. The list comes before
        // the file is written, so it appears even if the writing fails.
        out << "starved in the recording (first frame+frames):";
        if (starved.empty()) out << " none";
        for (const auto& s : starved) out << ' ' << s.first << '+' << s.frames;
        out << "\n";
        if (FAILED(win32::audio::engine::write_wav(record, format, recording))) {
            err << "soundry-sim meeting: cannot write " << record << "\n";
            return 1;
        }
        // The recording is counted in bytes; 16-bit stereo has 4 bytes a frame, so 1920000 bytes
        // are reported as 480000 frames.
        out << "recorded " << recording.size() / format.block_align() << " frames into " << record << "\n";
    }
    return 0;
}

int run_relay(const Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1 || (args[0] != "install" && args[0] != "uninstall")) {
        err << kRelayHelp;
        return kUsageError;
    }
    // The check above leaves only two words, so anything but "install" means uninstall here.
    const HRESULT hr = args[0] == "install" ? install_relay_endpoints() : uninstall_relay_endpoints();
    if (FAILED(hr)) {
        char code[16];
        // The cast to unsigned fits the %08x format, so a failure code prints as eight digits such
        // as 0x80070005.
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
        err << "soundry-sim relay: " << args[0] << " failed (" << code << ")\n";
        return 1;
    }
    out << "relay endpoints " << (args[0] == "install" ? "installed" : "removed") << "\n";
    return 0;
}

}  // namespace sim
