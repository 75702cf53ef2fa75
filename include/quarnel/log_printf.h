/* SPDX-License-Identifier: Apache-2.0 */
/*
 * quarnel/log_printf.h: the platform's logging service, as the library calls
 * it, and the stand-in's routing of records to a caller's function.
 *
 * The library sends every record to log_printf: a priority
 * (QUARNEL_LOG_ERROR for refusals and failures, QUARNEL_LOG_TRACE for the
 * trace), the module QUARNEL_LOG_MODULE and a printf-style text that begins
 * with the location "file.line.function: ". A program that defines its own
 * log_printf receives every record of the library instead of the platform.
 *
 * The stand-in (libquarnel-platform.so.1) is quiet by default: errors go to
 * syslog at LOG_WARNING, and trace records are dropped at once, with no
 * formatting and no system call, unless the environment holds
 * QUARNEL_TRACE=1 (read once, at the first trace record; the trace then goes
 * to syslog at LOG_DEBUG).
 * QuarnelLogSetHandler routes every record, traces included, to a caller's
 * function instead.
 */
#ifndef QUARNEL_LOG_PRINTF_H
#define QUARNEL_LOG_PRINTF_H

#ifdef __cplusplus
extern "C" {
#endif

#define QUARNEL_LOG_ERROR 2
#define QUARNEL_LOG_TRACE 9
#define QUARNEL_LOG_MODULE 5

void log_printf(int priority, int module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/*
 * A caller's sink for records: |text| is one line without its newline
 * (a byte dump's records joined, control characters escaped as \xNN), valid
 * only during the call; |priority| is QUARNEL_LOG_ERROR when any record of
 * the line was one. It is called on the thread that logged, from any number
 * of threads at once, and may itself change the handler.
 */
typedef void (*QuarnelLogHandler)(void *context, int priority, int module, const char *text);

/*
 * Routes every record of the stand-in to |handler| with |context|, or back
 * to syslog when |handler| is NULL. Safe to call while other threads log:
 * each line goes whole to either the old or the new handler, always with
 * that handler's own context. A line already being delivered on another
 * thread may still reach the old handler after this returns, so keep the old
 * context alive until the verifications running meanwhile have returned.
 */
void QuarnelLogSetHandler(QuarnelLogHandler handler, void *context);

#ifdef __cplusplus
}
#endif

#endif
