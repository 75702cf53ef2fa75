/* verify_file.c: verifies each file named on the command line with
 * VerifySignature, the whole-process figure of compare.sh; a plain C11
 * caller of the public interface. The trace is dropped, or printed to
 * stderr with -v. Exit status 0 when every file verifies, 1 otherwise.
 *
 *   verify_file [-v] FILE ...
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "quarnel.h"

static int g_verbose = 0;

void log_printf(int priority, int module, const char *format, ...)
{
    (void)priority;
    (void)module;
    if (!g_verbose)
        return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

int main(int argc, char **argv)
{
    int status = 0;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            g_verbose = 1;
            continue;
        }
        ++files;
        if (VerifySignature(argv[i]) != 0)
            status = 1;
    }
    if (files == 0) {
        fprintf(stderr, "usage: %s [-v] FILE ...\n", argv[0]);
        return 2;
    }
    return status;
}
