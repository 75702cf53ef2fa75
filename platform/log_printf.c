/*
 * log_printf.c: stand-in for the platform's logging service on machines that
 * lack it. Records go to syslog: priority 2 as LOG_CRIT, every other one as
 * LOG_DEBUG. Byte dumps arrive as one record per byte, without a final
 * newline; such records are joined per thread and sent as one line when a
 * record with a final newline arrives (or the pending line grows too long).
 * Control characters are escaped so that no record can forge another line.
 */
#include "log_printf.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

enum { PENDING_MAX = 4096, RECORD_MAX = 2048 };

static _Thread_local char t_pending[PENDING_MAX];
static _Thread_local size_t t_pendingLen;
static _Thread_local int t_pendingPriority;

static void Flush(void)
{
    if (t_pendingLen == 0)
        return;
    syslog(t_pendingPriority == 2 ? LOG_CRIT : LOG_DEBUG, "%.*s", (int)t_pendingLen, t_pending);
    t_pendingLen = 0;
    t_pendingPriority = 9;
}

/* Appends |text| escaped; returns 0 when the pending line had no room. */
static int AppendEscaped(const char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        char esc[5];
        size_t n = 1;
        esc[0] = (char)c;
        if (c < 0x20 || c == 0x7F) {
            n = (size_t)snprintf(esc, sizeof esc, "\\x%02x", c);
        }
        if (t_pendingLen + n > PENDING_MAX) {
            Flush();
            if (n > PENDING_MAX)
                return 0;
        }
        memcpy(t_pending + t_pendingLen, esc, n);
        t_pendingLen += n;
    }
    return 1;
}

void log_printf(int priority, int module, const char *format, ...)
{
    char record[RECORD_MAX];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(record, sizeof record, format, ap);
    va_end(ap);
    (void)module;
    if (n < 0)
        return;
    size_t len = (size_t)n < sizeof record ? (size_t)n : sizeof record - 1;
    int complete = len > 0 && record[len - 1] == '\n';
    if (complete)
        --len;
    if (t_pendingLen == 0)
        t_pendingPriority = 9;
    if (priority == 2)
        t_pendingPriority = 2;
    AppendEscaped(record, len);
    if (complete)
        Flush();
}
