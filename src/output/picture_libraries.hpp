// libtiff's and CFITSIO's functions, as the TIFF and FITS writers call them. On Linux and the
// BSDs the libraries are loaded at the first TIFF or FITS, not at the start of every run: Debian's
// CFITSIO brings libcurl and 35 more shared libraries with it, which cost each run of the program,
// PNG-only ones too, 5.4 ms and 8 MB (0.8 ms -> 6.2 ms for --version) and made runs under a tight
// address-space limit fail before main. The Windows builds link both statically and take the
// functions as they are.
#pragma once

#include <fitsio.h>
#include <tiffio.h>

#include <string>

namespace zel {

struct tiff_functions {
    decltype(&TIFFOpenOptionsAlloc) options_alloc;
    decltype(&TIFFOpenOptionsFree) options_free;
    decltype(&TIFFOpenOptionsSetErrorHandlerExtR) set_error_handler;
    decltype(&TIFFOpenOptionsSetWarningHandlerExtR) set_warning_handler;
    decltype(&TIFFClientOpenExt) client_open;
    decltype(&TIFFSetField) set_field;
    decltype(&TIFFWriteEncodedStrip) write_encoded_strip;
    decltype(&TIFFWriteDirectory) write_directory;
    decltype(&TIFFClose) close;
};

struct fits_functions {
    decltype(&ffimem) create_memfile;
    decltype(&ffcrim) create_img;
    decltype(&ffpkys) write_key_str;
    decltype(&ffpkls) write_key_longstr;
    decltype(&ffpky) write_key;
    decltype(&ffpcom) write_comment;
    decltype(&ffppr) write_img;
    decltype(&ffghadll) get_hduaddrll;
    decltype(&ffclos) close_file;
    decltype(&ffgerr) get_errstatus;
    decltype(&ffcmsg) clear_errmsg;
    decltype(&ffesum) encode_chksum;
    decltype(&fits_is_reentrant) is_reentrant;
};

// The functions, loaded once for the process; `functions` is nullptr where the library could not
// be had, and `problem` says why (the loader's words).
template <typename Functions>
struct loaded_library {
    const Functions* functions = nullptr;
    std::string problem;
};

const loaded_library<tiff_functions>& tiff_library();
const loaded_library<fits_functions>& fits_library();

}  // namespace zel
