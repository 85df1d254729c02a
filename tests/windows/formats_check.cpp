// The Windows builds' libtiff and CFITSIO, linked as the programs link them: a deflated 16-bit
// RGB TIFF written to memory through TIFFClientOpen and a FITS cube through fits_create_memfile,
// each read back from memory and its pixels compared. Prints both sizes; any difference or
// library error ends with status 1. Built and run under wine by scripts/windows.sh.
#include <fitsio.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The picture holds 5 * 3 * 3 = 45 samples, 90 bytes; both round trips take their loop bounds and
// offsets from these two.
constexpr int width = 5;
constexpr int height = 3;

// Values that differ in both bytes, so that a swapped byte order shows.
std::vector<std::uint16_t> test_pixels() {
    std::vector<std::uint16_t> pixels(width * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The cast keeps the low 16 bits, so the values wrap: i = 16 gives 65841, stored as 305.
        // The factor is odd, so all 45 values are distinct and a sample out of place shows.
        pixels[i] = static_cast<std::uint16_t>(i * 4099 + 257);
    }
    return pixels;
}

// The caller owns it and must keep it alive while a TIFF is open on it. The position may lie past
// the end of the bytes after a seek.
struct Memory {
    std::vector<unsigned char> bytes;
    std::size_t position = 0;
};

Memory& memory_of(thandle_t handle) {
    return *static_cast<Memory*>(handle);
}

tmsize_t memory_read(thandle_t handle, void* data, tmsize_t size) {
    Memory& m = memory_of(handle);
    // Clamping the position first keeps the unsigned subtraction from wrapping: at position 100 of
    // 90 bytes it gives 90 - 90 = 0, an end of file.
    std::size_t n = std::min(static_cast<std::size_t>(size),
                             m.bytes.size() - std::min(m.position, m.bytes.size()));
    std::memcpy(data, m.bytes.data() + m.position, n);
    m.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t handle, void* data, tmsize_t size) {
    Memory& m = memory_of(handle);
    std::size_t end = m.position + static_cast<std::size_t>(size);
    // Only grows, so a write over earlier bytes keeps what follows them. A write that starts past
    // the end leaves zeros in the gap.
    if (end > m.bytes.size()) m.bytes.resize(end);
    std::memcpy(m.bytes.data() + m.position, data, static_cast<std::size_t>(size));
    m.position = end;
    return size;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    Memory& m = memory_of(handle);
    std::size_t base = whence == SEEK_CUR ? m.position : whence == SEEK_END ? m.bytes.size() : 0;
    // A negative offset arrives as a huge unsigned value, and the wrapping addition still lands
    // before the base.
    m.position = base + static_cast<std::size_t>(offset);
    return m.position;
}

// Nothing is released here, so the written bytes outlive TIFFClose and can be opened again.
int memory_close(thandle_t) {
    return 0;
}
toff_t memory_size(thandle_t handle) {
    return memory_of(handle).bytes.size();
}
// Zero tells libtiff that the file cannot be mapped, which sends its reads through memory_read.
int no_map(thandle_t, void**, toff_t*) {
    return 0;
}
void no_unmap(thandle_t, void*, toff_t) {}

TIFF* open_memory(const char* mode, Memory& m) {
    return TIFFClientOpen("memory", mode, &m, memory_read, memory_write, memory_seek, memory_close,
                          memory_size, no_map, no_unmap);
}

bool tiff_round_trip(const std::vector<std::uint16_t>& pixels, std::size_t& size) {
    Memory m;
    TIFF* out = open_memory("w", m);
    if (out == nullptr) return false;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<std::uint16_t> row(width * 3);
    bool written = true;
    for (int y = 0; y < height && written; ++y) {
        // Copied because TIFFWriteScanline takes a buffer that is not const. Row y starts at
        // sample y * 15.
        std::copy_n(pixels.begin() + y * width * 3, width * 3, row.begin());
        written = TIFFWriteScanline(out, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
    // Closing writes out the pending strip and the directory, so the size is taken only
    // afterwards.
    TIFFClose(out);
    if (!written) return false;
    size = m.bytes.size();

    // The write left the position elsewhere, and the header is read from offset 0.
    m.position = 0;
    TIFF* in = open_memory("r", m);
    if (in == nullptr) return false;
    std::uint16_t compression = 0;
    TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
    // Equal pixels alone would not show that the deflate codec was used.
    bool same = compression == COMPRESSION_ADOBE_DEFLATE;
    for (int y = 0; y < height && same; ++y) {
        same = TIFFReadScanline(in, row.data(), static_cast<std::uint32_t>(y), 0) == 1 &&
               std::equal(row.begin(), row.end(), pixels.begin() + y * width * 3);
    }
    TIFFClose(in);
    return same;
}

bool fits_round_trip(const std::vector<std::uint16_t>& pixels, std::size_t& size) {
    // CFITSIO calls do nothing once the status is nonzero, so the first error is carried through
    // to the check at the end.
    int status = 0;
    std::size_t capacity = 2880;
    void* buffer = std::malloc(capacity);
    fitsfile* out = nullptr;
    // CFITSIO moves the buffer with realloc as the file grows and updates both variables through
    // these pointers, so they must outlive the open file.
    fits_create_memfile(&out, &buffer, &capacity, 2880, std::realloc, &status);
    std::array<long, 3> axes{width, height, 3};
    fits_create_img(out, USHORT_IMG, 3, axes.data(), &status);
    // The planes one after the other, as FITS keeps them.
    std::vector<std::uint16_t> planes(pixels.size());
    for (int p = 0; p < width * height; ++p) {
        // Pixel 7, channel 2 goes from sample 7 * 3 + 2 = 23 to 2 * 15 + 7 = 37.
        for (int c = 0; c < 3; ++c) planes[c * width * height + p] = pixels[p * 3 + c];
    }
    fits_write_img(out, TUSHORT, 1, static_cast<LONGLONG>(planes.size()), planes.data(), &status);
    fits_close_file(out, &status);
    size = capacity;
    bool same = status == 0 && size % 2880 == 0 && std::memcmp(buffer, "SIMPLE  =", 9) == 0;

    fitsfile* in = nullptr;
    std::vector<std::uint16_t> back(planes.size());
    int any_null = 0;
    fits_open_memfile(&in, "memory", READONLY, &buffer, &capacity, 0, nullptr, &status);
    fits_read_img(in, TUSHORT, 1, static_cast<LONGLONG>(back.size()), nullptr, back.data(),
                  &any_null, &status);
    fits_close_file(in, &status);
    // Freed only after the reader is closed, since it works directly on this buffer.
    std::free(buffer);
    if (status != 0) {
        char text[FLEN_STATUS];
        fits_get_errstatus(status, text);
        std::fprintf(stderr, "CFITSIO: %s\n", text);
        return false;
    }
    return same && back == planes;
}

}  // namespace

int main() {
    TIFFSetWarningHandler(nullptr);
    std::vector<std::uint16_t> pixels = test_pixels();
    std::size_t tiff_size = 0;
    std::size_t fits_size = 0;
    bool tiff = tiff_round_trip(pixels, tiff_size);
    // Run even when the TIFF failed, so that both results are printed.
    bool fits = fits_round_trip(pixels, fits_size);
    std::printf("libtiff %d.%d.%d: %zu byte TIFF, %s\n", TIFFLIB_MAJOR_VERSION,
                TIFFLIB_MINOR_VERSION, TIFFLIB_MICRO_VERSION, tiff_size,
                tiff ? "read back the same" : "FAILED");
    std::printf("CFITSIO %d.%d.%d: %zu byte FITS, %s\n", CFITSIO_MAJOR, CFITSIO_MINOR,
                CFITSIO_MICRO, fits_size, fits ? "read back the same" : "FAILED");
    return tiff && fits ? 0 : 1;
}
