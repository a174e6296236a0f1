// The workbook writer library (libxlsxwriter) is loaded by bmuctl only when a
// workbook is written, not at start-up.
//
// Loading it at start-up also loads what it links (libcrypto among them) and
// makes the dynamic loader resolve several thousand symbols before main():
// more work than a whole poll cycle, paid by every bmuctl command. Instead,
// bmuctl defines the writer functions the export uses; each looks its real
// function up on first use and calls it. bmuctl is linked with --as-needed,
// so with every used function defined here the library is left out of its
// start-up list (CMakeLists.txt). A function of the library used by the
// export but missing here makes the linker keep the library at start-up
// again: it still works, only the start-up cost comes back.

#ifdef BMU_XLSXWRITER_SONAME

#include <xlsxwriter.h>

#include <dlfcn.h>

#include <cstdio>

namespace {

void *writerLibrary()
{
    static void *const handle = [] {
        void *h = dlopen(BMU_XLSXWRITER_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *reason = dlerror();
            std::fprintf(stderr, "bmuctl: the workbook library cannot be loaded: %s\n",
                         reason ? reason : BMU_XLSXWRITER_SONAME);
        }
        return h;
    }();
    return handle;
}

template <typename F>
F writerFunction(const char *name)
{
    void *h = writerLibrary();
    return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

} // namespace

// A function that returns a value; `fallback` when the library is missing.
#define BMU_WRITER_FUNCTION(ret, name, params, args, fallback)                                                     \
    extern "C" ret name params                                                                                     \
    {                                                                                                              \
        using Fn = ret(*) params;                                                                                  \
        static const Fn fn = writerFunction<Fn>(#name);                                                            \
        return fn ? fn args : fallback;                                                                            \
    }

// A function without a result.
#define BMU_WRITER_PROCEDURE(name, params, args)                                                                   \
    extern "C" void name params                                                                                    \
    {                                                                                                              \
        using Fn = void(*) params;                                                                                 \
        static const Fn fn = writerFunction<Fn>(#name);                                                            \
        if (fn)                                                                                                    \
            fn args;                                                                                               \
    }

// Without the library no workbook starts (workbook_new_opt gives none), so the
// functions that take a workbook, sheet or format are never reached.
BMU_WRITER_FUNCTION(lxw_workbook *, workbook_new_opt, (const char *filename, lxw_workbook_options *options),
                    (filename, options), nullptr)
BMU_WRITER_FUNCTION(lxw_format *, workbook_add_format, (lxw_workbook * workbook), (workbook), nullptr)
BMU_WRITER_FUNCTION(lxw_worksheet *, workbook_add_worksheet, (lxw_workbook * workbook, const char *sheetname),
                    (workbook, sheetname), nullptr)
BMU_WRITER_FUNCTION(lxw_error, workbook_close, (lxw_workbook * workbook), (workbook), LXW_ERROR_MEMORY_MALLOC_FAILED)
BMU_WRITER_FUNCTION(char *, lxw_strerror, (lxw_error error_num), (error_num), nullptr)

BMU_WRITER_PROCEDURE(format_set_align, (lxw_format * format, uint8_t alignment), (format, alignment))
BMU_WRITER_PROCEDURE(format_set_bg_color, (lxw_format * format, lxw_color_t color), (format, color))
BMU_WRITER_PROCEDURE(format_set_bold, (lxw_format * format), (format))
BMU_WRITER_PROCEDURE(format_set_border, (lxw_format * format, uint8_t style), (format, style))
BMU_WRITER_PROCEDURE(format_set_border_color, (lxw_format * format, lxw_color_t color), (format, color))
BMU_WRITER_PROCEDURE(format_set_font_color, (lxw_format * format, lxw_color_t color), (format, color))
BMU_WRITER_PROCEDURE(format_set_font_size, (lxw_format * format, double size), (format, size))
BMU_WRITER_PROCEDURE(format_set_num_format, (lxw_format * format, const char *num_format), (format, num_format))
BMU_WRITER_PROCEDURE(format_set_pattern, (lxw_format * format, uint8_t index), (format, index))
BMU_WRITER_PROCEDURE(format_set_text_wrap, (lxw_format * format), (format))

BMU_WRITER_FUNCTION(lxw_error, worksheet_merge_range,
                    (lxw_worksheet * worksheet, lxw_row_t first_row, lxw_col_t first_col, lxw_row_t last_row,
                     lxw_col_t last_col, const char *string, lxw_format *format),
                    (worksheet, first_row, first_col, last_row, last_col, string, format),
                    LXW_ERROR_MEMORY_MALLOC_FAILED)
BMU_WRITER_FUNCTION(lxw_error, worksheet_set_column,
                    (lxw_worksheet * worksheet, lxw_col_t first_col, lxw_col_t last_col, double width,
                     lxw_format *format),
                    (worksheet, first_col, last_col, width, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
BMU_WRITER_FUNCTION(lxw_error, worksheet_set_row,
                    (lxw_worksheet * worksheet, lxw_row_t row, double height, lxw_format *format),
                    (worksheet, row, height, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
BMU_WRITER_FUNCTION(lxw_error, worksheet_write_blank,
                    (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, lxw_format *format),
                    (worksheet, row, col, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
BMU_WRITER_FUNCTION(lxw_error, worksheet_write_boolean,
                    (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, int value, lxw_format *format),
                    (worksheet, row, col, value, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
BMU_WRITER_FUNCTION(lxw_error, worksheet_write_number,
                    (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, double number, lxw_format *format),
                    (worksheet, row, col, number, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
BMU_WRITER_FUNCTION(lxw_error, worksheet_write_string,
                    (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, const char *string,
                     lxw_format *format),
                    (worksheet, row, col, string, format), LXW_ERROR_MEMORY_MALLOC_FAILED)

#endif // BMU_XLSXWRITER_SONAME
