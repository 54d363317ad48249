/*
 * Download speed and memory: the downloader against curl, side by side, on
 * one nginx serving generated files on 127.0.0.1.
 *
 *   bench_download_bench [--sizes MIB,MIB,...] [--runs N] [--out-dir DIR]
 *
 * For every size (default 64 and 1024 MiB) a file of that size is generated,
 * nginx serves it, and the file is fetched N times (default 5) by each
 * client, alternating downloader and `curl -s -o FILE URL`, each in its own
 * process (this program re-executed as "fetch PORT PATH DEST" for the
 * downloader), each writing a fresh output file in --out-dir (default: a
 * temporary directory under $TMPDIR or /tmp). One warm-up fetch per size
 * puts the file in the page cache first. Printed per size: the median wall
 * time of each client, the ratio downloader / curl, and each client's peak
 * resident set (ru_maxrss of the child), which for the downloader must not
 * grow with the size of the file.
 *
 * The benchmark folder links only the product libraries, so the loopback
 * server helpers are built into this program from their source.
 */
#include "tests/common/local_servers.cpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "http/http_downloader.h"
#include "support/diag.h"

namespace {

struct run_result {
    double seconds;
    double cpu_seconds; /* user + system time of the child */
    long max_rss_kib;
    bool ok;
};

double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/* Runs argv in a child and measures its wall time and peak memory. */
run_result run_child(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    run_result r = {0, 0, 0, false};
    fflush(nullptr);
    double start = seconds_now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    int status = 0;
    rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.seconds = seconds_now() - start;
    r.max_rss_kib = usage.ru_maxrss;
    r.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

/* A file of mib MiB: one random MiB repeated. */
bool make_file(const std::string &path, int mib) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<char> block(1 << 20);
    uint32_t x = 88172645u;
    for (char &c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    bool ok = true;
    for (int i = 0; i < mib && ok; ++i)
        ok = fwrite(block.data(), 1, block.size(), f) == block.size();
    return fclose(f) == 0 && ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int fetch_main(int argc, char **argv) {
    if (argc != 5)
        return 2;
    diag_set_mask(DIAG_TRACE); /* errors stay visible, traces do not */
    qerl_http_downloader d;
    if (!d.set_connection("127.0.0.1", atoi(argv[2]), 0))
        return 1;
    return d.download("127.0.0.1", argv[3], argv[4]) ? 0 : 1;
}

std::string make_temp_dir(const char *base) {
    std::string pattern = std::string(base) + "/vlm-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        return "";
    return pattern;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "fetch")
        return fetch_main(argc, argv);

    std::vector<int> sizes = {64, 1024};
    int runs = 5;
    std::string out_base;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--sizes") {
            sizes.clear();
            for (const char *p = argv[i + 1]; *p;) {
                sizes.push_back(atoi(p));
                while (*p && *p != ',')
                    ++p;
                if (*p == ',')
                    ++p;
            }
        } else if (opt == "--runs") {
            runs = std::max(1, atoi(argv[i + 1]));
        } else if (opt == "--out-dir") {
            out_base = argv[i + 1];
        } else {
            fprintf(stderr, "usage: %s [--sizes MIB,...] [--runs N] [--out-dir DIR]\n", argv[0]);
            return 2;
        }
    }
    const char *tmp = getenv("TMPDIR");
    std::string work = make_temp_dir(tmp && *tmp ? tmp : "/tmp");
    if (work.empty() || mkdir((work + "/docs").c_str(), 0755) != 0) {
        fprintf(stderr, "cannot make a work directory\n");
        return 1;
    }
    std::string out_dir = out_base.empty() ? work : make_temp_dir(out_base.c_str());
    std::string self = "/proc/self/exe";
    char resolved[4096];
    ssize_t n = readlink(self.c_str(), resolved, sizeof resolved - 1);
    if (n > 0) {
        resolved[n] = '\0';
        self = resolved;
    }

    local_server nginx;
    if (!nginx.start_nginx(work + "/docs")) {
        fprintf(stderr, "nginx: %s\n", nginx.error.c_str());
        return 1;
    }
    printf("%-8s %12s %12s %8s %10s %10s %16s %12s\n", "size", "downloader_s", "curl_s", "ratio",
           "dl_cpu_s", "curl_cpu_s", "downloader_kib", "curl_kib");
    int status = 0;
    for (int mib : sizes) {
        std::string name = "file" + std::to_string(mib) + ".bin";
        if (!make_file(work + "/docs/" + name, mib)) {
            fprintf(stderr, "cannot generate %s\n", name.c_str());
            return 1;
        }
        std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + name;
        std::string dest = out_dir + "/out.bin";
        std::vector<std::string> curl = {"curl", "-s", "-o", dest, url};
        std::vector<std::string> ours = {self, "fetch", std::to_string(nginx.port), "/" + name,
                                         dest};
        run_child(curl); /* warm-up: the served file into the page cache */
        std::vector<double> t_ours, t_curl, c_ours, c_curl;
        long rss_ours = 0, rss_curl = 0;
        int64_t expected = int64_t(mib) << 20;
        for (int r = 0; r < runs; ++r) {
            for (int which = 0; which < 2; ++which) {
                /* Alternate which client goes first, so neither always meets
                 * the write-back of the other's file. */
                bool downloader_turn = (which == 0) == (r % 2 == 0);
                unlink(dest.c_str());
                run_result res = run_child(downloader_turn ? ours : curl);
                if (!res.ok || file_size(dest) != expected) {
                    fprintf(stderr, "%s failed for %d MiB\n",
                            downloader_turn ? "downloader" : "curl", mib);
                    status = 1;
                }
                (downloader_turn ? t_ours : t_curl).push_back(res.seconds);
                (downloader_turn ? c_ours : c_curl).push_back(res.cpu_seconds);
                long &rss = downloader_turn ? rss_ours : rss_curl;
                rss = std::max(rss, res.max_rss_kib);
            }
        }
        unlink(dest.c_str());
        unlink((work + "/docs/" + name).c_str());
        double a = median(t_ours), b = median(t_curl);
        printf("%-8s %12.3f %12.3f %8.3f %10.3f %10.3f %16ld %12ld\n",
               (std::to_string(mib) + "MiB").c_str(), a, b, a / b, median(c_ours), median(c_curl),
               rss_ours, rss_curl);
        fflush(stdout);
    }
    nginx.stop();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    if (!out_base.empty())
        std::filesystem::remove_all(out_dir, ec);
    return status;
}
