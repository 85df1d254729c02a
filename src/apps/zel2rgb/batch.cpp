#include "apps/zel2rgb/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/failures.hpp"
#include "apps/program_start.hpp"
#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/conversion_engine.hpp"
#include "apps/zel2rgb/frame_report.hpp"
#include "apps/zel2rgb/job_sizing.hpp"
#include "apps/zel2rgb/result_lines.hpp"
#include "apps/zel2rgb/run_progress.hpp"
#include "core/error_text.hpp"
#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "frame/output_claims.hpp"
#include "frame/paths.hpp"
#include "frame/picture_record.hpp"
#include "io/console.hpp"
#include "io/cpu_budget.hpp"
#include "io/dark_file.hpp"
#include "io/gain_file.hpp"
#include "io/input_lines.hpp"
#include "io/input_names.hpp"
#include "io/platform.hpp"
#include "io/process_limits.hpp"
#include "io/stop_signals.hpp"
#include "io/temporaries.hpp"

namespace zel {

namespace {

static_assert(max_jobs <= max_open_outputs, "a temporary for every frame in flight");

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

// What a listed entry is, before any frame file is looked at.
enum class listed {
    name,           // a frame's name
    too_long,       // a line of standard input longer than any path
    out_of_memory,  // a line that could not be kept
};

struct frame_job {
    std::uint64_t index = 0;
    std::string name;
    listed kind = listed::name;
    std::string refusal;  // made when the frame was taken from the list; "" to convert it
};

struct frame_line {
    std::string text;  // ended by a line end
    bool converted = false;
    const char* fixed_text = nullptr;  // in place of `text`: a line that takes no memory
    bool up_to_date = false;           // left alone by --update
};

const char* text_of(const frame_line& line) {
    return line.fixed_text != nullptr ? line.fixed_text : line.text.c_str();
}

// A frame that failed for a resource of the process, waiting to be tried once more.
struct retry {
    std::uint64_t index;
    frame_line first_try;  // its line should the batch stop before the retry
};

// What the feeder, the workers and the printer share, under one lock. Every block is taken here,
// once: admitting a name, taking a frame and printing a line allocate nothing but the name.
struct batch_state {
    batch_state(std::size_t window, const std::vector<std::string>& listed, output_claims claimed)
        : frames(listed), claims(std::move(claimed)), jobs(window), lines(window) {
        retries.reserve(window);
        ready.reserve(window);
    }

    const std::vector<std::string> frames;  // the reader's own copy: it may outlive the batch
    output_claims claims;                   // the reader's alone

    std::mutex mutex;
    std::condition_variable room;      // the feeder waits for room in the window
    std::condition_variable work;      // the workers wait for a name
    std::condition_variable finished;  // the printer waits for the next line
    std::vector<frame_job> jobs;       // by index, modulo the window: admitted, not yet printed
    std::vector<std::optional<frame_line>> lines;  // by index, modulo the window
    std::uint64_t admitted = 0, started = 0, done = 0, printed = 0;
    bool input_ended = false;
    bool stopping = false;  // after an interrupt: no frame is started any more
    // Frames to try again, and whether they wait for the frames in flight to finish first.
    std::vector<retry> retries;
    bool draining = false;
    std::uint32_t allowed = 0;  // workers numbered below this take frames; the others have ended
    std::vector<frame_line> ready;  // the printer's alone: lines taken from the window
};

frame_job& job_at(batch_state& state, std::uint64_t index) {
    return state.jobs[index % state.jobs.size()];
}

// Admits one entry, waiting for room; false once the batch stops. `refusal`: the line of a frame
// refused as it was taken from the list, "" to convert it.
bool admit(batch_state& state, std::string name, listed kind, std::string refusal) {
    std::unique_lock lock(state.mutex);
    state.room.wait(lock, [&] {
        return state.stopping || state.admitted - state.printed < state.lines.size();
    });
    if (state.stopping) return false;
    frame_job& job = job_at(state, state.admitted);
    job.index = state.admitted++;
    job.name = std::move(name);
    job.kind = kind;
    job.refusal = std::move(refusal);
    state.work.notify_one();
    return true;
}

// Each entry of the list in order to `admit(name, kind)`, until it returns false: the arguments,
// and the lines of standard input in place of "-". A line that cannot be kept for want of memory
// becomes an entry of its own; so does one longer than any path, skipped to its end unkept, so
// that reading an endless line (`</dev/zero`) holds no more than one path's worth.
template <typename Admit>
void for_each_listed(const std::vector<std::string>& frames, input_lines& input, Admit admit) {
    for (const std::string& frame : frames) {
        if (frame != standard_input_name) {
            std::string name;
            listed kind = listed::name;
            try {
                name = frame;
            } catch (const std::bad_alloc&) {
                kind = listed::out_of_memory;
            }
            if (!admit(std::move(name), kind)) return;
            continue;
        }
        for (;;) {
            std::optional<input_line> line;
            try {
                line = input.next();
            } catch (const std::bad_alloc&) {
                if (!admit({}, listed::out_of_memory)) return;
                continue;
            }
            if (!line) break;
            // A NUL-ended name is whole: only a line of text may end by "\r\n".
            const std::size_t name_size =
                input.separator() == '\n' ? name_of_line(line->text).size() : line->text.size();
            line->text.resize(name_size);  // shorter: takes no memory
            if (line->too_long || name_size > longest_path_bytes()) {
                if (!admit({}, listed::too_long)) return;
            } else if (name_size != 0 && !admit(name_of_input(line->text), listed::name)) {
                return;
            }
        }
    }
}

// Whether a listed frame is refused before it is read: its claim of an output is made here, in
// list order.
std::string refusal_of(output_claims& claims, const std::string& name, listed& kind) {
    if (kind != listed::name) return {};
    try {
        return claims.refusal_of(name);
    } catch (const std::bad_alloc&) {
        kind = listed::out_of_memory;
        return {};
    }
}

// The names in order, for the workers.
void feed(batch_state& state, input_lines& input) {
    for_each_listed(state.frames, input, [&state](std::string name, listed kind) {
        std::string refusal = refusal_of(state.claims, name, kind);
        return admit(state, std::move(name), kind, std::move(refusal));
    });
    const std::lock_guard lock(state.mutex);
    state.input_ended = true;
    state.work.notify_all();
    state.finished.notify_one();
}

struct frame_context {
    // The gains read once for the whole batch, and each frame whole on the worker that took it:
    // frames are a batch's unit of work.
    frame_settings settings;
    std::optional<file_identity> gain_identity;       // of the file read, nullopt for unity gains
    std::string output_directory = {};                // --out, "" for beside each frame
    bool update = false;                              // --update: a current picture stays
    std::optional<std::string> dark_path = {};        // --dark
    std::optional<file_identity> dark_identity = {};  // of --dark's file, nullopt without one
};

// A frame's line, and whether it failed for a resource of the process, which passes.
struct frame_attempt {
    frame_line line;
    bool for_resource = false;
};

bool resource_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

// Converts one frame into the worker's frame buffer, taken first where the worker has none yet.
frame_attempt convert_listed_frame(const frame_job& job, std::vector<std::uint8_t>& frame_buffer,
                                   const frame_context& context) {
    switch (job.kind) {
        case listed::name:
            break;
        case listed::too_long:
            return {{{}, false, "ERROR name too long\n"}};
        case listed::out_of_memory:
            return {{{}, false, message::out_of_memory}};
    }
    try {
        if (!job.refusal.empty()) return {{line_of(job.refusal), false}};
        // Here, not in the feeder: the picture may be one that an earlier frame in flight writes.
        if (context.update) {
            const conversion_options& made = context.settings.options;
            const std::string output =
                output_name_of(job.name, context.output_directory, made.format);
            if (picture_is_current(output, {job.name, context.settings.flat_field_path,
                                            context.dark_path, made.depth, made.format})) {
                return {{line_of(up_to_date_message(job.name, output)), false, nullptr, true}};
            }
        }
        if (frame_buffer.empty()) {
            allocation_point(fault_point::frame);
            frame_buffer.resize(raw_frame_bytes);
        }
        const frame_outcome outcome = convert_frame_file(job.name, frame_buffer, context.settings);
        return {{result_line_of(outcome), outcome.status == status_success},
                resource_error(outcome.error)};
    } catch (const std::bad_alloc&) {
        return {{{}, false, message::out_of_memory}, true};
    }
}

// Called with the lock held: the line of frame `index` is final.
void post_line(batch_state& state, std::uint64_t index, frame_line line) {
    state.lines[index % state.lines.size()] = std::move(line);
    ++state.done;
    state.finished.notify_one();
    state.work.notify_all();  // a drain or the end of the list may be waiting for this frame
}

// Called with the lock held once the batch stops: the frames waiting for a retry keep the line of
// their first try.
void give_up_retries(batch_state& state) {
    for (retry& waiting : state.retries)
        post_line(state, waiting.index, std::move(waiting.first_try));
    state.retries.clear();
}

// The next frame for worker `worker`: a frame to retry first, then the next name; none once the
// batch stops or the worker is one too many. With every frame done, the workers left wait for
// the printer to stop the batch: they take the stop requests while it writes.
struct taken_job {
    std::uint64_t index;
    bool retried;
};

std::optional<taken_job> take_job(batch_state& state, std::uint32_t worker) {
    std::unique_lock lock(state.mutex);
    for (;; state.work.wait(lock)) {
        if (state.stopping) {
            give_up_retries(state);
            return std::nullopt;
        }
        if (worker >= state.allowed) return std::nullopt;
        // Retries wait until no other frame is in flight.
        if (state.draining && state.started - state.done == state.retries.size()) {
            state.draining = false;
        }
        if (state.draining) continue;
        if (!state.retries.empty()) {
            const std::uint64_t index = state.retries.front().index;
            state.retries.erase(state.retries.begin());
            return taken_job{index, true};
        }
        if (state.started < state.admitted) return taken_job{state.started++, false};
    }
}

// The batch's queue as the engine's workers take from it. A frame that failed for a resource of
// the process (open files, memory, threads) is tried once more, after the frames in flight have
// finished, with one worker fewer.
struct batch_queue {
    batch_state& state;
    const frame_context& context;

    std::optional<taken_job> take(std::uint32_t worker) { return take_job(state, worker); }

    frame_attempt convert(const taken_job& job, std::vector<std::uint8_t>& frame_buffer) {
        return convert_listed_frame(job_at(state, job.index), frame_buffer, context);
    }

    void finish(const taken_job& job, frame_attempt attempt) {
        const std::lock_guard lock(state.mutex);
        if (attempt.for_resource && !job.retried && !state.stopping) {
            state.retries.push_back({job.index, std::move(attempt.line)});
            state.draining = true;
            state.allowed = std::max(state.allowed, 2U) - 1;
            state.work.notify_all();
        } else {
            post_line(state, job.index, std::move(attempt.line));
        }
    }
};

// A frame's line counted, and printed unless --quiet leaves it out (successes and frames left
// alone).
void count_and_print(const frame_line& line, bool quiet, run_counts& counts) {
    ++(line.up_to_date ? counts.up_to_date : line.converted ? counts.converted : counts.failed);
    if (line.converted || line.up_to_date) {
        if (!quiet) std::fputs(text_of(line), stdout);
    } else {
        print_error(text_of(line));
    }
}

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

// Whether the next line in input order is ready.
bool next_ready(const batch_state& state) {
    return state.lines[state.printed % state.lines.size()].has_value();
}

// Whether every line to print is printed: every admitted frame's, or after an interrupt every
// started one's.
bool finished_all(const batch_state& state) {
    return state.stopping ? state.printed == state.started
                          : state.input_ended && state.printed == state.admitted;
}

// Called with the lock held: no frame is started any more, and the feeder and the workers,
// wherever they wait, are told.
void stop_starting(batch_state& state) {
    state.stopping = true;
    state.work.notify_all();
    state.room.notify_all();
}

// Stops the batch whichever way the printer leaves, an exception included: the window would
// stay full, and the feeder and the workers would wait for it for ever.
class stop_on_exit {
  public:
    explicit stop_on_exit(batch_state& state) : state_(state) {}
    ~stop_on_exit() {
        const std::lock_guard lock(state_.mutex);
        if (!state_.stopping) stop_starting(state_);
    }
    stop_on_exit(const stop_on_exit&) = delete;
    stop_on_exit& operator=(const stop_on_exit&) = delete;

  private:
    batch_state& state_;
};

// What the printer takes from the window in one round, under the lock.
struct printer_round {
    bool over = false;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
};

// Called with the lock held: the lines ready in input order move to `state.ready` (never more
// than the window: no allocation), and the feeder is told of the room they leave.
void take_ready_lines(batch_state& state) {
    state.ready.clear();
    while (next_ready(state)) {
        std::optional<frame_line>& line = state.lines[state.printed % state.lines.size()];
        state.ready.push_back(std::move(*line));
        line.reset();
        ++state.printed;
    }
    if (!state.ready.empty()) state.room.notify_one();
}

// One round under the lock: waits for the next line (with a progress line, until its next
// redraw, ten times a second at most), notices a stop request, takes the lines that are ready.
printer_round take_round(batch_state& state, const printer_settings& settings,
                         const progress_line& progress, run_counts& counts) {
    constexpr auto redraw_interval = std::chrono::milliseconds(100);
    std::unique_lock lock(state.mutex);
    state.finished.wait_for(lock, redraw_interval, [&] {
        return finished_all(state) || (!progress.shown() && next_ready(state));
    });
    if (stop_requested() != 0 && !state.stopping) stop_starting(state);
    take_ready_lines(state);
    printer_round round;
    round.over = finished_all(state);
    round.done = state.done;
    round.total =
        settings.names_given ? settings.names_given : known_total(state, settings.reads_input);
    if (round.over && state.stopping)
        counts.skipped = round.total.value_or(state.admitted) - state.started;
    return round;
}

// Outside the lock: the round's lines counted and printed, then the progress line again.
void print_round(const std::vector<frame_line>& ready, const printer_round& round,
                 const printer_settings& settings, progress_line& progress, run_counts& counts) {
    progress.erase();
    allocation_point(fault_point::printing);  // where the progress text takes its memory
    for (const frame_line& line : ready) count_and_print(line, settings.quiet, counts);
    std::fflush(stdout);
    if (!round.over) progress.draw(round.done, round.total);
}

// The main thread's part: the lines in input order as they become ready, the progress line,
// until every admitted frame is printed or, after an interrupt, every started one.
run_counts print_lines(batch_state& state, const printer_settings& settings,
                       progress_line& progress) {
    // A console nobody reads may hold this thread in a write for as long as it likes.
    const stop_requests_to_other_threads to_workers;
    const stop_on_exit stop(state);
    run_counts counts;
    for (bool over = false; !over;) {
        const printer_round round = take_round(state, settings, progress, counts);
        // The printer's alone: the feeder and the workers never touch `ready`.
        print_round(state.ready, round, settings, progress, counts);
        over = round.over;
    }
    return counts;
}

// Where not one worker and the name reader can be started: every frame on the main thread, in
// turn, a signal noticed between frames.
run_counts convert_on_this_thread(const batch_options& options, const frame_context& context,
                                  input_lines& input, progress_line& progress,
                                  std::optional<std::uint64_t> names_given) {
    run_counts counts;
    std::uint64_t listed_count = 0;
    std::vector<std::uint8_t> frame_buffer;
    output_claims claims(context.gain_identity, context.output_directory, context.dark_identity,
                         context.settings.options.format);
    for_each_listed(options.frames, input, [&](std::string name, listed kind) {
        if (stop_requested() != 0) return false;
        ++listed_count;
        std::string refusal = refusal_of(claims, name, kind);
        const frame_job job{listed_count - 1, std::move(name), kind, std::move(refusal)};
        frame_attempt attempt = convert_listed_frame(job, frame_buffer, context);
        if (attempt.for_resource) attempt = convert_listed_frame(job, frame_buffer, context);
        progress.erase();
        count_and_print(attempt.line, options.quiet, counts);
        std::fflush(stdout);
        progress.draw(listed_count, names_given);
        return true;
    });
    progress.erase();
    if (stop_requested() != 0) counts.skipped = names_given.value_or(listed_count) - listed_count;
    return counts;
}

// Runs the workers, the name reader and the printer; nullopt, having started nothing that is
// still running, when not even one worker and the reader could be started.
std::optional<run_counts> convert_on_workers(const batch_options& options,
                                             const frame_context& context, input_lines& input,
                                             std::uint32_t jobs, progress_line& progress,
                                             const printer_settings& settings) {
    // The reader may be left waiting on standard input after an interrupt: it is let go rather
    // than joined, and keeps the state and the input alive for itself.
    const auto state = std::make_shared<batch_state>(
        frames_held_at_most(jobs), options.frames,
        output_claims(context.gain_identity, context.output_directory, context.dark_identity,
                      context.settings.options.format));
    state->allowed = jobs;  // before any starts: a worker that runs at once must not end
    batch_queue queue{*state, context};
    std::vector<std::jthread> workers = start_workers(queue, jobs);
    {
        const std::lock_guard lock(state->mutex);
        state->allowed = static_cast<std::uint32_t>(workers.size());
    }
    std::optional<std::jthread> feeder;
    if (!workers.empty()) {
        feeder = started_thread([state, &input] { feed(*state, input); });
    }
    if (!feeder) {
        {
            const std::lock_guard lock(state->mutex);
            state->stopping = true;  // nothing was admitted: the workers end at once
            state->work.notify_all();
        }
        return std::nullopt;  // the workers are joined here
    }
    feeder->detach();
    const run_counts counts = print_lines(*state, settings, progress);
    for (std::jthread& worker : workers) worker.join();
    return counts;
}

// The master dark, read before anything else is looked at: a refused one ends the batch with
// its message, the caller's status then.
std::optional<int> read_dark(const std::string& path, dark_file& dark) {
    dark = read_dark_file(path);
    const std::optional<failure> refused = failure_of(dark);
    if (!refused) return std::nullopt;
    print_error(message_of(*refused, escaped(path), dark));
    return status_of(*refused);
}

int run_frames(const batch_options& options, const frame_context& context) {
    const bool reads_input =
        std::ranges::find(options.frames, standard_input_name) != options.frames.end();
    const std::optional<std::uint64_t> names_given =
        reads_input ? std::nullopt : std::optional<std::uint64_t>{options.frames.size()};
    std::uint32_t jobs = options.jobs.value_or(usable_cpu_count());
    if (names_given) jobs = static_cast<std::uint32_t>(std::min<std::uint64_t>(jobs, *names_given));
    jobs = jobs_within(std::max(jobs, 1U), room_of_process());
    // A temporary for each frame in flight, set aside before the first; should the memory be
    // missing now, each frame asks for its own room and fails alone without it.
    static_cast<void>(reserve_temporaries(jobs));

    listen_for_stop();
    // Lines a path long and one more for a '\r' before the line end. Never released: a reader
    // left waiting on standard input after an interrupt still uses it as the process ends.
    static input_lines* const input =
        new input_lines(0, longest_path_bytes() + 1, options.null_separated ? '\0' : '\n');
    progress_line progress(standard_error_is_terminal());
    const std::optional<run_counts> on_workers = convert_on_workers(
        options, context, *input, jobs, progress, {options.quiet, reads_input, names_given});
    const run_counts counts =
        on_workers ? *on_workers
                   : convert_on_this_thread(options, context, *input, progress, names_given);
    std::fputs(summary_of(counts).text, stdout);
    if (const int signal = stop_requested(); signal != 0) {
        std::fflush(stdout);
        return status_after_stop(signal);
    }
    return counts.failed == 0 ? status_success : status_failure;
}

}  // namespace

int run_batch(int argc, char** argv, const char* help) {
    const batch_command command =
        parse_batch_command({argv + 2, static_cast<std::size_t>(argc - 2)});
    if (const std::optional<int> status = answer_before_frames(command, help)) return *status;
    const batch_options& options = *command.options;
    try {
        dark_file dark;
        if (options.dark) {
            if (const std::optional<int> status = read_dark(*options.dark, dark)) return *status;
        }
        // The gains of the whole batch, read once as a single run looks for them and shared
        // read-only by every worker.
        frame_context context{
            {options.flat_field ? *options.flat_field
                                : find_flat_field(argv[0], running_program_directory().value_or(""),
                                                  names_nothing),
             nullptr, 1},
            std::nullopt};
        const std::string& flat_field_path = context.settings.flat_field_path;
        const std::string shown_path = escaped(flat_field_path);
        gain_file gains = read_gain_file(flat_field_path);
        std::optional<failure> refused = failure_of(gains);
        // Only the file looked for beside the program may be missing: one named by --flat, when
        // a typo would leave every picture uncorrected, is refused like an unreadable one.
        if (refused == failure::gains_missing && options.flat_field) {
            refused = failure::gains_unreadable;
        }
        if (!refused) {
            context.gain_identity = identity_of(flat_field_path);
        } else if (refused == failure::gains_missing) {
            print_error(message_of(*refused, shown_path, gains) + "\n");
            gains = unity_gain_file();
        } else {
            print_error(message_of(*refused, shown_path, gains));
            return status_of(*refused);
        }
        context.settings.gains = &gains;
        context.settings.options.depth = options.depth;
        context.settings.options.compression = options.compression;
        context.settings.options.format = options.format;
        context.output_directory = options.out.value_or("");
        context.settings.output_directory = context.output_directory;
        context.update = options.update;
        // What killed runs left in the pictures' folders goes, once a folder; said nowhere.
        swept_folders sweeps;
        context.settings.sweeps = &sweeps;
        if (options.dark) {
            context.settings.options.dark = dark.frame();
            context.settings.dark_modified = dark.modified;
            context.settings.options.notes.dark_file = *options.dark;
            context.dark_path = options.dark;
            context.dark_identity = identity_of(*options.dark);
            std::printf(message::dark_subtracted, escaped(*options.dark).c_str());
        }
        return run_frames(options, context);
    } catch (const std::bad_alloc&) {
        print_error(message::out_of_memory);
        return status_failure;
    }
}

}  // namespace zel
