/* SPDX-License-Identifier: Apache-2.0 */
/* verify_file.c: verifies each file named on the command line with
 * VerifySignature, the whole-process figure of compare.py; a plain C11
 * caller of the public interface. The trace is dropped, or printed to
 * stderr with -v. With -t, the files are verified with a policy whose only
 * trusted thumbprint is HEX (40 hex digits, the SHA-1 of a certificate that
 * ends the chain, as bench/make-data.sh writes it to root.sha1) and the
 * built-in publisher. With -p, they are verified with VerifyFile under a
 * prepared policy: the built-in publisher and every certificate of the PEM
 * file as anchors (as quarnel-verify --trust-pem and sbverify --cert take
 * them). Exit status 0 when every file verifies, 1 otherwise.
 * verify_file_platform is the same program without a log_printf of its own:
 * the library's records go to the platform library as installed.
 *
 *   verify_file [-v] [-t HEX | -p PEM] FILE ...
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarnel.h"

static int g_verbose = 0;

/* verify_file_platform defines none: the records go to the platform library
 * as installed (quiet by default), and -v changes nothing. */
#ifndef QUARNEL_BENCH_PLATFORM_LOG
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
#endif

/* 1 when |text| is 40 hex digits, stored in |out|. */
static int ParseThumbprint(const char *text, uint8_t out[20])
{
    if (strlen(text) != 40)
        return 0;
    for (int i = 0; i < 20; ++i) {
        unsigned value = 0;
        if (sscanf(text + 2 * i, "%2x", &value) != 1)
            return 0;
        out[i] = (uint8_t)value;
    }
    return 1;
}

/* A policy of the built-in publisher and the anchors in the PEM file at
 * |path|; NULL on failure. */
static TrustPolicy *PemPolicy(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return NULL;
    char *text = NULL;
    size_t size = 0, cap = 0;
    for (;;) {
        if (size == cap) {
            char *grown = realloc(text, cap = cap ? 2 * cap : 65536);
            if (grown == NULL)
                break;
            text = grown;
        }
        const size_t got = fread(text + size, 1, cap - size, f);
        size += got;
        if (got == 0)
            break;
    }
    fclose(f);
    TrustPolicy *policy = TrustPolicyCreate();
    uint32_t added = 0;
    if (policy == NULL || text == NULL || TrustPolicyAddPublisher(policy, "Pravik Technology Inc.") != 0 ||
        TrustPolicyAddAnchorsPem(policy, text, size, &added) != 0 || added == 0) {
        TrustPolicyFree(policy);
        policy = NULL;
    }
    free(text);
    return policy;
}

int main(int argc, char **argv)
{
    TrustPolicy *prepared = NULL;
    int status = 0;
    int files = 0;
    uint8_t trusted[1][20];
    VerifyPolicy policy;
    memset(&policy, 0, sizeof policy);
    const VerifyPolicy *pPolicy = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            g_verbose = 1;
            continue;
        }
        if (strcmp(argv[i], "-t") == 0) {
            if (i + 1 >= argc || !ParseThumbprint(argv[i + 1], trusted[0])) {
                fprintf(stderr, "%s: -t needs 40 hex digits\n", argv[0]);
                return 2;
            }
            policy.trustedKeys = (const uint8_t(*)[20])trusted;
            policy.trustedKeyCount = 1;
            pPolicy = &policy;
            ++i;
            continue;
        }
        if (strcmp(argv[i], "-p") == 0) {
            TrustPolicyFree(prepared);
            prepared = i + 1 < argc ? PemPolicy(argv[i + 1]) : NULL;
            if (prepared == NULL) {
                fprintf(stderr, "%s: -p needs a PEM file of certificates\n", argv[0]);
                return 2;
            }
            ++i;
            continue;
        }
        ++files;
        if (prepared != NULL) {
            VerifyResult result;
            memset(&result, 0, sizeof result);
            result.cbSize = sizeof result;
            if (VerifyFile(prepared, argv[i], &result) != 0)
                status = 1;
        } else if (VerifySignatureWithPolicy(argv[i], pPolicy) != 0) {
            status = 1;
        }
    }
    TrustPolicyFree(prepared);
    if (files == 0) {
        fprintf(stderr, "usage: %s [-v] [-t HEX | -p PEM] FILE ...\n", argv[0]);
        return 2;
    }
    return status;
}
