/*
 * Finds the TIFF and FITS library functions at run time with dlopen and dlsym and hands them out
 * as tables of typed pointers. Each accessor gives load a table and a lambda that pairs its
 * entries with symbol names; load returns the table's address only when every name was found, else
 * a message. The outcome, failure included, is kept in a static, so a failed load is not tried
 * again.
 */
#include "output/picture_libraries.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace zel {

namespace {

// Each entry found by name in the library opened as `soname` (the build's, from its SONAME).
template <typename Functions, typename Fill>
loaded_library<Functions> load(const char* soname, Functions& functions, Fill fill) {
    // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency shows
    // as a failed load and not in the middle of a picture.
    void* const handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    // dlerror's text is copied into problem at once, before another dl call can replace it.
    if (handle == nullptr) return {nullptr, dlerror()};
    bool complete = true;
    std::string missing;
    const auto find = [&](auto& entry, const char* name) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(handle, name));
        if (entry == nullptr && complete) {
            complete = false;
            missing = std::string(soname) + " has no " + name;
        }
    };
    fill(functions, find);
    // Kept open for the process: its functions stay in use until the end.
    if (!complete) return {nullptr, missing};
    return {&functions, {}};
}

}  // namespace

const loaded_library<tiff_functions>& tiff_library() {
    static tiff_functions functions{};
    static const loaded_library<tiff_functions> library =
        load(ZEL_TIFF_SONAME, functions, [](tiff_functions& f, const auto& find) {
            find(f.options_alloc, "TIFFOpenOptionsAlloc");
            find(f.options_free, "TIFFOpenOptionsFree");
            find(f.set_error_handler, "TIFFOpenOptionsSetErrorHandlerExtR");
            find(f.set_warning_handler, "TIFFOpenOptionsSetWarningHandlerExtR");
            find(f.client_open, "TIFFClientOpenExt");
            find(f.set_field, "TIFFSetField");
            find(f.write_encoded_strip, "TIFFWriteEncodedStrip");
            find(f.write_directory, "TIFFWriteDirectory");
            find(f.close, "TIFFClose");
        });
    return library;
}

const loaded_library<fits_functions>& fits_library() {
    static fits_functions functions{};
    static const loaded_library<fits_functions> library =
        load(ZEL_CFITSIO_SONAME, functions, [](fits_functions& f, const auto& find) {
            // CFITSIO exports these short names; the long fits_ ones are mostly macros of its
            // header.
            find(f.create_memfile, "ffimem");
            find(f.create_img, "ffcrim");
            find(f.write_key_str, "ffpkys");
            find(f.write_key_longstr, "ffpkls");
            find(f.write_key, "ffpky");
            find(f.write_comment, "ffpcom");
            find(f.write_img, "ffppr");
            find(f.get_hduaddrll, "ffghadll");
            find(f.close_file, "ffclos");
            find(f.get_errstatus, "ffgerr");
            find(f.clear_errmsg, "ffcmsg");
            find(f.encode_chksum, "ffesum");
            find(f.is_reentrant, "fits_is_reentrant");
        });
    return library;
}

}  // namespace zel
