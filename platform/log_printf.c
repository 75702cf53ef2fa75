/* SPDX-License-Identifier: Apache-2.0 */
/*
 * log_printf.c: stand-in for the platform's logging service on machines that
 * lack it. Each line goes to the caller's handler when one is set
 * (QuarnelLogSetHandler), else to syslog: priority 2 at LOG_WARNING, every
 * other one at LOG_DEBUG, and those only when QUARNEL_TRACE=1 was set. A
 * trace record that nobody takes costs a thread-local and an atomic load: no
 * formatting, no system call (a verification logs some 2,000 of them).
 *
 * Byte dumps arrive as one record per byte, without a final newline; such
 * records are joined per thread (a continuation drops its own location
 * prefix) and delivered as one line when a record with a final newline
 * arrives or the pending line is full. A record longer than RECORD_MAX - 1
 * characters is cut and ends its line. Control characters are escaped so that
 * no record can forge another line.
 */
#include "quarnel/log_printf.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

enum { PENDING_MAX = 4096, RECORD_MAX = 2048 };

static const char LOCATION_PREFIX[] = "%s.%d.%s: ";

static _Thread_local char t_pending[PENDING_MAX];
static _Thread_local size_t t_pendingLen;
static _Thread_local int t_pendingError;
static _Thread_local int t_pendingModule;

/* ---- QUARNEL_TRACE, read on the first record ----
 * Threads that race both read the same environment and store the same
 * answer. */
enum { TRACE_UNKNOWN = 0, TRACE_OFF = 1, TRACE_ON = 2 };
static atomic_int g_trace = TRACE_UNKNOWN;

static int TraceToSyslog(void)
{
    int state = atomic_load_explicit(&g_trace, memory_order_relaxed);
    if (state == TRACE_UNKNOWN) {
        const char *value = getenv("QUARNEL_TRACE");
        state = value != NULL && strcmp(value, "1") == 0 ? TRACE_ON : TRACE_OFF;
        atomic_store_explicit(&g_trace, state, memory_order_relaxed);
    }
    return state == TRACE_ON;
}

/* ---- The caller's handler ----
 * The function and its context change together: a writer makes the sequence
 * odd, stores both, and makes it even again; a reader that saw the same even
 * sequence before and after its loads has a pair of one writer. Readers write
 * nothing shared, so threads that log at once do not contend. */
static atomic_uint g_handlerSeq;
static _Atomic(QuarnelLogHandler) g_handler;
static _Atomic(void *) g_handlerContext;
/* Whether a handler is set, for the fast path of a trace record. */
static atomic_int g_handlerSet;

void QuarnelLogSetHandler(QuarnelLogHandler handler, void *context)
{
    unsigned seq = atomic_load_explicit(&g_handlerSeq, memory_order_relaxed);
    for (;;) {
        if ((seq & 1u) != 0) {
            seq = atomic_load_explicit(&g_handlerSeq, memory_order_relaxed);
            continue;
        }
        if (atomic_compare_exchange_weak_explicit(&g_handlerSeq, &seq, seq + 1u, memory_order_relaxed,
                                                  memory_order_relaxed))
            break;
    }
    atomic_thread_fence(memory_order_release);
    atomic_store_explicit(&g_handler, handler, memory_order_relaxed);
    atomic_store_explicit(&g_handlerContext, context, memory_order_relaxed);
    atomic_store_explicit(&g_handlerSet, handler != NULL, memory_order_relaxed);
    atomic_store_explicit(&g_handlerSeq, seq + 2u, memory_order_release);
}

static QuarnelLogHandler CurrentHandler(void **pContext)
{
    for (;;) {
        unsigned before = atomic_load_explicit(&g_handlerSeq, memory_order_acquire);
        QuarnelLogHandler handler = atomic_load_explicit(&g_handler, memory_order_relaxed);
        void *context = atomic_load_explicit(&g_handlerContext, memory_order_relaxed);
        atomic_thread_fence(memory_order_acquire);
        unsigned after = atomic_load_explicit(&g_handlerSeq, memory_order_relaxed);
        if (before == after && (before & 1u) == 0) {
            *pContext = context;
            return handler;
        }
    }
}

/* ---- Lines ---- */

static void Flush(void)
{
    if (t_pendingLen == 0)
        return;
    /* The line leaves the thread's buffer first: a handler may log again. */
    char line[PENDING_MAX + 1];
    memcpy(line, t_pending, t_pendingLen);
    line[t_pendingLen] = '\0';
    const int error = t_pendingError;
    const int module = t_pendingModule;
    t_pendingLen = 0;
    t_pendingError = 0;

    void *context = NULL;
    QuarnelLogHandler handler = CurrentHandler(&context);
    if (handler != NULL)
        handler(context, error ? QUARNEL_LOG_ERROR : QUARNEL_LOG_TRACE, module, line);
    else if (error)
        syslog(LOG_WARNING, "%s", line);
    else if (TraceToSyslog())
        syslog(LOG_DEBUG, "%s", line);
}

/* Appends a record's text to the thread's line; a full line is delivered
 * and the rest of the record begins the next one. */
static void AppendEscaped(const char *text, size_t len, int error, int module)
{
    if (t_pendingLen == 0)
        t_pendingModule = module;
    if (error)
        t_pendingError = 1;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        char piece[5] = {(char)c};
        size_t n = 1;
        if (c < 0x20 || c == 0x7F)
            n = (size_t)snprintf(piece, sizeof piece, "\\x%02x", c);
        if (t_pendingLen + n > PENDING_MAX) {
            Flush();
            t_pendingModule = module;
            t_pendingError = error;
        }
        memcpy(t_pending + t_pendingLen, piece, n);
        t_pendingLen += n;
    }
}

void log_printf(int priority, int module, const char *format, ...)
{
    const int error = priority == QUARNEL_LOG_ERROR;
    /* A trace nobody takes, with no line of this thread pending that it
     * could continue: nothing to do. */
    if (!error && t_pendingLen == 0 && !atomic_load_explicit(&g_handlerSet, memory_order_relaxed) &&
        !TraceToSyslog())
        return;

    char record[RECORD_MAX];
    va_list ap;
    int n;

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
    AppendEscaped(record, len, error, module);
    if (complete || t_pendingLen == 0)
        Flush();
}
