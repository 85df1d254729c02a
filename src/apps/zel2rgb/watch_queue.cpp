#include "apps/zel2rgb/watch_queue.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "apps/program_start.hpp"
#include "apps/zel2rgb/result_lines.hpp"
#include "core/frame.hpp"
#include "frame/picture_record.hpp"
#include "io/platform.hpp"

namespace zel {

namespace {

// The next job whose picture is not being made; nullopt once the watch stops.
std::optional<watch_job> take_job(watch_state& state, std::uint32_t jobs, std::uint32_t& threads,
                                  std::shared_ptr<const calibration_set>& in_use) {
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
    } else if (result.look_again) {
        state.held_names.push_back(job.name);
    }
    if (!result.note.empty()) state.console.post(std::move(result.note));
    if (!result.line.empty() && result.converted && !state.quiet)
        state.console.post(std::move(result.line));
    if (!result.line.empty() && !result.converted) state.console.post_error(std::move(result.line));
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
                       const std::shared_ptr<const calibration_set>& in_use,
                       std::uint32_t threads) {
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
        if (holds &&
            picture_is_current(job.output, {job.path, settings.flat_field_path, settings.dark_path,
                                            settings.depth, settings.format}))
            return result;
    }
    if (frame_buffer.empty()) frame_buffer.resize(raw_frame_bytes);
    const watched_read read = folder.read(job.name, frame_buffer, [&state] {
        const std::lock_guard lock(state.mutex);
        return state.stopping;
    });
    // Its writer's close, or the next scan, brings it again; and where a lease told, the close
    // may be told already while the writer still holds it, so the watcher looks at it until it
    // is let go. A file that no lease guards and kept changing is left to those.
    if (read.being_written) {
        result.look_again = !read.settled;
        return result;
    }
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
    conversion.options.format = settings.format;
    if (in_use->dark) {
        conversion.options.dark = in_use->dark->frame();
        if (settings.dark_path) conversion.options.notes.dark_file = *settings.dark_path;
        conversion.dark_modified = in_use->dark->modified;
    }
    conversion.output_directory = settings.output_directory;
    conversion.follow_links = false;
    if (settings.output_directory.empty())
        conversion.still_in_place = [&folder] { return folder.still_named(); };
    const frame_outcome outcome = convert_read_frame(job.path, frame, frame_buffer, conversion);
    result.converted = outcome.status == status_success;
    result.line = result_line_of(outcome);
    return result;
}

}  // namespace

std::optional<taken_watch_job> watch_queue::take(std::uint32_t) {
    taken_watch_job taken;
    std::optional<watch_job> job = take_job(state, settings.jobs, taken.threads, taken.in_use);
    if (!job) return std::nullopt;
    taken.job = std::move(*job);
    return taken;
}

job_result watch_queue::convert(const taken_watch_job& taken,
                                std::vector<std::uint8_t>& frame_buffer) {
    try {
        return convert_job(state, settings, folder, taken.job, frame_buffer, taken.in_use,
                           taken.threads);
    } catch (const std::bad_alloc&) {
        return {message::out_of_memory, {}, true, false, std::nullopt};
    }
}

void watch_queue::finish(const taken_watch_job& taken, job_result result) {
    finish_job(state, taken.job, std::move(result));
}

}  // namespace zel
