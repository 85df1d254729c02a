#include "demosaic/plane_rows.hpp"

namespace zel {

namespace {

// The two filter colours of a row as constants, so that the strided loads vectorise.
template <std::uint32_t even_slot, std::uint32_t odd_slot>
void own_samples(const cell* __restrict cells, std::uint32_t count, std::uint16_t* __restrict out) {
    std::uint32_t c = 0;
    for (; c + 1 < count; c += 2) {
        out[c] = cells[c][even_slot];
        out[c + 1] = cells[c + 1][odd_slot];
    }
    if (c < count) out[c] = cells[c][even_slot];
}

}  // namespace

void plane_mosaic::load_row(std::uint32_t row, std::uint32_t first, std::uint32_t count,
                            std::uint16_t* out) const {
    const cell* cells = &plane_.at(row, first);
    const std::uint32_t even = colour_at(row, first);
    if (even == red) {
        own_samples<red, green>(cells, count, out);
    } else if (even == green && colour_at(row, first + 1) == red) {
        own_samples<green, red>(cells, count, out);
    } else if (even == green) {
        own_samples<green, blue>(cells, count, out);
    } else {
        own_samples<blue, green>(cells, count, out);
    }
}

void plane_write_back::write(std::uint32_t /*tile*/, const selected_row& values) {
    cell* cells = &plane_.at(values.row, values.first);
    const std::uint16_t* const channels[3] = {values.red, values.green, values.blue};
    // Sites alternate between two filter colours along a row: one loop per phase, each writing
    // its two other slots.
    for (std::uint32_t phase = 0; phase < 2; ++phase) {
        const std::uint32_t own = colour_at(values.row, values.first + phase);
        const std::uint32_t k0 = own == red ? green : red;
        const std::uint32_t k1 = own == blue ? green : blue;
        const std::uint16_t* from0 = channels[k0];
        const std::uint16_t* from1 = channels[k1];
        for (std::uint32_t c = phase; c < values.count; c += 2) {
            cells[c][k0] = from0[c];
            cells[c][k1] = from1[c];
        }
    }
}

}  // namespace zel
