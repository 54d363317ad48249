/*
 * The block index's two costs, measured on one large file of random bytes
 * (packed game data does not compress either):
 *
 *   build   what publishing adds: the index built over bytes in memory,
 *           against the SHA-256 of the same bytes, which the publisher
 *           computes for the list anyway (run alternately, five of each,
 *           fastest kept). The ratio index / SHA-256 is the figure to keep
 *           at or below 1.5.
 *   plan    what the launcher pays before fetching: kvu_delta_plan_make of
 *           the new version's index against the old file on disk (page
 *           cache warm), for 1 MiB changed in place at the middle, for
 *           1 MiB inserted 4 MiB from the start, and for 100 bytes changed
 *           at each of 64 places (where large blocks cost most), and for
 *           a new version sharing nothing with the old one (the plan's
 *           worst case: every byte of the old file rolled). "fetch%"
 *           is the bytes the plan fetches plus the index itself, as a share
 *           of the file; the target is at most 2%. "rss" is the peak
 *           resident size of a fresh process that reads the index and
 *           plans (bounded by the block count and block size, not by the
 *           file).
 *
 * Every block size from 16 KiB to 1 MiB is run, so the chosen one
 * (KVU_BLOCK_SIZE) can be judged against its neighbours.
 *
 *   bench_block_index_bench [--mib N] [benchmark flags]   (default 1024 MiB)
 *
 * The old file is written under $TMPDIR (or /tmp) and removed at the end.
 * Times are CPU times of this process, of the fastest run (Google
 * Benchmark's repetitions are not used: each run of a 1 GiB case takes
 * about a second).
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/diag.h"
#include "transfer/block_index.h"
#include "transfer/delta_plan.h"

namespace {

size_t file_bytes = size_t(1024) << 20;
const size_t MIB = size_t(1) << 20;
std::vector<unsigned char> old_version;
std::string old_path;
std::string old_sha;

struct result_row {
    double seconds = 1e30;
    double fetch_percent = 0, plan_rss_mib = 0;
    int64_t fetch_bytes = 0, index_bytes = 0;
};
std::map<std::string, result_row> results;

void fill_random(std::vector<unsigned char> &bytes, uint64_t seed) {
    uint64_t x = seed | 1;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        uint64_t v = x * 0x2545f4914f6cdd1dull;
        memcpy(&bytes[i], &v, 8);
    }
    for (; i < bytes.size(); i++)
        bytes[i] = (unsigned char)(i * 131);
}

std::string sha256_hex(const unsigned char *bytes, size_t n) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes, n, d, &length, EVP_sha256(), nullptr);
    char hex[65];
    for (unsigned int i = 0; i < length; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 64);
}

/* Process CPU time: the machine may be shared, and the wall clock would
 * count the other programs' turns as this one's work. */
double now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string self_path;

/*
 * The plan's memory: run in a fresh process of this program (so nothing
 * this process holds counts), its peak resident size in MiB, or -1.
 */
double plan_peak_rss_mib(const std::string &index_bytes, int64_t size, const std::string &sha) {
    std::string index_path = old_path + ".index";
    FILE *f = fopen(index_path.c_str(), "wb");
    if (f == nullptr ||
        fwrite(index_bytes.data(), 1, index_bytes.size(), f) != index_bytes.size() ||
        fclose(f) != 0)
        return -1;
    /* posix_spawn, not fork: a forked child would count this process's
     * pages (the file held in memory) as its own until the exec. */
    std::string size_text = std::to_string(size);
    const char *child_argv[] = {
        self_path.c_str(), "--plan-only", index_path.c_str(), size_text.c_str(), sha.c_str(),
        old_path.c_str(),  nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self_path.c_str(), nullptr, nullptr, const_cast<char **>(child_argv),
                    environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    remove(index_path.c_str());
    FILE *peak = fopen((index_path + ".peak").c_str(), "r");
    long kib = -1;
    if (peak == nullptr || fscanf(peak, "%ld", &kib) != 1)
        kib = -1;
    if (peak != nullptr)
        fclose(peak);
    remove((index_path + ".peak").c_str());
    return kib < 0 ? -1 : double(kib) / 1024.0;
}

/* VmHWM of /proc/self/status: the peak resident size of this process's
 * own memory since its exec, in KiB (ru_maxrss would also count the
 * spawning process's memory, taken over at the exec), or -1. */
long own_peak_rss_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    }
    if (f != nullptr)
        fclose(f);
    return kib;
}

/* The child of plan_peak_rss_mib: reads the index, plans, exits 0 when planned. */
int plan_only(const char *index_path, const char *size, const char *sha, const char *old_file) {
    std::string bytes;
    FILE *f = fopen(index_path, "rb");
    char block[65536];
    size_t n;
    while (f != nullptr && (n = fread(block, 1, sizeof block, f)) > 0)
        bytes.append(block, n);
    if (f != nullptr)
        fclose(f);
    kvu_block_index index;
    kvu_delta_plan plan;
    if (!kvu_block_index_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                               strtoll(size, nullptr, 10), sha, &index) ||
        !kvu_delta_plan_make(&index, old_file, -1, &plan))
        return 1;
    kvu_delta_plan_free(&plan);
    kvu_block_index_free(&index);
    FILE *peak = fopen((std::string(index_path) + ".peak").c_str(), "w");
    if (peak == nullptr)
        return 1;
    fprintf(peak, "%ld\n", own_peak_rss_kib());
    return fclose(peak) == 0 ? 0 : 1;
}

void keep_fastest(const std::string &name, double seconds) {
    result_row &row = results[name];
    if (seconds < row.seconds)
        row.seconds = seconds;
}

std::string build_index(const std::vector<unsigned char> &bytes, int32_t block_size,
                        const std::string &sha) {
    kvu_block_index_builder b;
    unsigned char *out = nullptr;
    size_t size = 0;
    if (!kvu_block_index_builder_start(&b, block_size) ||
        !kvu_block_index_builder_add(&b, bytes.data(), bytes.size()) ||
        !kvu_block_index_builder_finish(&b, sha.c_str(), &out, &size))
        return std::string();
    std::string index(reinterpret_cast<char *>(out), size);
    free(out);
    return index;
}

void BM_IndexBuild(benchmark::State &state) {
    int32_t block_size = int32_t(state.range(0));
    for (auto _ : state) {
        /* The SHA-256 it is compared with, run just before under the same
         * conditions; the fastest of each is kept, as noise only adds. */
        double start = now();
        benchmark::DoNotOptimize(sha256_hex(old_version.data(), old_version.size()));
        keep_fastest("sha256", now() - start);
        start = now();
        std::string index = build_index(old_version, block_size, old_sha);
        keep_fastest("build/" + std::to_string(block_size / 1024), now() - start);
        if (index.empty())
            state.SkipWithError("index not built");
    }
    state.SetBytesProcessed(2 * int64_t(state.iterations()) * int64_t(old_version.size()));
}

const char *const case_names[] = {"changed", "inserted", "scattered", "unrelated"};

/* The new version for case 0 (1 MiB changed at the middle), 1 (1 MiB
 * inserted 4 MiB from the start), 2 (100 bytes changed at each of 64
 * places spread evenly: a patch touching many records of a pack) or 3 (all
 * new bytes: the matcher's worst case, every byte rolled and looked up). */
std::vector<unsigned char> new_version(int which) {
    if (which == 3) {
        std::vector<unsigned char> v(old_version.size());
        fill_random(v, 0xbad);
        return v;
    }
    std::vector<unsigned char> change(MIB);
    fill_random(change, 0xfeed);
    if (which == 2) {
        std::vector<unsigned char> v = old_version;
        for (size_t k = 0; k < 64; k++)
            memcpy(&v[(v.size() - 100) / 64 * k], &change[k * 100], 100);
        return v;
    }
    if (which == 0) {
        std::vector<unsigned char> v = old_version;
        memcpy(&v[v.size() / 2], change.data(), MIB);
        return v;
    }
    size_t at = std::min<size_t>(4 * MIB, old_version.size());
    std::vector<unsigned char> v(old_version.begin(), old_version.begin() + long(at));
    v.insert(v.end(), change.begin(), change.end());
    v.insert(v.end(), old_version.begin() + long(at), old_version.end());
    return v;
}

void BM_Plan(benchmark::State &state) {
    int32_t block_size = int32_t(state.range(0));
    int which = int(state.range(1));
    std::vector<unsigned char> v = new_version(which);
    std::string sha = sha256_hex(v.data(), v.size());
    std::string bytes = build_index(v, block_size, sha);
    kvu_block_index index;
    if (!kvu_block_index_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                               int64_t(v.size()), sha.c_str(), &index)) {
        state.SkipWithError("index refused");
        return;
    }
    std::string name = std::string(case_names[which]) + "/" + std::to_string(block_size / 1024);
    v = std::vector<unsigned char>();
    for (auto _ : state) {
        kvu_delta_plan plan;
        double start = now();
        if (!kvu_delta_plan_make(&index, old_path.c_str(), -1, &plan)) {
            state.SkipWithError("no plan");
            break;
        }
        keep_fastest(name, now() - start);
        result_row &row = results[name];
        row.fetch_bytes = plan.fetch_bytes;
        row.index_bytes = int64_t(bytes.size());
        row.fetch_percent =
            100.0 * double(plan.fetch_bytes + row.index_bytes) / double(index.file_size);
        state.counters["fetch%"] = row.fetch_percent;
        kvu_delta_plan_free(&plan);
    }
    results[name].plan_rss_mib = plan_peak_rss_mib(bytes, index.file_size, sha);
    kvu_block_index_free(&index);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(old_version.size()));
}

/* One cell: the figures of a row that ran, or dashes. */
std::string plan_cell(const std::string &name) {
    auto found = results.find(name);
    char text[64] = "            -        -            -";
    if (found != results.end())
        snprintf(text, sizeof text, "%13.3f %8.3f %8.1f MiB", found->second.fetch_percent,
                 found->second.seconds, found->second.plan_rss_mib);
    return text;
}

void print_summary() {
    auto sha = results.find("sha256");
    printf("\nBlock index, %zu MiB file of random bytes\n", file_bytes / MIB);
    if (sha != results.end())
        printf("SHA-256 of the file: %.3f s\n", sha->second.seconds);
    printf("%-8s %8s %8s", "block", "build s", "/sha256");
    for (const char *name : case_names)
        printf(" | %-35s", (std::string(name) + ": fetch%  plan s  rss").c_str());
    printf("\n");
    for (int kib = 16; kib <= 1024; kib *= 2) {
        std::string size = std::to_string(kib);
        auto build = results.find("build/" + size);
        char build_text[32] = "       -        -";
        if (build != results.end() && sha != results.end())
            snprintf(build_text, sizeof build_text, "%8.3f %8.2f", build->second.seconds,
                     build->second.seconds / sha->second.seconds);
        printf("%4d KiB %s", kib, build_text);
        for (const char *name : case_names)
            printf(" | %s", plan_cell(std::string(name) + "/" + size).c_str());
        printf("\n");
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 6 && strcmp(argv[1], "--plan-only") == 0)
        return plan_only(argv[2], argv[3], argv[4], argv[5]);
    self_path = argv[0];
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
            file_bytes = size_t(strtoull(argv[++i], nullptr, 10)) * MIB;
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    diag_set_mask(0xffff); /* every level hidden: the matcher's diagnostics would only add noise */
    benchmark::Initialize(&count, args.data());

    old_version.resize(file_bytes);
    fill_random(old_version, 0x5eed);
    old_sha = sha256_hex(old_version.data(), old_version.size());
    const char *tmp = getenv("TMPDIR");
    old_path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
               "/block_index_bench." + std::to_string(getpid());
    FILE *f = fopen(old_path.c_str(), "wb");
    if (f == nullptr ||
        fwrite(old_version.data(), 1, old_version.size(), f) != old_version.size() ||
        fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", old_path.c_str());
        return 1;
    }

    for (int kib = 16; kib <= 1024; kib *= 2) {
        benchmark::RegisterBenchmark("index_build", BM_IndexBuild)
            ->Arg(kib * 1024)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        for (int which = 0; which < 4; which++)
            benchmark::RegisterBenchmark((std::string("plan_") + case_names[which]).c_str(),
                                         BM_Plan)
                ->Args({kib * 1024, which})
                ->Iterations(2)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove(old_path.c_str());
    print_summary();
    return 0;
}
