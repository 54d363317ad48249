/*
 * Directory creation for a whole path, and the writeability probe.
 */
#ifndef VELLMORA_SUPPORT_DIRECTORIES_H
#define VELLMORA_SUPPORT_DIRECTORIES_H

#include "support/bounded_string.h"

/*
 * Makes every directory named before the path's last separator ('/' or '\'),
 * always joining with '/'. Handles "//host/", "/" and "C:" prefixes. Returns
 * 1 when all exist or were made; on failure appends the path made so far to
 * failed (when given) and returns 0.
 */
int qerl_recursive_mkdir(const char *path, int mode, bounded_string *failed);

/*
 * Makes directory (when not empty) and proves it writeable by creating and
 * deleting "xx-rw-test.qqq" in it. New directories always get mode 0700.
 * The probe is created as a new file: an entry already under that name
 * (a link, a FIFO, a stale file) is removed, never written through; a
 * directory there fails the probe.
 */
int qerl_create_and_check_writeable_directory(const char *directory, int mode,
                                              bounded_string *failed);

#endif
