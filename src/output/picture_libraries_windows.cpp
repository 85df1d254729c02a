/*
 * Fills the same two function tables from the addresses the linker resolved, so both accessors
 * hand back a table with an empty problem and their callers need no case for this platform.
 */
#include "output/picture_libraries.hpp"

namespace zel {

// Linked statically into the program: no DLL to load, nothing a run pays before it writes one.
const loaded_library<tiff_functions>& tiff_library() {
    // The initialisers go by position and must follow the order of the struct's members: the error
    // and warning setters share one type, so swapping them would still compile.
    static const tiff_functions functions{TIFFOpenOptionsAlloc,
                                          TIFFOpenOptionsFree,
                                          TIFFOpenOptionsSetErrorHandlerExtR,
                                          TIFFOpenOptionsSetWarningHandlerExtR,
                                          TIFFClientOpenExt,
                                          TIFFSetField,
                                          TIFFWriteEncodedStrip,
                                          TIFFWriteDirectory,
                                          TIFFClose};
    static const loaded_library<tiff_functions> library{&functions, {}};
    return library;
}

const loaded_library<fits_functions>& fits_library() {
    static const fits_functions functions{ffimem, ffcrim, ffpkys,           ffpkls, ffpky,
                                          ffpcom, ffppr,  ffghadll,         ffclos, ffgerr,
                                          ffcmsg, ffesum, fits_is_reentrant};
    static const loaded_library<fits_functions> library{&functions, {}};
    return library;
}

}  // namespace zel
