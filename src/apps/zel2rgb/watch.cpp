#include "apps/zel2rgb/watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apps/cli.hpp"
#include "apps/failures.hpp"
#include "apps/paths.hpp"
#include "apps/zel2rgb/batch_lines.hpp"
#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/batch_progress.hpp"
#include "apps/zel2rgb/batch_sizing.hpp"
#include "apps/zel2rgb/frame_file.hpp"
#include "apps/zel2rgb/picture_record.hpp"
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
#include "io/stale_temporaries.hpp"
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

// At the end, how long the lines still waiting may take to reach a console: one that takes no
// bytes must not keep a stopped watch from ending.
constexpr auto console_patience = std::chrono::milliseconds(700);

// Lines waiting for a slow console, at most: beyond them a line is counted and dropped, so that
// the conversions never wait for the console and its memory stays bounded.
constexpr std::size_t lines_waiting_at_most = 4096;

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
    png_compression compression = png_compression::standard;
    bool quiet = false;
    std::uint32_t jobs = 1;
};

// A frame's failure and every other error go to standard error; they all begin so.
bool is_error_line(std::string_view line) {
    return line.starts_with("ERROR ") || line.starts_with("Error ") ||
           line.starts_with("An internal error");
}

// The console's lines, written by a thread of their own in the order they are posted: a console
// that takes no bytes (a terminal held by Ctrl-S, a full pipe) holds up only that thread. The
// progress line is drawn by it too.
class console_lines {
  public:
    explicit console_lines(bool progress_shown) : progress_(progress_shown) {}

    void start() {
        writer_ = std::thread([this] { write(); });
    }

    // Whole lines; past lines_waiting_at_most waiting, counted and dropped.
    void post(std::string text) {
        const std::lock_guard lock(mutex_);
        if (lines_.size() >= lines_waiting_at_most) {
            ++dropped_;
        } else {
            lines_.push_back(std::move(text));
        }
        posted_.notify_one();
    }

    void progress(std::uint64_t done, std::uint64_t total) {
        const std::lock_guard lock(mutex_);
        if (done == done_ && total == total_) return;
        done_ = done;
        total_ = total;
        redraw_ = progress_.shown();
        if (redraw_) posted_.notify_one();
    }

    // Waits at most `patience` for every line posted to be written, then ends the writer; false
    // when the console did not take them (the writer is then left where it is stuck).
    bool finish(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        ending_ = true;
        posted_.notify_one();
        if (!written_.wait_for(lock, patience, [this] { return over_; })) return false;
        lock.unlock();
        writer_.join();
        return true;
    }

  private:
    void write() {
        std::vector<std::string> taken;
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
            if (!taken.empty() || dropped != 0) progress_.erase();
            if (dropped != 0)
                std::printf("%" PRIu64 " %s not shown: the console took no more\n", dropped,
                            dropped == 1 ? "line" : "lines");
            for (const std::string& line : taken) {
                if (is_error_line(line)) {
                    print_error(line);
                } else {
                    std::fputs(line.c_str(), stdout);
                }
            }
            std::fflush(stdout);
            if (ending) {
                progress_.erase();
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

    std::mutex mutex_;
    std::condition_variable posted_, written_;
    std::deque<std::string> lines_;
    std::uint64_t dropped_ = 0;
    std::uint64_t done_ = 0, total_ = 0;
    bool redraw_ = false;
    bool ending_ = false;
    bool over_ = false;
    progress_line progress_;  // the writer's alone
    std::thread writer_;
};

// A name of the folder to convert, waiting for a worker.
struct watch_job {
    std::string name;         // in the folder
    std::string path;         // the folder's prefix and the name, as lines show it
    std::string output;       // the picture's name
    std::string key;          // place_key_of the picture: one conversion of a picture at a time
    std::uint32_t index = 0;  // of the name among those seen
    // From a scan: left alone when its picture is current, or this version of it failed already.
    bool catching_up = false;
};

// What came of a name again while it was converted: nothing, a scan that found it, or an event.
enum class again : std::uint8_t { no, looked_at, changed };

// What the main thread and the workers share, under one lock. The queue is bounded: names that
// come while it is full are not kept, and the folder is scanned again once there is room.
struct watch_state {
    watch_state(std::size_t capacity, console_lines& console)
        : capacity(capacity), console(console) {}

    const std::size_t capacity;
    console_lines& console;
    std::mutex mutex;
    std::condition_variable work;
    std::deque<watch_job> waiting;
    std::unordered_set<std::string> busy_pictures;      // keys of the pictures being made
    std::unordered_map<std::string, again> busy_names;  // the names in flight
    std::uint32_t in_flight = 0;
    bool stopping = false;
    std::shared_ptr<const calibration> current;
    // The names seen, their claims and last outcomes: grows by the names, never by their events.
    watch_names names;
    // The version of each name whose last conversion failed, so that a scan does not fail it again.
    std::unordered_map<std::uint32_t, file_version> failed_versions;
    bool quiet = false;
    bool unguarded_said = false;
    std::uint64_t finished = 0;
};

void say(watch_state& state, std::string text) {
    state.console.post(std::move(text));
}

// The next job whose picture is not being made; nullopt once the watch stops.
std::optional<watch_job> take_job(watch_state& state, std::uint32_t jobs, std::uint32_t& threads,
                                  std::shared_ptr<const calibration>& in_use) {
    std::unique_lock lock(state.mutex);
    std::deque<watch_job>::iterator next;
    state.work.wait(lock, [&] {
        if (state.stopping) return true;
        next = std::find_if(state.waiting.begin(), state.waiting.end(), [&](const watch_job& j) {
            return !state.busy_pictures.contains(j.key);
        });
        return next != state.waiting.end();
    });
    if (state.stopping) return std::nullopt;
    watch_job job = std::move(*next);
    state.waiting.erase(next);
    state.busy_pictures.insert(job.key);
    state.busy_names.emplace(job.name, again::no);
    // A frame that arrives alone has every core: its tiles run beside its encoder.
    threads = state.waiting.empty() && state.in_flight == 0 ? jobs : 1;
    ++state.in_flight;
    in_use = state.current;
    return job;
}

// What a worker made of a job.
struct job_result {
    std::string line;        // "" for none
    std::string note = {};   // shown under --quiet too: a picture taken over from another name
    bool counted = false;    // a conversion that ran, converted or failed
    bool converted = false;  // its picture is made
    std::optional<file_version> version;
};

// The job's name leaves the names in flight and its line is queued in one step, so that a scan
// or an event right after the line finds it no longer in flight.
void finish_job(watch_state& state, const watch_job& job, job_result result) {
    const std::lock_guard lock(state.mutex);
    if (result.counted) {
        state.names.record(job.index, result.converted);
        ++state.finished;
        if (!result.converted && result.version) {
            state.failed_versions[job.index] = *result.version;
        } else {
            state.failed_versions.erase(job.index);
        }
    }
    const auto name = state.busy_names.find(job.name);
    const again next = name->second;
    state.busy_names.erase(name);
    state.busy_pictures.erase(job.key);
    --state.in_flight;
    if (next != again::no) {
        watch_job repeat = job;
        repeat.catching_up = next == again::looked_at;
        state.waiting.push_front(std::move(repeat));
    }
    if (!result.note.empty()) state.console.post(std::move(result.note));
    if (!result.line.empty() && !(state.quiet && result.converted))
        state.console.post(std::move(result.line));
    state.work.notify_all();
}

// Which name an output belongs to: the first valid frame of it in byte order, whenever they
// come. Called once the frame has passed its checks: "" to convert it, or its refusal; `taken`
// is set to the line of a picture taken over from a later name.
std::string claim_of(watch_state& state, const watch_settings& settings, const watch_job& job,
                     std::string& taken) {
    const std::lock_guard lock(state.mutex);
    const std::uint32_t holder = state.names.claim(job.key, job.index);
    if (holder == job.index) return {};
    const std::string other(state.names.name(holder));
    const std::string other_path = settings.prefix + other;
    // A holder that is no frame any more (removed, renamed) lets the name go.
    if (job.name < other || !status_of(other_path).regular) {
        state.names.hand_over(job.key, job.index);
        taken = line_of(job.output + " now from " + job.path + " (was " + other_path + ")\n");
        return {};
    }
    return line_of("ERROR " + job.output + " is also the output of " + other_path + "\n");
}

job_result convert_job(watch_state& state, const watch_settings& settings,
                       const folder_watch& folder, const watch_job& job,
                       std::vector<std::uint8_t>& frame_buffer,
                       const std::shared_ptr<const calibration>& in_use, std::uint32_t threads) {
    job_result result;
    if (job.catching_up) {
        bool holds = false;
        // Looked at before the lock: the shared state is never held across a file's status.
        const std::optional<file_version> now = version_of(job.path);
        {
            const std::lock_guard lock(state.mutex);
            const std::uint32_t holder = state.names.holder(job.key);
            holds = holder == job.index || holder == watch_names::none;
            const auto failed = state.failed_versions.find(job.index);
            if (now && failed != state.failed_versions.end() && failed->second == *now)
                return result;
        }
        // Another name's picture tells nothing of this frame.
        if (holds && picture_is_current(job.output, {job.path, settings.flat_field_path,
                                                     settings.dark_path, settings.depth}))
            return result;
    }
    if (frame_buffer.empty()) frame_buffer.resize(raw_frame_bytes);
    const watched_read read = folder.read(job.name, frame_buffer, [&state] {
        const std::lock_guard lock(state.mutex);
        return state.stopping;
    });
    // Its writer's close, or the next scan, brings it again.
    if (read.being_written) return result;
    if (read.settled) {
        const std::lock_guard lock(state.mutex);
        if (!std::exchange(state.unguarded_said, true))
            say(state, "frames of " + escaped(settings.folder) +
                           " without a lease (another owner's, a network file system's) are "
                           "taken once unchanged for 1 s\n");
    }
    result.counted = true;
    result.version = read.version;
    const frame_read frame =
        checked_frame(read.read, std::span<const std::uint8_t>(frame_buffer).first(read.read.bytes),
                      picture_frames::refused, false);
    if (!frame.refused) {
        if (std::string refusal = claim_of(state, settings, job, result.note); !refusal.empty()) {
            result.line = std::move(refusal);
            return result;
        }
    }
    frame_settings conversion{settings.flat_field_path, &in_use->gains, threads};
    conversion.options.depth = settings.depth;
    conversion.options.compression = settings.compression;
    if (in_use->dark) {
        conversion.options.dark = in_use->dark->frame();
        conversion.dark_modified = in_use->dark->modified;
    }
    conversion.output_directory = settings.output_directory;
    conversion.follow_links = false;
    if (settings.output_directory.empty())
        conversion.still_in_place = [&folder] { return folder.still_named(); };
    const frame_outcome outcome = convert_read_frame(job.path, frame, frame_buffer, conversion);
    result.converted = outcome.status == status_success;
    result.line = batch_line_of(outcome);
    return result;
}

void work(watch_state& state, const watch_settings& settings, const folder_watch& folder) {
    std::vector<std::uint8_t> frame_buffer;
    for (;;) {
        std::uint32_t threads = 1;
        std::shared_ptr<const calibration> in_use;
        const std::optional<watch_job> job = take_job(state, settings.jobs, threads, in_use);
        if (!job) return;
        job_result result;
        try {
            result = convert_job(state, settings, folder, *job, frame_buffer, in_use, threads);
        } catch (const std::bad_alloc&) {
            result = {message::out_of_memory, {}, true, false, std::nullopt};
        }
        finish_job(state, *job, std::move(result));
    }
}

bool is_own_file(std::string_view name) {
    return name.starts_with(".zel2rgb-") || name.ends_with(output_suffix);
}

class watcher {
  public:
    watcher(watch_state& state, const watch_settings& settings, const folder_watch& folder)
        : state_(state), settings_(settings), folder_(folder) {}

    // Takes `name` when it is a frame of the watch; `catching_up`: from a scan, where a frame
    // with a current picture is left alone.
    void offer(const std::string& name, bool catching_up) {
        if (is_own_file(name)) return;
        if (!name_matches(settings_.match, name)) return;
        const std::string path = settings_.prefix + name;
        // The files at the calibration's names now: a replaced one's inode may be a frame's.
        if (const std::optional<file_version> input = version_of(path)) {
            if (input == version_of(settings_.flat_field_path)) return;
            if (settings_.dark_path && input == version_of(*settings_.dark_path)) return;
        }
        try {
            watch_job job;
            job.name = name;
            job.path = path;
            job.output = output_name_of(path, settings_.output_directory);
            job.key = place_key_of(job.output);
            job.catching_up = catching_up;
            const std::lock_guard lock(state_.mutex);
            // A name in flight converts again after, so that its newest bytes win.
            if (const auto busy = state_.busy_names.find(name); busy != state_.busy_names.end()) {
                busy->second =
                    std::max(busy->second, catching_up ? again::looked_at : again::changed);
                return;
            }
            const auto queued =
                std::find_if(state_.waiting.begin(), state_.waiting.end(),
                             [&](const watch_job& waiting) { return waiting.name == name; });
            if (queued != state_.waiting.end()) {
                queued->catching_up = queued->catching_up && catching_up;
                return;
            }
            if (state_.waiting.size() >= state_.capacity) {
                rescan_ = true;  // the queue is full: this name is found again by the scan
                return;
            }
            job.index = state_.names.index_of(name);
            state_.waiting.push_back(std::move(job));
            state_.work.notify_all();
        } catch (const std::bad_alloc&) {
            say(state_, message::out_of_memory);  // left to its next event or a rescan
        }
    }

    void rescan() { rescan_ = true; }

    // Whether names of the folder wait for room in the queue.
    bool scan_pending() const { return scanning_ || rescan_; }

    // Takes names from the scan under way while the queue has room; starts one where asked.
    // True once a scan has ended. A scan takes the names in byte order, so that which of two
    // names claims a picture is the same in a running watch and after a restart.
    bool scan_some() {
        if (!scanning_ && rescan_ && has_room()) {
            rescan_ = false;
            list_names();
        }
        while (scanning_ && has_room()) {
            if (next_ == names_.size()) {
                scanning_ = false;
                names_.clear();
                names_.shrink_to_fit();
                return true;
            }
            offer(names_[next_++], true);
        }
        return false;
    }

  private:
    void list_names() {
        names_.clear();
        next_ = 0;
        scanning_ = true;
        try {
            folder_scan scan(folder_);
            while (std::optional<std::string> name = scan.next()) {
                if (!is_own_file(*name) && name_matches(settings_.match, *name))
                    names_.push_back(std::move(*name));
            }
            std::sort(names_.begin(), names_.end());
        } catch (const std::bad_alloc&) {
            say(state_, message::out_of_memory);
        }
    }

    bool has_room() {
        const std::lock_guard lock(state_.mutex);
        return state_.waiting.size() < state_.capacity;
    }

    watch_state& state_;
    const watch_settings& settings_;
    const folder_watch& folder_;
    std::vector<std::string> names_;  // of the scan under way, in byte order
    std::size_t next_ = 0;
    bool scanning_ = false;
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
        if (made->gains.status == gain_file::state::missing)
            print_error(formatted(message::flat_field_missing, shown) + "\n");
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
        copy.modified = gains.modified;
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
        case folder_event::kind::replaced:
            return "its name leads to another folder now";
        default:
            return nullptr;
    }
}

std::string summary_of(const watch_state& state) {
    const std::uint64_t converted = state.names.converted(), failed = state.names.failed();
    const std::uint64_t frames = converted + failed;
    char line[128];
    std::snprintf(line, sizeof line, "%" PRIu64 " %s: %" PRIu64 " converted, %" PRIu64 " failed\n",
                  frames, frames == 1 ? "frame" : "frames", converted, failed);
    return line;
}

// Ends the process without waiting for a console that takes no bytes: exit() would flush it.
[[noreturn]] void end_now(int status) {
    std::_Exit(status);
}

int watch_folder(const watch_settings& settings) {
    const std::string shown = escaped(settings.folder);
    folder_watch watch(settings.folder, raw_frame_bytes);
    if (watch.error() != 0) {
        const std::string hint = watch.limit_hint();
        print_error("ERROR watching " + shown + ": " +
                    (hint.empty() ? error_text(watch.error()) : hint) + "\n");
        return status_bad_input;
    }
    // Left unreleased where its writer is stuck on the console: it runs on as the process ends.
    auto owned_console = std::make_unique<console_lines>(standard_error_is_terminal());
    console_lines* const console = owned_console.get();
    watch_state state(std::size_t{settings.jobs} * 8 + 16, *console);
    state.quiet = settings.quiet;
    calibration_files files(settings);
    if (const std::string refusal = files.start(state); !refusal.empty()) {
        print_error(refusal);
        return status_bad_input;
    }
    std::fflush(stdout);
    static_cast<void>(reserve_temporaries(settings.jobs));
    // What killed runs left where the pictures go.
    static_cast<void>(remove_stale_temporaries(
        settings.output_directory.empty() ? settings.folder : settings.output_directory));
    stop_requests_to(request_stop);
    try {
        console->start();
    } catch (const std::system_error&) {
        print_error(message::out_of_memory);
        return status_failure;
    }
    if (const std::string why = watch.unguarded_reason(); !why.empty())
        say(state,
            "no leases on " + shown + " (" + why + "): frames are taken once unchanged for 1 s\n");

    std::vector<std::jthread> workers;
    try {
        for (std::uint32_t i = 0; i < settings.jobs; ++i)
            workers.emplace_back([&state, &settings, &watch] { work(state, settings, watch); });
    } catch (const std::system_error&) {
    }
    if (workers.empty()) {
        say(state, message::out_of_memory);
        if (!console->finish(console_patience)) {
            static_cast<void>(owned_console.release());
            end_now(status_failure);
        }
        return status_failure;
    }

    watcher frames(state, settings, watch);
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
        console->progress(state.finished, state.finished + state.waiting.size() + state.in_flight);
    }
    {
        const std::lock_guard lock(state.mutex);
        state.stopping = true;
        state.work.notify_all();
    }
    for (std::jthread& worker : workers) worker.join();
    say(state, summary_of(state));
    const bool written = console->finish(console_patience);
    if (!written) static_cast<void>(owned_console.release());
    if (const int signal = stop_signal.load(); signal != 0) {
        end_by_signal(signal);
        return 128 + signal;
    }
    if (!written) end_now(status);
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
        settings.compression = options.compression;
        settings.quiet = options.quiet;
        settings.jobs =
            jobs_within(std::max(options.jobs.value_or(usable_cpu_count()), 1U), room_of_process());
        return watch_folder(settings);
    } catch (const std::bad_alloc&) {
        print_error(message::out_of_memory);
        return status_failure;
    }
}

}  // namespace zel
