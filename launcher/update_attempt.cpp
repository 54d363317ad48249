/*
 * One update attempt. Everything it builds (the deciphered record, the
 * updater object with its manifest) lives on this call's stack and is gone
 * when it returns; only diag_mask and last_progress_time outlive it. The
 * deciphered record is wiped before returning, so the server's name is in
 * memory in the clear only for the length of an attempt.
 */
#include "launcher/update_attempt.h"

#include <cstdio>
#include <openssl/crypto.h>

#include "launcher/early_connection.h"
#include "launcher/elevation.h"
#include "launcher/launcher_state.h"
#include "launcher/progress_output.h"
#include "launcher/stats_report.h"
#include "launcher/update_public_key.h"
#include "net/tls_context.h"
#include "support/diag.h"
#include "transfer/connection_pool.h"
#include "updater/updater.h"

#ifndef VELLMORA_SHA256_LABELS
#define VELLMORA_SHA256_LABELS 1
#endif

/* Levels 2 (operation errors) and 256 (traces) are for -v only. */
enum { QUIET_DIAG_MASK = DIAG_ERROR | DIAG_TRACE };

static int32_t run_updater(kvu_updater *updater, const char *server_name, const char *root_path,
                           const char *update_list_name) {
    return updater->run_update(server_name, root_path, update_list_name);
}

const config_material *update_attempt_config = &build_config_material;
update_attempt_run_fn update_attempt_run = run_updater;

/* The run's connections, kept across its attempts: a connection still open
 * after one attempt serves the next, and the allowance of silent waiting is
 * spent once for the whole run, so a server that went silent cannot hold
 * each attempt anew. Made at the first attempt; the process ends (or becomes
 * the game, which inherits no socket) with it. */
connection_pool *update_attempt_connections() {
    static connection_pool *pool = nullptr;
    if (pool == nullptr) {
        pool = new connection_pool;
        pool->stall_budget_ms = config_stall_budget_ms;
    }
    return pool;
}

/* The set-up and run with a deciphered record; the caller wipes the record. */
static int attempt_with_record(const config_record *record, const char *manifest_file,
                               const char *exclude_file, const char *temp_file,
                               kvu_update_stats *stats) {
    kvu_updater updater;
    updater.verbose = launcher.verbose_mode;
    updater.file_delay_ms = 0;
    updater.callback_user_data = nullptr;
    updater.message_callback = print_updater_message;
    updater.overall_progress_callback = print_overall_progress;
    updater.transfer_progress_callback = print_transfer_dots;
    updater.server_port = update_attempt_config->server_port;
    connection_pool *pool = update_attempt_connections();
    updater.route = connection_pool_route(pool, config_server_use_tls);
    /* The first connection is made beside the local work below (the
     * manifest's every file is checked), not after it. A run put in the
     * real one's place (tests) makes no connection of its own. */
    early_connection early;
    if (update_attempt_run == run_updater)
        early_connection_start(&early, pool, record->server_name, updater.server_port,
                               config_server_use_tls);
    /* With the publisher's key built in, only a list signed with it is used. */
    updater.list_public_key = build_update_public_key;
    updater.sha256_labels = VELLMORA_SHA256_LABELS;

    if (!updater.set_destination_path(""))
        printf("Warning - failed to set download target directory to pwd.\n");
    if (!updater.set_temp_download_file(temp_file))
        printf("Warning - failed to set temporary download file '%s'.\n", temp_file);
    if (!updater.load_manifest(manifest_file)) {
        printf("Error loading manifest file '%s', aborting update.\n", manifest_file);
        return 0;
    }
    /* A missing exclude list only means that nothing is excluded. */
    updater.load_exclude_list(exclude_file);
    early_connection_finish(&early);

    last_progress_time = progress_clock_seconds();
    int32_t result = update_attempt_run(&updater, record->server_name, record->root_path,
                                        record->update_list_name);
    switch (result) {
    case update_ok:
        if (stats != nullptr) {
            *stats = updater.stats;
            if (launcher.verbose_mode)
                print_update_report(stats);
        }
        return 1;
    case update_not_writeable:
        if (!launcher.admin_mode && !is_user_admin())
            restart_with_admin_permissions();
        printf("Update failed.\n");
        return 0;
    default:
        /* 1 to 4: the updater object has sent its own message. */
        return 0;
    }
}

int run_update_attempt(const char *manifest_file, const char *exclude_file, const char *temp_file,
                       kvu_update_stats *stats) {
    if (!launcher.verbose_mode)
        diag_set_mask(QUIET_DIAG_MASK);
    /* Only a test launcher names a CA of its own, besides the system's. */
    if (config_test_trusted_ca[0] != '\0')
        snprintf(ssl_certificate_chain_file, sizeof ssl_certificate_chain_file, "%s",
                 config_test_trusted_ca);
    /* A context that cannot be built only matters to a TLS connection, which an update needn't
     * make. */
    init_ssl();

    config_record record;
    if (!decipher_config_record_from(update_attempt_config, &record)) {
        printf("Segmentation fault.  Attempting to bail.\n");
        return 0;
    }
    if (launcher.verbose_mode)
        printf("Updater got server name '%s', root path '%s', update list file name '%s'.\n",
               record.server_name, record.root_path, record.update_list_name);

    int result = attempt_with_record(&record, manifest_file, exclude_file, temp_file, stats);
    OPENSSL_cleanse(&record, sizeof record);
    return result;
}
