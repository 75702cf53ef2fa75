/* SPDX-License-Identifier: Apache-2.0 */
/*
 * log_printf.c: stand-in for the platform's logging service on machines that
 * lack it. Records go to syslog: priority 2 as LOG_CRIT, every other one as
 * LOG_DEBUG. Byte dumps arrive as one record per byte, without a final
 * newline; such records are joined per thread (a continuation drops its own
 * location prefix) and sent as one line when a record with a final newline
 * arrives or the pending line is full. A record longer than RECORD_MAX - 1
 * characters is cut and ends its line. Control characters are escaped so that
 * no record can forge another line.
 */
#include "log_printf.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

enum { PENDING_MAX = 4096, RECORD_MAX = 2048 };

static const char LOCATION_PREFIX[] = "%s.%d.%s: ";

static _Thread_local char t_pending[PENDING_MAX];
static _Thread_local size_t t_pendingLen;
static _Thread_local int t_pendingCritical;

static void Flush(void)
{
    if (t_pendingLen == 0)
        return;
    syslog(t_pendingCritical ? LOG_CRIT : LOG_DEBUG, "%.*s", (int)t_pendingLen, t_pending);
    t_pendingLen = 0;
    t_pendingCritical = 0;
}

static void AppendEscaped(const char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        char piece[5] = {(char)c};
        size_t n = 1;
        if (c < 0x20 || c == 0x7F)
            n = (size_t)snprintf(piece, sizeof piece, "\\x%02x", c);
        if (t_pendingLen + n > PENDING_MAX)
            Flush();
        memcpy(t_pending + t_pendingLen, piece, n);
        t_pendingLen += n;
    }
}

void log_printf(int priority, int module, const char *format, ...)
{
    char record[RECORD_MAX];
    va_list ap;
    int n;
    (void)module;

    va_start(ap, format);
    if (t_pendingLen != 0 && strncmp(format, LOCATION_PREFIX, sizeof LOCATION_PREFIX - 1) == 0) {
        /* A continuation of a pending line: its location is already there. */
        (void)va_arg(ap, const char *);
        (void)va_arg(ap, int);
        (void)va_arg(ap, const char *);
        n = vsnprintf(record, sizeof record, format + sizeof LOCATION_PREFIX - 1, ap);
    } else {
        n = vsnprintf(record, sizeof record, format, ap);
    }
    va_end(ap);
    if (n < 0)
        return;

    /* A record cut to fit has lost its final newline: it ends its line all
     * the same, so that the next record keeps a line (and prefix) of its own. */
    const int cut = (size_t)n >= sizeof record;
    size_t len = cut ? sizeof record - 1 : (size_t)n;
    const int newline = !cut && len > 0 && record[len - 1] == '\n';
    const int complete = cut || newline;
    if (newline)
        --len;
    if (priority == 2)
        t_pendingCritical = 1;
    AppendEscaped(record, len);
    if (complete || t_pendingLen == 0)
        Flush();
}
