// "@cgroup\0MOUNTINFO\0CGROUP\0FILE\0FILE…": the texts of /proc/self/mountinfo and
// /proc/self/cgroup, then one text for each further file the budget asks for, in the order it
// asks (no file once they run out). "@batch\0ARG\0ARG…": the arguments behind --batch.
#include "environment_input.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/zel2rgb/batch_options.hpp"
#include "io/cpu_budget.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Always returns at least one field, which fields.front() in fuzz_cgroups relies on. Empty fields
// are kept: "a\0\0b" gives "a", "" and "b", and a trailing NUL adds a last empty field.
std::vector<std::string> fields_of(std::string_view text) {
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\0', at);
        // For the last field end is npos, so the count is huge and substr clamps it to the rest of
        // the text.
        fields.emplace_back(text.substr(at, end - at));
        if (end == std::string_view::npos) return fields;
        at = end + 1;
    }
}

void check_quota(std::optional<std::uint32_t> cpus) {
    if (cpus) require(*cpus >= 1);
}

void fuzz_cgroups(const std::vector<std::string>& fields) {
    std::map<std::string, std::optional<std::string>> files;
    std::size_t next = 0;
    // Answers are remembered by path, a missing file included, so asking again for a path gives
    // the same answer and uses up no further field.
    const zel::text_file_reader read = [&](const std::string& path) {
        const auto known = files.find(path);
        if (known != files.end()) return known->second;
        std::optional<std::string> text;
        if (next < fields.size()) text = fields[next++];
        files.emplace(path, text);
        return text;
    };
    const std::optional<std::uint32_t> quota = zel::cgroup_cpu_quota(read);
    check_quota(quota);
    // The budget must stay between 1 and the affinity, with or without a quota.
    for (const std::uint32_t affinity : {1U, 4U, 1024U}) {
        const std::uint32_t cpus = zel::cpu_budget(affinity, quota);
        require(cpus >= 1 && cpus <= affinity);
    }
    // The parsers also get every field directly, so they see these bytes whichever paths the
    // reader was asked for.
    for (const std::string& field : fields) {
        check_quota(zel::cpus_of_cpu_max(field));
        check_quota(zel::cpus_of_cfs(field, fields.front()));
    }
}

void fuzz_batch_arguments(const std::vector<std::string>& fields) {
    std::vector<const char*> args;
    // The pointers borrow from fields, which must stay alive and unchanged while args is in use.
    for (const std::string& field : fields) args.push_back(field.c_str());
    const zel::batch_command command = zel::parse_batch_command(args);
    if (!command.options) {
        // A command without options must be explained by help, version or an error text that ends
        // in a newline.
        require(command.help || command.version ||
                (!command.error.empty() && command.error.back() == '\n'));
        return;
    }
    const zel::batch_options& options = *command.options;
    require(command.error.empty());
    require(!options.frames.empty());
    if (options.jobs) require(*options.jobs >= 1 && *options.jobs <= zel::max_jobs);
    require(options.frames.size() <= args.size());
    for (const std::string& field : fields) {
        const std::string_view name = zel::name_of_line(field);
        // The name must be a prefix of its line, possibly the whole line.
        require(name.size() <= field.size() && std::string_view{field}.starts_with(name));
    }
}

}  // namespace

bool fuzz_environment_input(std::span<const std::uint8_t> input) {
    const std::string_view text{reinterpret_cast<const char*>(input.data()), input.size()};
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return false;
    const std::string_view kind = text.substr(0, end);
    if (kind != "@cgroup" && kind != "@batch") return false;
    // With nothing after the NUL this still yields one empty field, so "@batch\0" tests a single
    // empty argument, not an empty list.
    std::vector<std::string> fields = fields_of(text.substr(end + 1));
    if (kind == "@cgroup") {
        fuzz_cgroups(fields);
    } else {
        fuzz_batch_arguments(fields);
    }
    return true;
}
