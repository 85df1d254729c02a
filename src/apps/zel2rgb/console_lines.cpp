/*
 * The writer thread's loop: it sleeps until there are lines, a redraw or the end, takes everything
 * under the mutex, and prints with the mutex released, so that posting threads do not wait for the
 * console.
 */
#include "apps/zel2rgb/console_lines.hpp"

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "apps/program_start.hpp"

namespace zel {

void console_lines::write() {
    std::vector<line> taken;
    for (;;) {
        std::uint64_t dropped = 0, done = 0, total = 0;
        bool redraw = false, ending = false;
        {
            std::unique_lock lock(mutex_);
            posted_.wait(lock, [this] { return !lines_.empty() || redraw_ || ending_; });
            taken.assign(std::make_move_iterator(lines_.begin()),
                         std::make_move_iterator(lines_.end()));
            lines_.clear();
            std::swap(dropped, dropped_);
            redraw = std::exchange(redraw_, false);
            done = done_;
            total = total_;
            ending = ending_;
        }
        // The progress line is wiped before other text is printed and drawn again below it.
        if (!taken.empty() || dropped != 0) progress_.erase();
        if (dropped != 0)
            std::printf("%" PRIu64 " %s not shown: the console took no more\n", dropped,
                        dropped == 1 ? "line" : "lines");
        for (const line& each : taken) {
            if (each.error) {
                print_error(each.text);
            } else {
                std::fputs(each.text.c_str(), stdout);
            }
        }
        std::fflush(stdout);
        if (ending) {
            progress_.erase();
            // Lines may have been posted while the last ones were printed. If so, another round
            // takes them, without waiting because ending_ stays set; otherwise over_ releases
            // finish().
            const std::lock_guard lock(mutex_);
            if (lines_.empty() && dropped_ == 0) {
                over_ = true;
                written_.notify_all();
                return;
            }
            continue;
        }
        if (redraw || !taken.empty()) progress_.draw(done, total);
        // Ten redraws a second at most.
        if (redraw) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace zel
