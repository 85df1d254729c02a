#include "apps/zel2rgb/watch.hpp"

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
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apps/cli.hpp"
#include "apps/failures.hpp"
#include "apps/paths.hpp"
#include "apps/zel2rgb/batch_lines.hpp"
#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/batch_progress.hpp"
#include "apps/zel2rgb/batch_sizing.hpp"
#include "apps/zel2rgb/frame_file.hpp"
#include "apps/zel2rgb/watch_names.hpp"
#include "core/error_text.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "io/console.hpp"
#include "io/cpu_budget.hpp"
#include "io/dark_file.hpp"
#include "io/file_identity.hpp"
#include "io/folder_watch.hpp"
#include "io/gain_file.hpp"
#include "io/platform.hpp"
#include "io/process_limits.hpp"
#include "io/stop_signals.hpp"
#include "io/temporaries.hpp"

namespace zel {

namespace {

// The first SIGINT, SIGTERM or SIGHUP: the frames in flight end, then the summary.
std::atomic<int> stop_signal{0};

void request_stop(int signal) {
    stop_signal.store(signal);
}

// How often a watch with nothing arriving looks at the stop request and the gain file; and, while
// names of a scan wait for room in the queue, how soon it looks for room again.
constexpr auto idle_wait = std::chrono::milliseconds(100);
constexpr auto scan_wait = std::chrono::milliseconds(2);

// What tells a file replaced under its name from the one read: `zelflat` writes a new file and
// renames it over the old one, which changes the inode; an edit in place changes size or time.
// Kept as plain fields rather than an optional: GCC's -O2 on mingw takes an empty one's payload
// for uninitialized when the stamps are compared.
struct file_stamp {
    bool exists = false;
    file_version version = {};
    bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const std::string& path) {
    file_stamp stamp;
    if (const std::optional<file_version> version = version_of(path)) {
        stamp.exists = true;
        stamp.version = *version;
    }
    return stamp;
}

// The gains and the dark that frames are converted with: replaced whole when their files are,
// held by each frame in flight for as long as it needs them.
struct calibration {
    gain_file gains;
    std::shared_ptr<const dark_file> dark;
};

// The refusal of a gain file as read, "" when frames may use it. `named`: given by --flat, where
// a missing file is refused too.
std::string gain_refusal(gain_file& gains, const std::string& shown, bool named) {
    std::optional<failure> refused = failure_of(gains);
    if (refused == failure::gains_missing && named) refused = failure::gains_unreadable;
    if (!refused || refused == failure::gains_missing) return {};
    return message_of(*refused, shown, gains);
}

std::string dark_refusal(const dark_file& dark, const std::string& shown) {
    const std::optional<failure> refused = failure_of(dark);
    return refused ? message_of(*refused, shown, dark) : std::string{};
}

struct watch_settings {
    std::string folder;  // as given
    std::string prefix;  // the folder with a separator, to put before a name
    std::string match;   // --match
    std::string output_directory;
    std::string flat_field_path;
    bool flat_named = false;
    std::optional<std::string> dark_path;
    sample_depth depth = sample_depth::eight;
    bool quiet = false;
    std::uint32_t jobs = 1;
};

// A frame taken from the folder, waiting for a worker.
struct watch_job {
    std::string name;         // in the folder
    std::string path;         // the folder's prefix and the name, as lines show it
    std::uint32_t index = 0;  // of the name among those seen
};

// What the main thread and the workers share, under one lock. The queue is bounded: names that
// come while it is full are not kept, and the folder is scanned again once there is room.
struct watch_state {
    watch_state(std::size_t capacity, bool progress_shown)
        : capacity(capacity), progress(progress_shown) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable work;
    std::deque<watch_job> waiting;
    std::unordered_set<std::string> queued;  // the names in `waiting`
    std::unordered_set<std::string> busy;    // the names in flight: at most one a worker
    std::uint32_t in_flight = 0;
    bool stopping = false;
    std::shared_ptr<const calibration> current;
    // The names seen, their claims and last outcomes: grows by the names, never by their events.
    watch_names names;
    bool quiet = false;
    // On a terminal: the frames converted so far, of those finished and those still to do.
    progress_line progress;
    std::uint64_t finished = 0;
};

// One line on the console, whole, as soon as it is known: a watch's lines are read live (a
// terminal, a journal). Called with the lock held.
void print_line(watch_state& state, const std::string& text) {
    state.progress.erase();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void say(watch_state& state, const std::string& text) {
    const std::lock_guard lock(state.mutex);
    print_line(state, text);
}

void record(watch_state& state, std::uint32_t index, const std::string& line, bool converted) {
    const std::lock_guard lock(state.mutex);
    state.names.record(index, converted);
    ++state.finished;
    if (!(state.quiet && converted)) print_line(state, line);
}

void work(watch_state& state, const watch_settings& settings) {
    std::vector<std::uint8_t> frame_buffer;
    for (;;) {
        watch_job job;
        std::shared_ptr<const calibration> in_use;
        std::uint32_t threads = 1;
        {
            std::unique_lock lock(state.mutex);
            state.work.wait(lock, [&] { return state.stopping || !state.waiting.empty(); });
            if (state.stopping) return;
            job = std::move(state.waiting.front());
            state.waiting.pop_front();
            state.queued.erase(job.name);
            state.busy.insert(job.name);
            // A frame that arrives alone has every core: its tiles run beside its encoder.
            if (state.waiting.empty() && state.in_flight == 0) threads = settings.jobs;
            ++state.in_flight;
            in_use = state.current;
        }
        std::string line;
        bool converted = false;
        try {
            if (frame_buffer.empty()) frame_buffer.resize(raw_frame_bytes);
            frame_settings frame{settings.flat_field_path, &in_use->gains, threads};
            frame.options.depth = settings.depth;
            if (in_use->dark) frame.options.dark = in_use->dark->frame();
            frame.output_directory = settings.output_directory;
            frame.follow_links = false;
            const frame_outcome outcome = convert_frame_file(job.path, frame_buffer, frame);
            line = batch_line_of(outcome);
            converted = outcome.status == status_success;
        } catch (const std::bad_alloc&) {
            line = message::out_of_memory;
        }
        record(state, job.index, line, converted);
        const std::lock_guard lock(state.mutex);
        --state.in_flight;
        state.busy.erase(job.name);
    }
}

bool is_own_file(std::string_view name) {
    return name.starts_with(".zel2rgb-") || name.ends_with(output_suffix);
}

class watcher {
  public:
    watcher(watch_state& state, const watch_settings& settings)
        : state_(state), settings_(settings) {}

    // Takes `name` when it is a frame of the watch; `catching_up`: from a scan, where a frame
    // with an up-to-date picture is left alone.
    void offer(const std::string& name, bool catching_up) {
        if (is_own_file(name)) return;
        if (!name_matches(settings_.match, name)) return;
        const std::string path = settings_.prefix + name;
        // The files at the calibration's names now: a replaced one's inode may be a frame's.
        if (const std::optional<file_version> input = version_of(path)) {
            if (input == version_of(settings_.flat_field_path)) return;
            if (settings_.dark_path && input == version_of(*settings_.dark_path)) return;
        }
        const std::string output = output_name_of(path, settings_.output_directory);
        if (catching_up) {
            // A scan sees a frame in flight without its picture yet; only an event says it
            // changed. Looked at under the lock: a frame that ends meanwhile has its picture.
            const std::lock_guard lock(state_.mutex);
            if (state_.queued.contains(name) || state_.busy.contains(name)) return;
            if (is_up_to_date(path, output)) return;
        }
        // Claimed by the frame's name: a frame rewritten or replaced under it converts again.
        const std::string key = place_key_of(output);
        std::uint32_t index = 0;
        std::string holder;
        try {
            const std::lock_guard lock(state_.mutex);
            index = state_.names.index_of(name);
            const std::uint32_t claimed = state_.names.claim(key, index);
            if (claimed != index) holder = state_.names.name(claimed);
        } catch (const std::bad_alloc&) {
            say(state_, message::out_of_memory);  // left to its next event or a rescan
            return;
        }
        if (!holder.empty()) {
            record(state_, index,
                   line_of("ERROR " + output + " is also the output of " + settings_.prefix +
                           holder + "\n"),
                   false);
            return;
        }
        const std::lock_guard lock(state_.mutex);
        if (state_.queued.contains(name)) return;  // its conversion is still to come
        if (state_.waiting.size() >= state_.capacity) {
            rescan_ = true;  // the queue is full: this name is found again by the scan
            return;
        }
        state_.waiting.push_back({name, path, index});
        state_.queued.insert(name);
        state_.work.notify_one();
    }

    void rescan() { rescan_ = true; }

    // Whether names of the folder wait for room in the queue.
    bool scan_pending() const { return scan_ != nullptr || rescan_; }

    // Takes names from the scan under way while the queue has room; starts one where asked.
    // True once a scan has ended.
    bool scan_some() {
        if (!scan_ && rescan_ && has_room()) {
            rescan_ = false;
            scan_ = std::make_unique<folder_scan>(settings_.folder);
        }
        while (scan_ && has_room()) {
            const std::optional<std::string> name = scan_->next();
            if (!name) {
                scan_.reset();
                return true;
            }
            offer(*name, true);
        }
        return false;
    }

  private:
    bool has_room() {
        const std::lock_guard lock(state_.mutex);
        return state_.waiting.size() < state_.capacity;
    }

    // As make has it: a picture at least as new as its frame is left alone.
    static bool is_up_to_date(const std::string& frame, const std::string& output) {
        const std::optional<file_version> picture = version_of(output);
        const std::optional<file_version> raw = version_of(frame);
        return picture && raw && picture->modified >= raw->modified;
    }

    watch_state& state_;
    const watch_settings& settings_;
    std::unique_ptr<folder_scan> scan_;
    bool rescan_ = true;  // the catch-up scan at start
};

// Reads the calibration files again when they were replaced; the line that says so, or the
// refusal of the new files, which leaves the old ones in use.
class calibration_files {
  public:
    calibration_files(const watch_settings& settings) : settings_(settings) {}

    // The first reading, or the refusal that ends the watch before it starts.
    std::string start(watch_state& state) {
        auto made = std::make_shared<calibration>();
        if (settings_.dark_path) {
            dark_stamp_ = stamp_of(*settings_.dark_path);
            auto dark = std::make_shared<dark_file>(read_dark_file(*settings_.dark_path));
            if (std::string refusal = dark_refusal(*dark, escaped(*settings_.dark_path));
                !refusal.empty())
                return refusal;
            made->dark = std::move(dark);
        }
        gain_stamp_ = stamp_of(settings_.flat_field_path);
        made->gains = read_gain_file(settings_.flat_field_path);
        const std::string shown = escaped(settings_.flat_field_path);
        if (std::string refusal = gain_refusal(made->gains, shown, settings_.flat_named);
            !refusal.empty())
            return refusal;
        if (made->gains.status == gain_file::state::missing) {
            std::printf(message::flat_field_missing, shown.c_str());
            std::putchar('\n');
        }
        if (settings_.dark_path)
            std::printf(message::dark_subtracted, escaped(*settings_.dark_path).c_str());
        const std::lock_guard lock(state.mutex);
        state.current = std::move(made);
        return {};
    }

    void check(watch_state& state) {
        const file_stamp gains_now = stamp_of(settings_.flat_field_path);
        const bool gains_replaced = gains_now != gain_stamp_;
        bool dark_replaced = false;
        file_stamp dark_now;
        if (settings_.dark_path) {
            dark_now = stamp_of(*settings_.dark_path);
            dark_replaced = dark_now != dark_stamp_;
        }
        if (!gains_replaced && !dark_replaced) return;
        gain_stamp_ = gains_now;
        dark_stamp_ = dark_now;
        std::shared_ptr<const calibration> before;
        {
            const std::lock_guard lock(state.mutex);
            before = state.current;
        }
        auto made = std::make_shared<calibration>();
        made->dark = before->dark;
        try {
            if (dark_replaced) {
                auto dark = std::make_shared<dark_file>(read_dark_file(*settings_.dark_path));
                const std::string shown = escaped(*settings_.dark_path);
                if (std::string refusal = dark_refusal(*dark, shown); !refusal.empty()) {
                    say(state, refusal);
                } else {
                    made->dark = std::move(dark);
                    say(state, "dark frame " + shown + " reloaded\n");
                }
            }
            const std::string shown = escaped(settings_.flat_field_path);
            made->gains = read_gain_file(settings_.flat_field_path);
            std::string refusal = gain_refusal(made->gains, shown, true);
            if (!refusal.empty()) {
                if (gains_replaced) say(state, refusal);
                // The gains that were in use stay: copied, as a calibration is made whole.
                made->gains = copy_of(before->gains);
            } else {
                if (gains_replaced) say(state, "gains reloaded from " + shown + "\n");
            }
        } catch (const std::bad_alloc&) {
            say(state, message::out_of_memory);
            return;
        }
        const std::lock_guard lock(state.mutex);
        state.current = std::move(made);
    }

  private:
    static gain_file copy_of(const gain_file& gains) {
        gain_file copy;
        copy.status = gains.status;
        copy.fault = gains.fault;
        copy.file_size = gains.file_size;
        copy.size = gains.size;
        if (gains.memory) {
            copy.memory = {new std::uint8_t[gains.size], [](std::uint8_t* m) { delete[] m; }};
            std::copy_n(gains.memory.get(), gains.size, copy.memory.get());
        }
        return copy;
    }

    const watch_settings& settings_;
    file_stamp gain_stamp_;
    file_stamp dark_stamp_;
};

const char* ending_of(folder_event::kind what) {
    switch (what) {
        case folder_event::kind::removed:
            return "removed";
        case folder_event::kind::moved:
            return "moved";
        case folder_event::kind::unmounted:
            return "unmounted";
        default:
            return nullptr;
    }
}

void print_summary(const watch_state& state) {
    const std::uint64_t converted = state.names.converted(), failed = state.names.failed();
    const std::uint64_t frames = converted + failed;
    std::printf("%" PRIu64 " %s: %" PRIu64 " converted, %" PRIu64 " failed\n", frames,
                frames == 1 ? "frame" : "frames", converted, failed);
}

int watch_folder(const watch_settings& settings) {
    const std::string shown = escaped(settings.folder);
    folder_watch watch(settings.folder);
    if (watch.error() != 0) {
        std::printf("ERROR watching %s: %s\n", shown.c_str(), error_text(watch.error()).c_str());
        return status_bad_input;
    }
    watch_state state(std::size_t{settings.jobs} * 8 + 16, standard_error_is_terminal());
    state.quiet = settings.quiet;
    calibration_files files(settings);
    if (const std::string refusal = files.start(state); !refusal.empty()) {
        std::fputs(refusal.c_str(), stdout);
        return status_bad_input;
    }
    static_cast<void>(reserve_temporaries(settings.jobs));
    stop_requests_to(request_stop);

    std::vector<std::jthread> workers;
    try {
        for (std::uint32_t i = 0; i < settings.jobs; ++i)
            workers.emplace_back([&state, &settings] { work(state, settings); });
    } catch (const std::system_error&) {
    }
    if (workers.empty()) {
        std::printf(message::out_of_memory);
        return status_failure;
    }

    watcher frames(state, settings);
    int status = status_success;
    bool ready = false;
    std::vector<folder_event> events;
    while (stop_signal.load() == 0) {
        if (frames.scan_some() && !ready) {
            ready = true;
            say(state, "watching " + shown + " for " + escaped(settings.match) + "\n");
        }
        events.clear();
        watch.wait(frames.scan_pending() ? scan_wait : idle_wait, events);
        files.check(state);
        bool ended = false;
        for (const folder_event& event : events) {
            if (event.what == folder_event::kind::finished) {
                frames.offer(event.name, false);
            } else if (event.what == folder_event::kind::overflow) {
                frames.rescan();
            } else {
                const char* ending = ending_of(event.what);
                const std::string reason = ending != nullptr ? ending : error_text(event.error);
                say(state, "ERROR watching " + shown + ": " + reason + "\n");
                ended = true;
                break;
            }
        }
        if (ended) {
            status = status_failure;
            break;
        }
        const std::lock_guard lock(state.mutex);
        state.progress.draw(state.finished,
                            state.finished + state.waiting.size() + state.in_flight);
    }
    {
        const std::lock_guard lock(state.mutex);
        state.progress.erase();
        state.stopping = true;
        state.work.notify_all();
    }
    for (std::jthread& worker : workers) worker.join();
    print_summary(state);
    if (const int signal = stop_signal.load(); signal != 0) {
        std::fflush(stdout);
        end_by_signal(signal);
        return 128 + signal;
    }
    return status;
}

}  // namespace

int run_watch(int argc, char** argv, const char* help) {
    const batch_command command =
        parse_watch_command({argv + 2, static_cast<std::size_t>(argc - 2)});
    if (const std::optional<int> status = answer_before_frames(command, help)) return *status;
    const batch_options& options = *command.options;
    try {
        watch_settings settings;
        settings.folder = *options.watched;
        settings.prefix = settings.folder;
        if (base_name_of(settings.prefix) != "") settings.prefix += '/';
        settings.match = options.match;
        settings.output_directory = options.out.value_or("");
        settings.flat_named = options.flat_field.has_value();
        settings.flat_field_path =
            options.flat_field
                ? *options.flat_field
                : find_flat_field(argv[0], running_program_directory().value_or(""), names_nothing);
        settings.dark_path = options.dark;
        settings.depth = options.depth;
        settings.quiet = options.quiet;
        settings.jobs =
            jobs_within(std::max(options.jobs.value_or(usable_cpu_count()), 1U), room_of_process());
        return watch_folder(settings);
    } catch (const std::bad_alloc&) {
        std::printf(message::out_of_memory);
        return status_failure;
    }
}

}  // namespace zel
