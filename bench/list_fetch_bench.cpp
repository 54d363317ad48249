/*
 * The update list at scale: 1,000,000 records served by nginx on 127.0.0.1,
 * fetched, inflated and parsed by http_fetch_remote_manifest_data, and
 * compared record by record with a matching 1,000,000-entry local manifest
 * (the lookup run_update makes for every record). Side by side, the floor:
 * `zcat LIST > /dev/null` on the same file, which only inflates.
 *
 *   bench_list_fetch_bench [RECORDS]      (default 1000000)
 *   bench_list_fetch_bench --fetch-only PORT PATH RECORDS
 *
 * The second form is the list fetch alone, for scripts/bench to time as a
 * process beside `zcat`: one fetch of PATH from nginx on 127.0.0.1:PORT,
 * inflated and parsed into records; the exit status is 0 only when exactly
 * RECORDS records came back.
 *
 * Prints both times (best of three), their ratio (target: at most 2) and the
 * peak resident memory that the fetch and comparison add, per record.
 */
#include <sys/wait.h>
#include <time.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "manifest/file_manifest.h"
#include "updater/remote_manifest_fetch.h"

/* The loopback servers of the tests, built into this program (the file is
 * written to be usable without a test framework). */
#include "tests/common/local_servers.cpp"

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/* kB from a /proc/self/status line such as "VmHWM:". */
long status_kb(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, key, strlen(key)) == 0)
            value = atol(line + strlen(key));
    if (f != nullptr)
        fclose(f);
    return value;
}

/* Resets the peak resident size to the current one (Linux 4.0 and later). */
void reset_peak() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        fputs("5", f);
        fclose(f);
    }
}

std::string hex_hash(unsigned i) {
    char h[65];
    for (int k = 0; k < 8; k++)
        snprintf(h + 8 * k, 9, "%08x", (i + 1u) * 2654435761u ^ (unsigned(k) * 40503u));
    return h;
}

} // namespace

/* The list fetch alone; see the top comment. */
int fetch_only(int port, const char *path, int32_t expected) {
    http_fetch_remote_manifest_data fetch;
    fetch.server_port = port;
    int32_t count = fetch.fetch("127.0.0.1", path);
    if (count != expected) {
        fprintf(stderr, "fetch gave %d records, not %d\n", int(count), int(expected));
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--fetch-only") == 0)
        return fetch_only(atoi(argv[2]), argv[3], int32_t(atoi(argv[4])));
    int records = argc > 1 ? atoi(argv[1]) : 1000000;
    char dir_template[] = "/tmp/vlm-bench-list-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        return 1;
    std::string dir = dir_template;
    std::string list_path = dir + "/update_list.gz";
    std::string manifest_path = dir + "/update_manifest.lst";

    /* The list (gzip) and the matching local manifest, written as files. */
    gzFile list = gzopen(list_path.c_str(), "wb6");
    FILE *manifest_file = fopen(manifest_path.c_str(), "wb");
    if (list == nullptr || manifest_file == nullptr)
        return 1;
    for (int i = 0; i < records; i++) {
        std::string hash = hex_hash(unsigned(i));
        char line[256];
        int n = snprintf(line, sizeof line, "%s %d data/area%03d/file%07d.pak\n", hash.c_str(),
                         (i * 7919) % 1000003, i % 997, i);
        gzwrite(list, line, unsigned(n));
        fprintf(manifest_file, "%s %10d data/area%03d/file%07d.pak\n", hash.c_str(),
                (i * 7919) % 1000003, i % 997, i);
    }
    gzclose(list);
    fclose(manifest_file);

    kvu_file_manifest manifest;
    if (manifest.read_file(manifest_path.c_str()) != records) {
        fprintf(stderr, "cannot read the generated manifest\n");
        return 1;
    }

    local_server nginx;
    if (!nginx.start_nginx(dir)) {
        fprintf(stderr, "nginx: %s\n", nginx.error.c_str());
        return 1;
    }

    double zcat_best = 1e9;
    for (int run = 0; run < 3; run++) {
        double t = now_s();
        int status = system(("zcat '" + list_path + "' > /dev/null").c_str());
        if (status != 0)
            return 1;
        double e = now_s() - t;
        zcat_best = e < zcat_best ? e : zcat_best;
    }

    double fetch_best = 1e9;
    long peak_added_kb = 0;
    for (int run = 0; run < 3; run++) {
        long before = status_kb("VmRSS:");
        reset_peak();
        double t = now_s();
        http_fetch_remote_manifest_data fetch;
        fetch.server_port = nginx.port;
        int32_t count = fetch.fetch("127.0.0.1", "/update_list.gz");
        int32_t differ = 0;
        for (const kvu_file_manifest_entry *r = fetch.records; r != nullptr; r = r->next) {
            const kvu_file_manifest_entry *m = manifest.find(r->file_name);
            if (m == nullptr || m->size != r->size || strcmp(m->hash, r->hash) != 0)
                differ++;
        }
        double e = now_s() - t;
        long peak = status_kb("VmHWM:");
        if (count != records || differ != 0) {
            fprintf(stderr, "fetch gave %d records, %d differ\n", count, differ);
            return 1;
        }
        fetch_best = e < fetch_best ? e : fetch_best;
        if (peak - before > peak_added_kb)
            peak_added_kb = peak - before;
    }

    FILE *f = fopen(list_path.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    long compressed = ftell(f);
    fclose(f);
    printf("records:                      %d (list %.1f MB compressed)\n", records,
           double(compressed) / 1e6);
    printf("zcat LIST > /dev/null:        %.3f s (best of 3)\n", zcat_best);
    printf("fetch+inflate+parse+compare:  %.3f s (best of 3)\n", fetch_best);
    printf("ratio:                        %.2f (target <= 2.00)\n", fetch_best / zcat_best);
    printf("peak memory added:            %.1f MB, %.0f bytes per record\n",
           double(peak_added_kb) / 1024.0, double(peak_added_kb) * 1024.0 / records);

    nginx.stop();
    std::string cleanup = "rm -rf '" + dir + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
