/* SPDX-License-Identifier: Apache-2.0 */
/*
 * log_printf.h: the platform's logging service, as the library calls it.
 * Records carry a priority (2 for errors, 9 for traces), a module number and a
 * printf-style text. A program that defines its own log_printf receives every
 * record of the library instead of the platform.
 */
#ifndef QUARNEL_PLATFORM_LOG_PRINTF_H
#define QUARNEL_PLATFORM_LOG_PRINTF_H

#ifdef __cplusplus
extern "C" {
#endif

void log_printf(int priority, int module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
