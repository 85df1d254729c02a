#include "apps/zel2rgb/batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "apps/cli.hpp"
#include "apps/paths.hpp"
#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/batch_progress.hpp"
#include "apps/zel2rgb/frame_file.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "io/console.hpp"
#include "io/cpu_budget.hpp"
#include "io/dark_file.hpp"
#include "io/gain_file.hpp"
#include "io/input_lines.hpp"
#include "io/output_file.hpp"
#include "io/platform.hpp"

namespace zel {

namespace {

static_assert(max_jobs <= max_open_outputs, "a temporary for every frame in flight");

// The first SIGINT, SIGTERM or SIGHUP, set from its handler: no new frame is started, the frames
// in flight end and are printed, then the summary.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void request_stop(int signal) {
    stop_signal.store(signal);
}

// Unity gains as the bytes of a gain file: read in place by every frame, where no file would
// have each frame make its own.
gain_file unity_gain_file() {
    const std::vector<std::uint8_t> bytes = encode_flat_field(unity_flat_field());
    gain_file gains;
    gains.status = gain_file::state::read;
    gains.memory = {new std::uint8_t[bytes.size()], [](std::uint8_t* memory) { delete[] memory; }};
    std::copy(bytes.begin(), bytes.end(), gains.memory.get());
    gains.size = bytes.size();
    return gains;
}

struct frame_job {
    std::uint64_t index;
    std::string name;
};

struct frame_line {
    std::string text;  // ended by a line end
    bool converted;
};

// Names admitted but not yet printed, at most: it bounds the names and lines held, whatever the
// length of the list, and lets a slow frame hold up the printing without holding up the workers.
std::size_t window_for(std::uint32_t jobs) {
    return std::size_t{jobs} * 8 + 16;
}

// What the feeder, the workers and the printer share, under one lock.
struct batch_state {
    explicit batch_state(std::size_t window) : lines(window) {}

    std::mutex mutex;
    std::condition_variable room;      // the feeder waits for room in the window
    std::condition_variable work;      // the workers wait for a name
    std::condition_variable finished;  // the printer waits for the next line
    std::deque<frame_job> waiting;
    std::vector<std::optional<frame_line>> lines;  // by index, modulo the window
    std::uint64_t admitted = 0, started = 0, done = 0, printed = 0;
    bool input_ended = false;
    bool stopping = false;  // after an interrupt: no frame is started any more
};

// Admits one name, waiting for room; false once the batch stops.
bool admit(batch_state& state, std::string name) {
    std::unique_lock lock(state.mutex);
    state.room.wait(lock, [&] {
        return state.stopping || state.admitted - state.printed < state.lines.size();
    });
    if (state.stopping) return false;
    state.waiting.push_back({state.admitted++, std::move(name)});
    state.work.notify_one();
    return true;
}

// The names in order: the arguments, and the lines of standard input in place of "-".
void feed(batch_state& state, const std::vector<std::string>& frames) {
    for (const std::string& frame : frames) {
        if (frame != standard_input_name) {
            if (!admit(state, frame)) return;
            continue;
        }
        input_lines lines;
        while (const std::optional<std::string> line = lines.next()) {
            const std::string_view name = name_of_line(*line);
            if (!name.empty() && !admit(state, std::string(name))) return;
        }
    }
    const std::lock_guard lock(state.mutex);
    state.input_ended = true;
    state.work.notify_all();
    state.finished.notify_one();
}

struct frame_context {
    const gain_file* gains;
    std::string flat_field_path;
    conversion_options options = {};  // the batch's dark and depth
};

frame_line convert_listed_frame(const std::string& name, std::span<std::uint8_t> frame_buffer,
                                const frame_context& context) {
    try {
        const frame_outcome outcome = convert_frame_file(
            name, frame_buffer, context.flat_field_path,
            // Frames are a batch's unit of work: each one whole on the worker that took it.
            [&context]() -> const gain_file& { return *context.gains; }, 1, context.options);
        frame_line line{outcome.message, outcome.status == status_success};
        if (line.text.empty() || line.text.back() != '\n') line.text += '\n';
        return line;
    } catch (const std::bad_alloc&) {
        return {message::out_of_memory, false};
    }
}

// One worker: a frame at a time, each wholly on this thread, with one frame buffer throughout.
void work(batch_state& state, const frame_context& context) {
    std::vector<std::uint8_t> frame_buffer(raw_frame_bytes);
    for (;;) {
        frame_job job;
        {
            std::unique_lock lock(state.mutex);
            state.work.wait(lock, [&] {
                return state.stopping || !state.waiting.empty() || state.input_ended;
            });
            if (state.stopping || state.waiting.empty()) return;
            job = std::move(state.waiting.front());
            state.waiting.pop_front();
            ++state.started;
        }
        frame_line line = convert_listed_frame(job.name, frame_buffer, context);
        const std::lock_guard lock(state.mutex);
        state.lines[job.index % state.lines.size()] = std::move(line);
        ++state.done;
        state.finished.notify_one();
    }
}

struct batch_counts {
    std::uint64_t converted = 0, failed = 0, skipped = 0;
};

// The total when it is known: all names given as arguments, or the input has ended.
std::optional<std::uint64_t> known_total(const batch_state& state, bool reads_input) {
    if (!reads_input || state.input_ended) return state.admitted;
    return std::nullopt;
}

struct printer_settings {
    bool quiet;
    bool reads_input;
    std::optional<std::uint64_t> names_given;  // when no name comes from standard input
};

// The main thread's part: the lines in input order as they become ready, the progress line,
// until every admitted frame is printed or, after an interrupt, every started one.
batch_counts print_lines(batch_state& state, const printer_settings& settings,
                         progress_line& progress) {
    constexpr auto redraw_interval = std::chrono::milliseconds(100);
    batch_counts counts;
    for (bool over = false; !over;) {
        std::vector<frame_line> ready;
        std::uint64_t done = 0;
        std::optional<std::uint64_t> total;
        {
            std::unique_lock lock(state.mutex);
            const auto next_ready = [&] {
                return state.lines[state.printed % state.lines.size()].has_value();
            };
            const auto finished_all = [&] {
                return state.stopping ? state.printed == state.started
                                      : state.input_ended && state.printed == state.admitted;
            };
            // With a progress line the lines are printed with it, ten times a second at most.
            state.finished.wait_for(lock, redraw_interval, [&] {
                return finished_all() || (!progress.shown() && next_ready());
            });
            if (stop_signal.load() != 0 && !state.stopping) {
                state.stopping = true;
                state.work.notify_all();
                state.room.notify_all();
            }
            while (next_ready()) {
                std::optional<frame_line>& line = state.lines[state.printed % state.lines.size()];
                ready.push_back(std::move(*line));
                line.reset();
                ++state.printed;
            }
            if (!ready.empty()) state.room.notify_one();
            over = finished_all();
            done = state.done;
            total = settings.names_given ? settings.names_given
                                         : known_total(state, settings.reads_input);
            if (over && state.stopping)
                counts.skipped = total.value_or(state.admitted) - state.started;
        }
        progress.erase();
        for (const frame_line& line : ready) {
            ++(line.converted ? counts.converted : counts.failed);
            if (!(settings.quiet && line.converted)) std::fputs(line.text.c_str(), stdout);
        }
        std::fflush(stdout);
        if (!over) progress.draw(done, total);
    }
    return counts;
}

void print_summary(const batch_counts& counts) {
    std::printf("%" PRIu64 " frames: %" PRIu64 " converted, %" PRIu64 " failed",
                counts.converted + counts.failed + counts.skipped, counts.converted, counts.failed);
    if (counts.skipped != 0) std::printf(", %" PRIu64 " skipped after interrupt", counts.skipped);
    std::putchar('\n');
}

// The master dark, read before anything else is looked at: a refused one ends the batch with
// its message, the caller's status then.
std::optional<int> read_dark(const std::string& path, dark_file& dark) {
    dark = read_dark_file(path);
    switch (dark.status) {
        case dark_file::state::read:
            return std::nullopt;
        case dark_file::state::wrong_size:
            std::printf(message::wrong_size_dark, path.c_str(),
                        static_cast<unsigned long long>(dark.size), raw_frame_bytes);
            return status_bad_input;
        case dark_file::state::unreadable:
            break;
    }
    std::printf(message::unreadable, path.c_str(), dark.reason.c_str());
    return status_bad_input;
}

int run_frames(const batch_options& options, const frame_context& context) {
    const bool reads_input =
        std::ranges::find(options.frames, standard_input_name) != options.frames.end();
    const std::optional<std::uint64_t> names_given =
        reads_input ? std::nullopt : std::optional<std::uint64_t>{options.frames.size()};
    std::uint32_t jobs = options.jobs.value_or(usable_cpu_count());
    if (names_given) jobs = static_cast<std::uint32_t>(std::min<std::uint64_t>(jobs, *names_given));
    jobs = std::max(jobs, 1U);

    // The feeder may be left waiting on standard input after an interrupt: it is let go rather
    // than joined, and keeps the state alive for itself. Started first, so that nothing waits
    // for it when no worker can be started.
    stop_requests_to(request_stop);
    const auto state = std::make_shared<batch_state>(window_for(jobs));
    std::thread([state, frames = options.frames] { feed(*state, frames); }).detach();
    std::vector<std::jthread> workers;
    workers.reserve(jobs);
    for (std::uint32_t i = 0; i < jobs; ++i) {
        try {
            workers.emplace_back([&state, &context] { work(*state, context); });
        } catch (const std::system_error&) {
            if (workers.empty()) throw;
            break;  // the workers already running take every frame
        }
    }

    progress_line progress(standard_error_is_terminal());
    const batch_counts counts =
        print_lines(*state, {options.quiet, reads_input, names_given}, progress);
    for (std::jthread& worker : workers) worker.join();
    print_summary(counts);
    if (const int signal = stop_signal.load(); signal != 0) {
        std::fflush(stdout);
        end_by_signal(signal);
        return 128 + signal;
    }
    return counts.failed == 0 ? status_success : status_failure;
}

}  // namespace

int run_batch(int argc, char** argv, const char* help) {
    const batch_command command =
        parse_batch_command({argv + 2, static_cast<std::size_t>(argc - 2)});
    if (!command.options) {
        std::fputs(command.error.c_str(), stdout);
        return status_bad_input;
    }
    const batch_options& options = *command.options;
    if (options.help) {
        std::puts(help);
        return status_success;
    }
    try {
        dark_file dark;
        if (options.dark) {
            if (const std::optional<int> status = read_dark(*options.dark, dark)) return *status;
        }
        // The gains of the whole batch, read once as a single run looks for them and shared
        // read-only by every worker.
        frame_context context{
            nullptr, options.flat_field
                         ? *options.flat_field
                         : find_flat_field(argv[0], running_program_directory().value_or(""),
                                           names_nothing)};
        gain_file gains = read_gain_file(context.flat_field_path);
        switch (gains.status) {
            case gain_file::state::read:
                if (holds_flat_field(gains.size)) break;
                std::printf(message::short_flat_field, context.flat_field_path.c_str(), gains.size,
                            flat_field_bytes);
                return status_bad_input;
            case gain_file::state::unreadable:
                std::printf(message::unreadable, context.flat_field_path.c_str(),
                            gains.reason.c_str());
                return status_bad_input;
            case gain_file::state::missing:
                std::printf(message::flat_field_missing, context.flat_field_path.c_str());
                std::putchar('\n');
                gains = unity_gain_file();
                break;
        }
        context.gains = &gains;
        context.options.depth = options.depth;
        if (options.dark) {
            context.options.dark = dark.frame();
            std::printf(message::dark_subtracted, options.dark->c_str());
        }
        return run_frames(options, context);
    } catch (const std::bad_alloc&) {
        std::printf(message::out_of_memory);
        return status_failure;
    } catch (const std::system_error&) {
        // Not even one worker could be started.
        std::printf(message::out_of_memory);
        return status_failure;
    }
}

}  // namespace zel
