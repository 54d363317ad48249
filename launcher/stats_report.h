/*
 * The -v statistics report printed after a completed update run: every
 * kvu_update_stats field under its own name, values aligned in one column.
 */
#ifndef VELLMORA_LAUNCHER_STATS_REPORT_H
#define VELLMORA_LAUNCHER_STATS_REPORT_H

#include "updater/update_stats.h"

void print_update_report(const kvu_update_stats *stats);

#endif
