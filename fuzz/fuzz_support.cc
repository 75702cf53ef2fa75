// fuzz_support.cc: the fuzz targets' log_printf.
#include <cstdarg>
#include <cstdio>

#include "fuzz_support.h"

// Records of the library are formatted (so that a bad format or argument
// shows under the sanitizers) and dropped.
extern "C" __attribute__((visibility("default"))) void log_printf(int, int, const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
}
