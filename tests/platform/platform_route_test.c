/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The platform's logging stand-in as a C program that links the library
 * sees it: verifications of a real file refused by the built-in policy
 * (its publisher is not the built-in one), with syslog taken by this program
 * (ELF interposition) so that every call to it is counted.
 *
 *   platform_route_test quiet FILE   no QUARNEL_TRACE: refusals only, at
 *                                    LOG_WARNING; handlers from many threads
 *   platform_route_test trace FILE   QUARNEL_TRACE=1: the trace at LOG_DEBUG
 */
#include <quarnel.h>
#include <quarnel/log_printf.h>

#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

/* Checks where the library's log records go by counting them at both possible ends: syslog, which
   this program defines itself, and handlers installed with QuarnelLogSetHandler. main picks one of
   two runs, and each repeats the same refused verification under different routing and compares
   the counts. A handler passes its record to Take, which adds it to a shared Sink and to a counter
   of the calling thread. Counts from one run serve as the expected values of later ones, so the
   order of the verifications matters. Failed checks only add to g_failures, which main turns into
   the exit status. */
static atomic_int g_syslogWarning, g_syslogDebug, g_syslogOther;

static void Count(int priority)
{
    /* The whole priority value is compared, so a record with facility bits added would count as
       other. */
    atomic_fetch_add(priority == LOG_WARNING ? &g_syslogWarning
                     : priority == LOG_DEBUG ? &g_syslogDebug
                                             : &g_syslogOther,
                     1);
}

void syslog(int priority, const char *format, ...)
{
    (void)format;
    Count(priority);
}

/* glibc's fortified headers turn syslog calls into this function, so without it a library built
   that way would bypass the counters. */
void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    (void)format;
    Count(priority);
}

static int g_failures;

/* The message arguments are evaluated only on failure, and the test then carries on, so one run
   can report several failures. */
#define EXPECT(cond, ...)                                            \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: FAIL: ", __FILE__, __LINE__);    \
            fprintf(stderr, __VA_ARGS__);                            \
            fputc('\n', stderr);                                     \
            ++g_failures;                                            \
        }                                                            \
    } while (0)

static const char *g_file;

/* One verification; it must be refused, as the file's publisher is not the
 * built-in one. */
static void VerifyOnce(void)
{
    EXPECT(VerifySignature(g_file) == -1, "%s verified under the built-in policy", g_file);
}

/* ---- Handlers ---- */

typedef struct Sink {
    /* Atomic because several verifying threads can be inside the same handler at once. */
    atomic_int traces, errors, wrongContext, badText;
    char firstError[512];
    atomic_int haveFirstError;
} Sink;

/* Per thread: the lines this thread's records produced, whatever sink took
 * them. */
static _Thread_local int t_lines;

static void Take(Sink *sink, int priority, int module, const char *text)
{
    /* Counts for the calling thread, so Verifier's tally matches only if the handler runs on the
       thread that verifies. */
    ++t_lines;
    if (module != QUARNEL_LOG_MODULE || strchr(text, '\n') != NULL || strstr(text, ".cpp.") == NULL)
        atomic_fetch_add(&sink->badText, 1);
    if (priority == QUARNEL_LOG_ERROR) {
        atomic_fetch_add(&sink->errors, 1);
        /* Only the caller that changes haveFirstError from 0 to 1 writes firstError, so the plain
           buffer has a single writer. */
        int expected = 0;
        if (atomic_compare_exchange_strong(&sink->haveFirstError, &expected, 1))
            snprintf(sink->firstError, sizeof sink->firstError, "%s", text);
    } else if (priority == QUARNEL_LOG_TRACE) {
        atomic_fetch_add(&sink->traces, 1);
    } else {
        atomic_fetch_add(&sink->badText, 1);
    }
}

static Sink g_sinkA, g_sinkB;

static void HandlerA(void *context, int priority, int module, const char *text)
{
    /* A record with the wrong context is still added to this handler's own sink, so the line
       totals stay comparable. */
    if (context != &g_sinkA)
        atomic_fetch_add(&g_sinkA.wrongContext, 1);
    Take(&g_sinkA, priority, module, text);
}

static void HandlerB(void *context, int priority, int module, const char *text)
{
    if (context != &g_sinkB)
        atomic_fetch_add(&g_sinkB.wrongContext, 1);
    Take(&g_sinkB, priority, module, text);
}

enum { THREADS = 8, ROUNDS = 20 };

static int g_linesPerVerification;
/* Counts verifications, not threads: one thread can add up to ROUNDS. */
static atomic_int g_threadsWrong;
static atomic_int g_stop;

static void *Verifier(void *unused)
{
    (void)unused;
    for (int i = 0; i < ROUNDS; ++i) {
        t_lines = 0;
        VerifyOnce();
        if (t_lines != g_linesPerVerification)
            atomic_fetch_add(&g_threadsWrong, 1);
    }
    return NULL;
}

static void *Switcher(void *unused)
{
    (void)unused;
    /* One handler replaces the other with no NULL between them, so syslog is never the chosen
       route while the threads run. HandlerA is in place whenever the loop ends. */
    while (!atomic_load(&g_stop)) {
        QuarnelLogSetHandler(HandlerB, &g_sinkB);
        QuarnelLogSetHandler(HandlerA, &g_sinkA);
    }
    return NULL;
}

static void Quiet(void)
{
    /* Default: the trace costs no syslog call, each refusal one at
     * LOG_WARNING. */
    VerifyOnce();
    /* The number of warnings one refusal gives is measured here, not fixed, and is the baseline
       for the checks below. */
    const int warnings = atomic_load(&g_syslogWarning);
    EXPECT(warnings >= 1, "no refusal reached syslog");
    EXPECT(atomic_load(&g_syslogDebug) == 0, "%d trace lines reached syslog", atomic_load(&g_syslogDebug));
    EXPECT(atomic_load(&g_syslogOther) == 0, "%d records at another syslog priority", atomic_load(&g_syslogOther));

    /* A handler takes every line, syslog none. */
    QuarnelLogSetHandler(HandlerA, &g_sinkA);
    t_lines = 0;
    VerifyOnce();
    /* Written before any thread starts and only read afterwards, so a plain int is enough. */
    g_linesPerVerification = t_lines;
    EXPECT(atomic_load(&g_sinkA.errors) == warnings, "handler: %d error lines, syslog had %d",
           atomic_load(&g_sinkA.errors), warnings);
    EXPECT(atomic_load(&g_sinkA.traces) > 20, "handler: only %d trace lines", atomic_load(&g_sinkA.traces));
    EXPECT(strstr(g_sinkA.firstError, ": Signing cert is not from Pravik") != NULL, "first error line: %s",
           g_sinkA.firstError);
    EXPECT(atomic_load(&g_syslogWarning) == warnings && atomic_load(&g_syslogDebug) == 0,
           "syslog called while a handler was set");

    /* Many threads verify while another switches between two handlers:
     * each line reaches one of them with its own context, and each thread
     * gets all of its lines. */
    memset(&g_sinkA, 0, sizeof g_sinkA);
    pthread_t verifiers[THREADS], switcher;
    pthread_create(&switcher, NULL, Switcher, NULL);
    for (int i = 0; i < THREADS; ++i)
        pthread_create(&verifiers[i], NULL, Verifier, NULL);
    for (int i = 0; i < THREADS; ++i)
        pthread_join(verifiers[i], NULL);
    /* Stopped only after the verifiers are joined, so switching goes on through all their work.
       The switcher must be joined before the handler is cleared below, or it could install one
       again. */
    atomic_store(&g_stop, 1);
    pthread_join(switcher, NULL);
    const int total = atomic_load(&g_sinkA.traces) + atomic_load(&g_sinkA.errors) +
                      atomic_load(&g_sinkB.traces) + atomic_load(&g_sinkB.errors);
    /* 8 threads of 20 rounds make 160 verifications; at 25 lines each, the two sinks together
       would have to hold 4000. */
    EXPECT(total == THREADS * ROUNDS * g_linesPerVerification, "threads: %d lines, want %d", total,
           THREADS * ROUNDS * g_linesPerVerification);
    EXPECT(atomic_load(&g_sinkA.errors) + atomic_load(&g_sinkB.errors) == THREADS * ROUNDS * warnings,
           "threads: %d error lines, want %d", atomic_load(&g_sinkA.errors) + atomic_load(&g_sinkB.errors),
           THREADS * ROUNDS * warnings);
    EXPECT(atomic_load(&g_threadsWrong) == 0, "%d verifications got a wrong number of lines",
           atomic_load(&g_threadsWrong));
    EXPECT(atomic_load(&g_sinkA.wrongContext) + atomic_load(&g_sinkB.wrongContext) == 0,
           "a handler got another handler's context");
    EXPECT(atomic_load(&g_sinkA.badText) + atomic_load(&g_sinkB.badText) == 0, "malformed lines");
    EXPECT(atomic_load(&g_syslogWarning) == warnings && atomic_load(&g_syslogDebug) == 0,
           "syslog called while handlers were set");

    /* Back to syslog. */
    QuarnelLogSetHandler(NULL, NULL);
    VerifyOnce();
    /* Only the first and the last verification go to syslog, hence twice the baseline: with 1
       warning each, the count is 2. */
    EXPECT(atomic_load(&g_syslogWarning) == 2 * warnings, "after the handler: %d warnings, want %d",
           atomic_load(&g_syslogWarning), 2 * warnings);
    EXPECT(atomic_load(&g_syslogDebug) == 0, "after the handler: trace lines reached syslog");
}

static void Trace(void)
{
    QuarnelLogSetHandler(HandlerA, &g_sinkA);
    VerifyOnce();
    QuarnelLogSetHandler(NULL, NULL);
    VerifyOnce();
    /* One verification went to the handler and one to syslog, so the counts must agree. A debug
       line that reached syslog during the handled one would upset the balance. */
    EXPECT(atomic_load(&g_syslogDebug) == atomic_load(&g_sinkA.traces), "QUARNEL_TRACE=1: %d debug lines, want %d",
           atomic_load(&g_syslogDebug), atomic_load(&g_sinkA.traces));
    EXPECT(atomic_load(&g_syslogWarning) == atomic_load(&g_sinkA.errors), "QUARNEL_TRACE=1: %d warnings, want %d",
           atomic_load(&g_syslogWarning), atomic_load(&g_sinkA.errors));
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "quiet") != 0 && strcmp(argv[1], "trace") != 0)) {
        fprintf(stderr, "usage: %s quiet|trace FILE\n", argv[0]);
        return 2;
    }
    g_file = argv[2];
    const char *trace = getenv("QUARNEL_TRACE");
    const int wantTrace = strcmp(argv[1], "trace") == 0;
    /* Both sides are 0 or 1, so this rejects trace mode without the variable set to 1, and quiet
       mode with it. */
    if (wantTrace != (trace != NULL && strcmp(trace, "1") == 0)) {
        fprintf(stderr, "mode %s needs QUARNEL_TRACE %s\n", argv[1], wantTrace ? "=1" : "unset");
        return 2;
    }
    if (wantTrace)
        Trace();
    else
        Quiet();
    if (g_failures != 0)
        return 1;
    printf("passed\n");
    return 0;
}
