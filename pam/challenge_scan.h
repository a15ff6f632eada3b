/* The challenge line of the login helper's first reply. */
#ifndef TORVEX_PAM_CHALLENGE_SCAN_H
#define TORVEX_PAM_CHALLENGE_SCAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prompts of this length or more are refused. */
#define TORVEX_CHALLENGE_LIMIT 1024

/*
 * Finds the first line of `reply` (`len` bytes, lines ended by a line feed)
 * that begins with "value challenge " and decodes the rest of it into `out`
 * (TORVEX_CHALLENGE_LIMIT bytes, zero-terminated): a backslash followed by
 * the letter n becomes a line feed, every other byte is kept. Returns the
 * decoded length, or 0 when there is no such line, its value is empty, or it
 * would reach TORVEX_CHALLENGE_LIMIT bytes.
 */
size_t torvex_find_challenge(const char *reply, size_t len, char *out);

#ifdef __cplusplus
}
#endif

#endif
