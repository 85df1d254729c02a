// The kinds of picture file the converter writes beside PNG, for the tools of astronomy and
// microscopy that read TIFF or FITS rather than PNG, and what their headers say of a picture's
// sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

enum class picture_format : std::uint8_t { png, tiff, fits };

// The ending of a frame's picture name: "_rgb.png", "_rgb.tif" or "_rgb.fits".
constexpr std::string_view suffix_of(picture_format format) {
    switch (format) {
        case picture_format::tiff:
            return "_rgb.tif";
        case picture_format::fits:
            return "_rgb.fits";
        case picture_format::png:
            break;
    }
    return "_rgb.png";
}

// The format's name in the messages: "PNG", "TIFF" or "FITS".
constexpr std::string_view name_of(picture_format format) {
    switch (format) {
        case picture_format::tiff:
            return "TIFF";
        case picture_format::fits:
            return "FITS";
        case picture_format::png:
            break;
    }
    return "PNG";
}

// The format a command line names: "png", "tiff" or "fits"; nullopt for anything else.
constexpr std::optional<picture_format> picture_format_of(std::string_view word) {
    if (word == "png") return picture_format::png;
    if (word == "tiff") return picture_format::tiff;
    if (word == "fits") return picture_format::fits;
    return std::nullopt;
}

inline constexpr picture_format picture_formats[] = {picture_format::png, picture_format::tiff,
                                                     picture_format::fits};

// What a TIFF's description and a FITS header record of the picture's making; a PNG keeps none
// (its file stays libpng's, byte for byte).
struct picture_notes {
    std::string flat_file = {};  // the gain file used; empty: unity gains
    std::string dark_file = {};  // the master dark taken off; empty: none
    // The conversion's date, seconds since 1970 UTC; nullopt: conversion_date() at the writing.
    std::optional<std::int64_t> date = std::nullopt;
};

// Now, or SOURCE_DATE_EPOCH where that holds a number of seconds: a build or a test that sets
// it gets the same file from the same frame.
std::int64_t conversion_date();

// The program as the TIFF's Software tag and the FITS header name it: "zel2rgb VERSION".
std::string software_name();

// A header's account of the sources: "gain file NAME, dark file NAME", "none" for either unused.
std::string sources_description(const picture_notes& notes);

}  // namespace zel
