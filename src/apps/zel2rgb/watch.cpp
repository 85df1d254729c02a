/*
 * Turns the command line of a watch into the settings that watch_folder runs on, and returns its
 * exit status. A command that can be answered without frames ends here first. Paths, calibration
 * files and the number of workers are settled once, before the folder is opened.
 */
#include "apps/zel2rgb/watch.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>

#include "apps/program_start.hpp"
#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/job_sizing.hpp"
#include "apps/zel2rgb/watch_loop.hpp"
#include "frame/paths.hpp"
#include "io/cpu_budget.hpp"
#include "io/platform.hpp"
#include "io/process_limits.hpp"

namespace zel {

int run_watch(int argc, char** argv, const char* help) {
    // Skips the program's name and `--watch`; argc has to be at least 2, or the size would wrap.
    const batch_command command =
        parse_watch_command({argv + 2, static_cast<std::size_t>(argc - 2)});
    // Has to come before the options and the watched folder are dereferenced unchecked below.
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
        settings.format = options.format;
        settings.quiet = options.quiet;
        // A count of 0 is raised to 1 before it is fitted to the process's room.
        settings.jobs =
            jobs_within(std::max(options.jobs.value_or(usable_cpu_count()), 1U), room_of_process());
        return watch_folder(settings);
    } catch (const std::bad_alloc&) {
        print_error(message::out_of_memory);
        return status_failure;
    }
}

}  // namespace zel
