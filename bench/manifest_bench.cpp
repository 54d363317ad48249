/*
 * Manifest scale: load, prune, compare and save manifests of 10,000, 100,000
 * and 1,000,000 entries and print the time per entry of each step, so that a
 * cost that grows faster than the number of entries shows at once.
 *
 *   bench_manifest_bench [--sizes N,N,...] [--dir DIR]
 *
 * For each size a manifest file is generated in DIR (default: a temporary
 * directory under $TMPDIR or /tmp), then, timed one by one in CPU time:
 *   load     kvu_file_manifest::read_file of the file (parse, list, index);
 *   prune    prune_missing_files over the same records, none of whose files
 *            exist (one status call per entry plus the removal of each
 *            record from list and index); run on a second loaded copy;
 *   compare  kvu_updater::needs_update for a server list of as many records:
 *            a quarter missing, a quarter with another hash, half equal;
 *   save     save_file of the loaded manifest (write, flush to disk, rename).
 */
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/diag.h"
#include "manifest/file_manifest.h"
#include "updater/updater.h"

namespace {

/*
 * The time of a step is the CPU time of this process (user and system), which
 * a busy machine disturbs far less than the wall clock; the wall time of the
 * whole size is printed beside it.
 */
struct bench_clock {
    typedef double time_point;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
};

double seconds_since(double start) {
    return bench_clock::now() - start;
}

std::string entry_name(int i) {
    char name[64];
    snprintf(name, sizeof name, "data/dir%03d/file%07d.pak", i % 997, i);
    return name;
}

const char HASH[] = "0123456789abcdef0123456789abcdef01234567";
const char OTHER_HASH[] = "fedcba9876543210fedcba9876543210fedcba98";

void write_manifest(const std::string &path, int count) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    fputs("# generated for the manifest benchmark\n\n", f);
    for (int i = 0; i < count; i++)
        fprintf(f, "%s %10d %s\n", HASH, 1000 + i, entry_name(i).c_str());
    fclose(f);
}

struct step_times {
    double load, prune, compare, save;
};

step_times run_size(const std::string &dir, int count) {
    std::string path = dir + "/update_manifest.lst";
    write_manifest(path, count);
    step_times t{};

    kvu_updater updater;
    auto start = bench_clock::now();
    int32_t loaded = updater.manifest.read_file(path.c_str());
    t.load = seconds_since(start);
    if (loaded != count) {
        fprintf(stderr, "loaded %d of %d entries\n", int(loaded), count);
        exit(1);
    }

    {
        kvu_file_manifest doomed;
        doomed.read_file(path.c_str());
        std::string base = dir + "/no-such-game";
        start = bench_clock::now();
        int32_t kept = doomed.prune_missing_files(base.c_str());
        t.prune = seconds_since(start);
        if (kept != 0) {
            fprintf(stderr, "prune kept %d entries\n", int(kept));
            exit(1);
        }
    }

    /* The server list: same names, shifted so a quarter are unknown. */
    std::vector<kvu_file_manifest_entry *> server(size_t(count), nullptr);
    for (int i = 0; i < count; i++) {
        int n = i + count / 4;
        server[size_t(i)] =
            kvu_new_manifest_entry(entry_name(n).c_str(), i % 3 == 0 ? OTHER_HASH : HASH, 1000 + n);
    }
    int32_t differing = 0;
    start = bench_clock::now();
    for (kvu_file_manifest_entry *r : server)
        differing += updater.needs_update(r);
    t.compare = seconds_since(start);
    for (kvu_file_manifest_entry *r : server)
        kvu_free_manifest_entry(r);
    if (differing < count / 4) {
        fprintf(stderr, "only %d entries differ\n", int(differing));
        exit(1);
    }

    start = bench_clock::now();
    int32_t saved = updater.manifest.save_file(path.c_str());
    t.save = seconds_since(start);
    if (!saved) {
        fprintf(stderr, "save failed\n");
        exit(1);
    }
    unlink(path.c_str());
    return t;
}

std::vector<int> parse_sizes(const char *text) {
    std::vector<int> sizes;
    for (const char *p = text; *p != '\0';) {
        sizes.push_back(atoi(p));
        const char *comma = strchr(p, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return sizes;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes = {10000, 100000, 1000000};
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--sizes") == 0)
            sizes = parse_sizes(argv[i + 1]);
        else if (strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    bool own_dir = dir.empty();
    if (own_dir) {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vlm-bench-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        dir = pattern;
    }
    /* Reports of long hash chains or short hashes are not what is measured. */
    diag_set_mask(~0);

    printf("%10s %10s %10s %10s %10s   (CPU ns per entry)   %s\n", "entries", "load", "prune",
           "compare", "save", "wall s");
    for (int count : sizes) {
        auto wall_start = std::chrono::steady_clock::now();
        step_times t = run_size(dir, count);
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        double ns = 1e9 / count;
        printf("%10d %10.1f %10.1f %10.1f %10.1f                        %6.2f\n", count,
               t.load * ns, t.prune * ns, t.compare * ns, t.save * ns, wall);
        fflush(stdout);
    }
    if (own_dir)
        rmdir(dir.c_str());
    return 0;
}
