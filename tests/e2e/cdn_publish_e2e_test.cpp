/*
 * End-to-end: publishing while players update, through a real cache. Eight
 * signed launchers, each in its own game directory, update in loops while
 * vellmora-publish publishes five versions in a row, some files changing
 * each time (small files, a 300 KiB file that can resume, a 4.5 MiB file
 * with a block index, a new file per version), with --prune --keep 5.
 *
 * Behind the cache: Varnish with conf/varnish-vellmora.vcl in front of nginx
 * with conf/nginx-vellmora.conf, both as the README says to use them, with
 * one change: the short lifetimes (60 s for the certificate, the statement
 * and the by-name paths) become 2 s, so that the five publishes and the
 * cache's expiries interleave within a few seconds. Every run must end on a
 * published version or with nothing changed, place no file that no list
 * named, and fail with no checksum, list or signature error.
 *
 * The same loops against nginx alone, with its by-hash objects turned off
 * (the location answers 404, as a server published before by-hash does):
 * the failures they meet are printed, not asserted; what must hold there
 * too is asserted (no unlisted file, every launcher on the last version at
 * the end).
 *
 * Each scenario prints the origin's (nginx's access log) requests per
 * launcher run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/common/local_servers.h"
#include "tests/e2e/e2e_harness.h"

namespace {

const char signed_launcher[] = VELLMORA_E2E_SIGNED_LAUNCHER;
const int launcher_count = 8;
const int publish_count = 5;
/* The short lifetime the test gives the cache in place of 60 s. */
const int short_lifetime_s = 2;
/* Pause after each publish: short, so that a publish often lands while
 * launchers are still fetching the version before it. */
const int publish_gap_ms = 300;
/* Lists kept by --prune: every list a launcher may still be working from
 * (the statement's lifetime in the cache plus an update, over the time
 * between publishes, plus one), as the README asks. */
const char keep_lists[] = "5";
const int small_file_count = 24;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

/* text with every occurrence of from replaced; count says how many there were. */
std::string replaced(const std::string &text, const std::string &from, const std::string &to,
                     int *count = nullptr) {
    std::string out;
    size_t at = 0, hit;
    int n = 0;
    while ((hit = text.find(from, at)) != std::string::npos) {
        out.append(text, at, hit - at);
        out += to;
        at = hit + from.size();
        n++;
    }
    out.append(text, at, std::string::npos);
    if (count != nullptr)
        *count = n;
    return out;
}

/* A repository configuration file with the README's edits, each of which
 * must find its line once. */
std::string edited_config(const std::string &name,
                          const std::vector<std::pair<std::string, std::string>> &edits) {
    std::string text = read_file(std::string(VELLMORA_SOURCE_DIR) + "/conf/" + name);
    for (const auto &e : edits) {
        int n = 0;
        text = replaced(text, e.first, e.second, &n);
        EXPECT_GE(n, 1) << name << " no longer holds '" << e.first << "'";
    }
    return text;
}

/* name -> SHA-256 of the regular files below dir, but the launcher's own
 * files (manifest, tmp/, locks). cache keeps the digest of a file whose
 * inode, size and modification time have not changed. */
using file_digests = std::map<std::string, std::string>;
struct digest_cache {
    std::map<std::string, std::pair<std::string, std::string>> by_path;
};

file_digests files_below(const std::string &dir, digest_cache &cache) {
    namespace fs = std::filesystem;
    file_digests out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = fs::relative(it->path(), dir).generic_string();
        if (name == "tmp") {
            it.disable_recursion_pending();
            continue;
        }
        if (name == "update_manifest.lst" || name == "update_manifest.lst.new" ||
            name == "vlm_directory_lock.tmp" || !it->is_regular_file())
            continue;
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string key =
            std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
            std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        auto &slot = cache.by_path[name];
        if (slot.first != key)
            slot = {key, sha256_hex(read_file(it->path().string()))};
        out[name] = slot.second;
    }
    return out;
}

/* What one scenario saw. */
struct scenario_report {
    int runs = 0;
    int updated = 0;          /* runs that placed files and ended complete */
    int unchanged = 0;        /* runs that changed nothing */
    int checksum_errors = 0;  /* runs that met a file not matching its record */
    int list_errors = 0;      /* runs whose list did not match its statement */
    int signature_errors = 0; /* runs that met a bad signature */
    int failed_attempts = 0;  /* runs that reported an attempt that did not complete */
    int retried = 0;          /* runs that tried again after missing files */
    int mixed_versions = 0;   /* runs that ended neither complete nor unchanged */
    int64_t update_ms = 0;    /* summed time of the runs that placed files */
    int64_t publish_ms = 0;   /* summed time of the publishes */
    int unlisted_files = 0;   /* files found that no list named */
    std::map<std::string, int> origin_requests; /* by kind of path */
    int origin_total = 0;
    std::vector<std::string> examples; /* the first few failing outputs */
};

bool has(const std::string &text, const char *what) {
    return text.find(what) != std::string::npos;
}

/* The response head curl gets for a GET of path on the launchers' port. */
std::string head_of(const std::string &path) {
    std::string command =
        "curl -s -o /dev/null -D - 'http://127.0.0.1:" + std::to_string(e2e_port) + path + "'";
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

/* The lines of a launcher's output that tell what went wrong, at most 8. */
std::string failure_lines(const std::string &said) {
    std::string out;
    int lines = 0;
    size_t start = 0, end;
    while (lines < 8 && (end = said.find('\n', start)) != std::string::npos) {
        std::string line = said.substr(start, end - start);
        start = end + 1;
        for (const char *what : {"Error", "SHA-256 of its", "record states", "not signed",
                                 "unable to contact", "Trying again", "Unable to"})
            if (has(line, what)) {
                out += "    " + line + "\n";
                lines++;
                break;
            }
    }
    return out;
}

class CdnPublishE2E : public ::testing::Test {
  protected:
    port_lock lock;
    temp_dir work;
    std::string build = work.file("build");
    std::string docroot = work.file("docroot");
    std::string keys = work.file("keys");
    std::vector<std::string> publish_options;
    /* Every version published so far: name -> SHA-256 of each listed file. */
    std::vector<file_digests> versions;
    digest_cache build_cache;
    local_server varnish;
    pid_t origin_pid = -1;
    std::string origin_dir = work.file("origin");

    void SetUp() override {
#ifdef VELLMORA_E2E_WINDOWS
        GTEST_SKIP() << "eight launchers at once under wine64 take minutes; the cache rules "
                        "and the publish are the same for the Windows launcher";
#endif
        write_file(keys + "/.keep", "");
        write_file(origin_dir + "/.keep", "");
        ASSERT_EQ(tool({"--generate-key", keys + "/signing.pem", keys + "/signing.pub"}), 0);
        ASSERT_EQ(tool({"--certify", VELLMORA_E2E_PRIVATE_KEY, keys + "/signing.pub",
                        keys + "/signing.cert"}),
                  0);
        publish_options = {"--sign", keys + "/signing.pem", "--cert", keys + "/signing.cert"};
        /* --prune: old objects go while the launchers update. */
        if (has(tool_output({"--help"}), "--keep"))
            publish_options.insert(publish_options.end(), {"--prune", "--keep", keep_lists});
        next_version(0);
        publish_game(build, docroot, publish_options);
    }

    void TearDown() override {
        varnish.stop();
        stop_origin();
    }

    static int tool(const std::vector<std::string> &arguments) {
        std::string out;
        return run_tool(arguments, out);
    }
    static std::string tool_output(const std::vector<std::string> &arguments) {
        std::string out;
        run_tool(arguments, out);
        return out;
    }
    static int run_tool(const std::vector<std::string> &arguments, std::string &out) {
        std::string command = std::string("'") + VELLMORA_PUBLISH + "'";
        for (const std::string &a : arguments)
            command += " '" + a + "'";
        FILE *p = popen((command + " 2>&1").c_str(), "r");
        if (p == nullptr)
            return -1;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /* Writes version k of the game build and records its files. Version 0
     * makes everything; each later one changes a third of the small files,
     * the 300 KiB file every other version, 1,000 bytes in the middle of
     * the 4.5 MiB file in version 3, and adds a file of its own. */
    void next_version(int k) {
        std::map<std::string, std::string> data;
        for (int i = 0; i < small_file_count; i++)
            if (k == 0 || i % 3 == k % 3)
                data["data/f" + std::to_string(i) + ".dat"] =
                    random_bytes(size_t(100 + 700 * i), uint32_t(1000 * k + i));
        if (k % 2 == 0)
            data["data/resumable.pak"] = random_bytes(300 * 1024, uint32_t(77 + k));
        if (k == 0 || k == 3) {
            std::string huge = random_bytes(4608 * 1024, 4242);
            if (k == 3)
                huge.replace(huge.size() / 2, 1000, random_bytes(1000, 4343));
            data["data/huge.pak"] = huge;
        }
        if (k > 0)
            data["data/new-v" + std::to_string(k) + ".dat"] = random_bytes(2000, uint32_t(k));
        make_game_build(build, "v" + std::to_string(k), data);
        versions.push_back(files_below(build, build_cache));
    }

    pid_t start_publish(const std::string &log) {
        std::vector<std::string> args = {VELLMORA_PUBLISH, "--root-path", "/vellmora",
                                         "--list-name", "update_list.gz"};
        args.insert(args.end(), publish_options.begin(), publish_options.end());
        args.push_back(build);
        args.push_back(docroot);
        FILE *f = fopen(log.c_str(), "a");
        pid_t pid = spawn_test_server(args, f ? fileno(f) : -1, f ? fileno(f) : -1);
        if (f != nullptr)
            fclose(f);
        return pid;
    }

    /* nginx with conf/nginx-vellmora.conf on 127.0.0.1:port, logging every
     * request to origin.log. by_hash false: its by-hash location answers 404. */
    bool start_origin(int32_t port, bool by_hash, std::string &error) {
        std::string age = "max-age=" + std::to_string(short_lifetime_s);
        std::vector<std::pair<std::string, std::string>> edits = {
            {"listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";"},
            {"server_name updates.example.com;", "server_name localhost;"},
            {"root /srv/vellmora;", "root " + docroot + ";"},
            {"max-age=60,", age + ","},
            {"max-age=60\"", age + "\""}};
        if (!by_hash)
            edits.push_back(
                {"add_header Cache-Control $vellmora_by_hash_cache always;", "return 404;"});
        write_file(origin_dir + "/site.conf", edited_config("nginx-vellmora.conf", edits));
        std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
        conf += "pid " + origin_dir + "/nginx.pid;\nerror_log " + origin_dir + "/error.log warn;\n";
        conf += "events { worker_connections 512; }\nhttp {\n";
        /* With the request headers that would make a shared cache pass a
         * request by: none may be sent ("-" is nginx's empty value). */
        conf += "  log_format origin '$status $request_uri $bytes_sent "
                "cache-defeating:$http_cache_control,$http_pragma,$http_cookie,"
                "$http_authorization';\n";
        conf += "  access_log " + origin_dir + "/origin.log origin;\n";
        for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + t + "_temp_path " + origin_dir + "/" + t + "_temp;\n";
        conf += "  default_type application/octet-stream;\n";
        conf += "  include " + origin_dir + "/site.conf;\n}\n";
        write_file(origin_dir + "/nginx.conf", conf);
        const char *nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
        origin_pid = spawn_test_server({nginx, "-p", origin_dir, "-e", origin_dir + "/error.log",
                                        "-c", origin_dir + "/nginx.conf"},
                                       -1);
        for (int i = 0; i < 300 && origin_pid > 0; i++) {
            if (loopback_port_accepts(port))
                return true;
            if (waitpid(origin_pid, nullptr, WNOHANG) == origin_pid)
                origin_pid = -1;
            sleep_ms(50);
        }
        error = "nginx did not start: " + read_file(origin_dir + "/error.log");
        stop_origin();
        return false;
    }

    void stop_origin() {
        if (origin_pid <= 0)
            return;
        kill(origin_pid, SIGTERM);
        if (wait_for(origin_pid, 5) == -1) {
            kill(origin_pid, SIGKILL);
            waitpid(origin_pid, nullptr, 0);
        }
        origin_pid = -1;
    }

    /* Varnish with conf/varnish-vellmora.vcl on the launchers' port, its
     * backend the origin on origin_port. */
    bool start_cache(int32_t origin_port, std::string &error) {
        std::string ttl = std::to_string(short_lifetime_s) + "s";
        std::string age = "max-age=" + std::to_string(short_lifetime_s);
        write_file(origin_dir + "/cache.vcl",
                   edited_config(
                       "varnish-vellmora.vcl",
                       {{".port = \"8080\";", ".port = \"" + std::to_string(origin_port) + "\";"},
                        {"= 60s;", "= " + ttl + ";"},
                        {"max-age=60\"", age + "\""},
                        {"max-age=60,", age + ","}}));
        if (!varnish.start_varnish(origin_dir + "/cache.vcl", e2e_port)) {
            error = varnish.error;
            return false;
        }
        return true;
    }

    /* The origin's requests since the log began, by kind of path. */
    void count_origin(scenario_report &r) {
        std::string log = read_file(origin_dir + "/origin.log");
        size_t start = 0, end;
        while ((end = log.find('\n', start)) != std::string::npos) {
            std::string line = log.substr(start, end - start);
            start = end + 1;
            std::string kind = has(line, "/by-hash/")           ? "by-hash"
                               : has(line, ".statement ")       ? "statement"
                               : has(line, ".cert ")            ? "certificate"
                               : has(line, "update_list.gz ")   ? "list by name"
                               : has(line, ".vellmora-blocks ") ? "block index by name"
                                                                : "file by name";
            if (line.compare(0, 3, "200") != 0 && line.compare(0, 3, "206") != 0)
                kind += " (status " + line.substr(0, 3) + ")";
            r.origin_requests[kind]++;
            r.origin_total++;
            EXPECT_TRUE(has(line, " cache-defeating:-,-,-,-"))
                << "a request reached the origin with a header that defeats a shared cache: "
                << line;
        }
    }

    /* The launchers' loops while the five versions are published; then, once
     * the cache's copies of the last statement are fresh, one more run each,
     * which must end on the last version. */
    scenario_report run_loops(const char *title) {
        struct player {
            std::string dir;
            std::string runtime;
            pid_t pid = -1;
            int64_t started = 0;
            file_digests before;
            digest_cache cache;
        };
        scenario_report r;
        std::vector<player> players(launcher_count);
        auto start_run = [&](player &p) {
            p.before = files_below(p.dir, p.cache);
            p.started = now_ms();
            p.pid = start_program_in(signed_launcher, p.dir, {"-v"}, p.dir + ".out",
                                     {"XDG_RUNTIME_DIR=" + p.runtime});
        };
        auto judge_run = [&](player &p, int status) {
            r.runs++;
            std::string said = read_file(p.dir + ".out") + read_file(p.dir + ".out.err");
            file_digests after = files_below(p.dir, p.cache);
            bool checksum = has(said, "does not match the SHA-256 of its record") ||
                            has(said, "its record states");
            bool list = has(said, "differs from the SHA-256 of its statement");
            bool signature = has(said, "not signed by");
            r.checksum_errors += checksum;
            r.list_errors += list;
            r.signature_errors += signature;
            r.failed_attempts += has(said, "unable to contact server");
            r.retried += has(said, "Trying again");
            for (const auto &f : after) {
                bool listed = false;
                for (const file_digests &v : versions) {
                    auto it = v.find(f.first);
                    listed |= it != v.end() && it->second == f.second;
                }
                if (!listed) {
                    r.unlisted_files++;
                    ADD_FAILURE() << title << ": " << p.dir << "/" << f.first
                                  << " holds bytes that no published list named";
                }
            }
            bool complete = false;
            for (const file_digests &v : versions) {
                bool all = true;
                for (const auto &f : v) {
                    auto it = after.find(f.first);
                    all &= it != after.end() && it->second == f.second;
                }
                complete |= all;
            }
            if (after == p.before)
                r.unchanged++;
            else if (complete) {
                r.updated++;
                r.update_ms += now_ms() - p.started;
            } else
                r.mixed_versions++;
            bool bad = checksum || list || signature || (!complete && after != p.before) ||
                       !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            if (bad && r.examples.size() < 3)
                r.examples.push_back(failure_lines(said));
        };

        write_file(origin_dir + "/origin.log", ""); /* only the loops' requests count */
        for (int i = 0; i < launcher_count; i++) {
            players[i].dir = work.file("game" + std::to_string(i));
            players[i].runtime = work.file("runtime" + std::to_string(i));
            make_fresh_game_dir(players[i].dir);
            write_file(players[i].runtime + "/.keep", "");
            chmod(players[i].runtime.c_str(), 0700);
        }
        for (player &p : players)
            start_run(p);
        int published = 0;
        pid_t publisher = -1;
        int64_t next_publish = now_ms() + publish_gap_ms, publish_started = 0;
        int64_t deadline = now_ms() + 120000;
        std::string publish_log = work.file("publish.log");
        while (published < publish_count && now_ms() < deadline) {
            for (player &p : players) {
                int status = 0;
                if (p.pid > 0 && waitpid(p.pid, &status, WNOHANG) == p.pid) {
                    judge_run(p, status);
                    start_run(p);
                }
            }
            if (publisher < 0 && now_ms() >= next_publish) {
                next_version(published + 1);
                publisher = start_publish(publish_log);
                publish_started = now_ms();
            } else if (publisher > 0) {
                int status = 0;
                if (waitpid(publisher, &status, WNOHANG) == publisher) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                        << read_file(publish_log);
                    publisher = -1;
                    published++;
                    r.publish_ms += now_ms() - publish_started;
                    next_publish = now_ms() + publish_gap_ms;
                }
            }
            sleep_ms(5);
        }
        EXPECT_EQ(published, publish_count) << "the publishes did not end within 120 s";
        /* The runs under way end; then the last statement is fresh everywhere. */
        for (player &p : players) {
            int status = wait_for(p.pid, 60);
            judge_run(p, status);
        }
        sleep_ms(1000 * short_lifetime_s + 500);
        count_origin(r);
        for (player &p : players)
            start_run(p);
        for (player &p : players) {
            int status = wait_for(p.pid, 60);
            judge_run(p, status);
            EXPECT_EQ(files_below(p.dir, p.cache), versions.back())
                << title << ": " << p.dir << " is not on the last version; it said:\n"
                << read_file(p.dir + ".out");
        }
        printf("[ %s ] %d runs of %d launchers over %d publishes: %d updated, %d unchanged, "
               "%d ended between versions, %d with a checksum error, %d with a list not "
               "matching its statement, %d with a signature error, %d with a failed attempt, "
               "%d tried again, %d unlisted files\n",
               title, r.runs, launcher_count, publish_count, r.updated, r.unchanged,
               r.mixed_versions, r.checksum_errors, r.list_errors, r.signature_errors,
               r.failed_attempts, r.retried, r.unlisted_files);
        printf("[ %s ] a publish took %lld ms, a run that updated %lld ms (averages)\n", title,
               (long long)(r.publish_ms / publish_count),
               (long long)(r.updated > 0 ? r.update_ms / r.updated : 0));
        int loop_runs = r.runs - launcher_count;
        printf("[ %s ] origin requests during the loops: %d, %.2f per launcher run (", title,
               r.origin_total, loop_runs > 0 ? double(r.origin_total) / loop_runs : 0.0);
        const char *sep = "";
        for (const auto &k : r.origin_requests) {
            printf("%s%s %d", sep, k.first.c_str(), k.second);
            sep = ", ";
        }
        printf(")\n");
        for (const std::string &e : r.examples)
            printf("[ %s ] a failing run said:\n%s", title, e.c_str());
        fflush(stdout);
        return r;
    }
};

TEST_F(CdnPublishE2E, BehindVarnishEveryRunEndsOnAPublishedVersionWhilePublishing) {
    if (varnishd_program().empty()) {
        if (getenv("CI") != nullptr)
            FAIL() << "varnishd is not installed (scripts/install-deps installs varnish)";
        GTEST_SKIP() << "varnishd is not installed (scripts/install-deps installs the Debian "
                        "package varnish); the cache test needs it";
    }
    std::string error;
    int32_t origin_port = pick_free_port();
    ASSERT_TRUE(start_origin(origin_port, true, error)) << error;
    ASSERT_TRUE(start_cache(origin_port, error)) << error;
    /* What the cache serves: the publisher's own files not at all, an
     * object by hash for a year, the statement for the short lifetime. */
    for (const char *own : {".publish-state", ".publish-history"}) {
        ASSERT_TRUE(file_exists(docroot + "/vellmora/update_list.gz" + own)) << own;
        EXPECT_EQ(head_of("/vellmora/update_list.gz" + std::string(own)).substr(0, 12),
                  "HTTP/1.1 404");
    }
    std::string list_object =
        "/vellmora/by-hash/" + sha256_hex(read_file(docroot + "/vellmora/update_list.gz"));
    std::string head = head_of(list_object);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
    EXPECT_TRUE(has(head, "Cache-Control: public, max-age=31536000, immutable\r\n")) << head;
    head = head_of("/vellmora/update_list.gz.statement");
    EXPECT_TRUE(has(head, "Cache-Control: public, max-age=2\r\n")) << head;

    scenario_report r = run_loops("varnish + nginx, by-hash");
    EXPECT_EQ(r.checksum_errors, 0);
    EXPECT_EQ(r.list_errors, 0);
    EXPECT_EQ(r.signature_errors, 0);
    EXPECT_EQ(r.failed_attempts, 0);
    EXPECT_EQ(r.mixed_versions, 0);
    EXPECT_EQ(r.unlisted_files, 0);
    EXPECT_GT(r.updated, launcher_count) << "the launchers should have met several versions";
}

TEST_F(CdnPublishE2E, NginxAloneWithoutByHashReportsWhatThePublishBreaks) {
    std::string error;
    ASSERT_TRUE(start_origin(e2e_port, false, error)) << error;
    scenario_report r = run_loops("nginx alone, by-hash off");
    /* Whatever broke, the launcher placed nothing that no list named (checked
     * per run above) and every launcher caught up with the last version. */
    EXPECT_EQ(r.unlisted_files, 0);
}

/* The nginx block the README shows is the one in conf/, line by line. */
TEST(CdnConfig, ReadmeShowsTheNginxBlockOfConf) {
    std::string readme = read_file(std::string(VELLMORA_SOURCE_DIR) + "/README.md");
    std::string conf = read_file(std::string(VELLMORA_SOURCE_DIR) + "/conf/nginx-vellmora.conf");
    size_t at = readme.find("      location /vellmora/ {\n");
    ASSERT_NE(at, std::string::npos) << "the README no longer shows the nginx block";
    int lines = 0;
    while (at < readme.size() && readme.compare(at, 6, "      ") == 0) {
        size_t end = readme.find('\n', at);
        std::string line = readme.substr(at + 6, end - at - 6);
        line.erase(0, line.find_first_not_of(' '));
        EXPECT_TRUE(has(conf, (line + "\n").c_str()))
            << "not in conf/nginx-vellmora.conf: " << line;
        lines++;
        at = end + 1;
    }
    EXPECT_GE(lines, 10);
}

} // namespace
