/*
 * Builds a master dark by walking the frame from top to bottom in bands: the same rows of every
 * frame are read into one buffer, then threads take each site's median across the frames. Reading
 * and computing alternate, so the reader runs only on the calling thread. The sites are summarised
 * once the last band is done.
 */
#include "calibration/master_dark.hpp"

#include <algorithm>

#include "calibration/work_sharing.hpp"

namespace zel {

std::uint8_t median_level(std::span<std::uint8_t> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    // nth_element leaves nothing larger before the middle, so the largest there is the other
    // middle value: 3 and 4 give (3 + 4 + 1) / 2 = 4.
    const unsigned below = *std::max_element(values.begin(), middle);
    return static_cast<std::uint8_t>((below + *middle + 1) / 2);
}

std::uint32_t dark_band_rows(std::size_t frames, std::size_t band_bytes) {
    const std::size_t row_bytes = std::max<std::size_t>(frames, 1) * frame_width;
    return static_cast<std::uint32_t>(
        std::clamp<std::size_t>(band_bytes / row_bytes, 1, frame_height));
}

std::optional<master_dark> make_master_dark(std::size_t frames, const frame_rows_reader& read,
                                            const dark_options& options) {
    const std::uint32_t rows = dark_band_rows(frames, options.band_bytes);
    // Rows are the unit shared out, so threads beyond a band's rows would idle. At least one,
    // since share_out starts threads - 1 and zero would wrap.
    const std::uint32_t threads = std::max(1U, std::min(options.threads, rows));
    const std::size_t band_sites = std::size_t{rows} * frame_width;
    // Frame by frame as read; each thread gathers one site's values across the frames.
    std::vector<std::uint8_t> band(frames * band_sites);
    std::vector<std::vector<std::uint8_t>> across(threads, std::vector<std::uint8_t>(frames));
    master_dark dark;
    dark.sites.resize(raw_frame_bytes);
    for (std::uint32_t first = 0; first < frame_height; first += rows) {
        const std::uint32_t count = std::min(rows, frame_height - first);
        const std::size_t sites = std::size_t{count} * frame_width;
        for (std::size_t f = 0; f < frames; ++f) {
            // The last band may be shorter, but frames stay band_sites apart, as the gathering
            // below expects.
            if (!read(f, first, std::span{band}.subspan(f * band_sites, sites)))
                return std::nullopt;
        }
        std::uint8_t* const out = dark.sites.data() + std::size_t{first} * frame_width;
        share_out(threads, count, [&](std::size_t row, std::uint32_t worker) {
            std::vector<std::uint8_t>& values = across[worker];
            for (std::size_t site = row * frame_width; site < (row + 1) * frame_width; ++site) {
                // Refilled for every site, because the median reorders the worker's buffer.
                for (std::size_t f = 0; f < frames; ++f) values[f] = band[f * band_sites + site];
                out[site] = median_level(values);
            }
        });
    }
    dark.summary =
        summarise_dark(std::span<const std::uint8_t, raw_frame_bytes>{dark.sites}, frames);
    return dark;
}

dark_summary summarise_dark(std::span<const std::uint8_t, raw_frame_bytes> sites,
                            std::size_t frames) {
    dark_summary summary;
    summary.frames = frames;
    std::uint64_t sum = 0;
    for (const std::uint8_t site : sites) {
        sum += site;
        summary.max = std::max(summary.max, site);
    }
    summary.mean = double(sum) / double(sites.size());
    // Kept fractional: a mean of 2.5 puts the limit at 10.5, so 11 is hot and 10 is not.
    const double hot = summary.mean + HOT_SITE_LEVELS;
    summary.hot_sites = static_cast<std::size_t>(
        std::count_if(sites.begin(), sites.end(), [hot](std::uint8_t site) { return site > hot; }));
    return summary;
}

}  // namespace zel
