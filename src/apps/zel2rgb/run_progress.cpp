/*
 * Words how far a run has come and redraws it in place on standard error. draw measures the time
 * since the line was constructed, has progress_text derive the rate and the time left, and notes
 * that text is on screen. erase acts only after such a draw, so calling it twice or before the
 * first one is harmless.
 */
#include "apps/zel2rgb/run_progress.hpp"

#include <cinttypes>
#include <cstdio>
#include <new>

namespace zel {

namespace {

// m:ss, or h:mm:ss from an hour on.
std::string duration_text(double seconds) {
    // Rounded before it is split into fields, so 59.6 s gives 1:00 and not 0:60.
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", whole / 3600,
                      static_cast<unsigned>(whole / 60 % 60), static_cast<unsigned>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(whole / 60),
                      static_cast<unsigned>(whole % 60));
    }
    return text;
}

}  // namespace

std::string progress_text(std::uint64_t done, std::optional<std::uint64_t> total, double seconds) {
    std::string text = std::to_string(done);
    if (total) {
        text += '/';
        text += std::to_string(*total);
    }
    text += " frames";
    // Past this test the rate is above zero, and the time left can be divided by it.
    if (done == 0 || seconds <= 0) return text;
    const double rate = static_cast<double>(done) / seconds;
    char figure[32];
    std::snprintf(figure, sizeof figure, ", %.1f frames/s", rate);
    text += figure;
    // With 100 of 300 frames done in 20 s the rate is 5.0, and the 200 remaining give 0:40. A
    // count above the total would wrap the unsigned difference, so it shows no time left.
    if (total && *total >= done) {
        text += ", ";
        text += duration_text(static_cast<double>(*total - done) / rate);
        text += " left";
    }
    return text;
}

void progress_line::draw(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!shown_) return;
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    std::string text;
    try {
        text = progress_text(done, total, seconds);
    } catch (const std::bad_alloc&) {
        return;  // drawn again once there is memory for it
    }
    // Back to the start of the line, the text, and the rest of a longer earlier text cleared.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void progress_line::erase() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace zel
