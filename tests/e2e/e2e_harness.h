/*
 * Harness of the end-to-end tests: a real update server on the loopback port
 * the test launcher was built for (nginx, or the scripted e2e_server.py for
 * faults), games published with the real vellmora-publish, and the real
 * launcher executable run in a fresh game directory with standard input fed
 * and standard output captured.
 *
 * The port is fixed, so every test holds port_lock for its whole length: two
 * tests (or two build directories) never share the port at once.
 */
#ifndef VELLMORA_TESTS_E2E_E2E_HARNESS_H
#define VELLMORA_TESTS_E2E_E2E_HARNESS_H

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/common/test_util.h"

extern const int e2e_port;

/* An exclusive lock on the test port, held from construction to destruction. */
struct port_lock {
    int fd;
    port_lock();
    ~port_lock();
    port_lock(const port_lock &) = delete;
    port_lock &operator=(const port_lock &) = delete;
};

/* A server on 127.0.0.1:e2e_port serving a document root. */
struct e2e_server {
    pid_t pid = -1;
    std::string dir;   /* private files: config, logs, rules */
    std::string error; /* why a start failed */
    std::string kind;
    std::string nginx_http_extra; /* directives start_nginx adds to its http block */

    e2e_server() = default;
    ~e2e_server() { stop(); }
    e2e_server(const e2e_server &) = delete;
    e2e_server &operator=(const e2e_server &) = delete;

    /* private_dir must exist; both return true once connections are accepted.
     * With tls_cert and tls_key nginx serves https. nginx also logs each
     * request as "CONNECTION REUSED REQUEST" in private_dir/connections.log,
     * REUSED being "r" for a resumed TLS session, "." otherwise. */
    bool start_nginx(const std::string &docroot, const std::string &private_dir,
                     const std::string &tls_cert = "", const std::string &tls_key = "");
    bool start_scripted(const std::string &docroot, const std::string &private_dir);
    void stop();
    /* Request lines received so far ("GET /path HTTP/1.1"), in order. */
    std::vector<std::string> requests() const;
    /* Scripted server only: replaces the fault rules ("TARGET ACTION" lines). */
    void set_rules(const std::string &rules) const;
};

/*
 * What every end-to-end test holds: the port, a work folder with the game's
 * build folder, the served document root and the game directory, and the
 * server that serves the root. Members are made in this order and the port
 * is taken first, so it is held while anything below uses it.
 */
class e2e_game_test : public ::testing::Test {
  protected:
    port_lock lock;
    temp_dir work;
    e2e_server server;
    std::string build = work.file("build");
    std::string docroot = work.file("docroot");
    std::string game = work.file("game");
};

/* text as one gzip member at the best level. */
std::string gzip_text(const std::string &text);

struct launcher_run {
    int status = -1;    /* exit status; -1 when killed by a signal or timed out */
    std::string output; /* standard output: the launcher's, then the game's */
    std::string errors; /* standard error */
};

/* Runs the test launcher in game_dir with arguments, stdin_text as standard
 * input, and extra environment entries ("NAME=value"). Killed after
 * timeout_s seconds. */
launcher_run run_launcher(const std::string &game_dir, const std::vector<std::string> &arguments,
                          const std::string &stdin_text = "\n\n\n",
                          const std::vector<std::string> &environment = {}, int timeout_s = 120);
/* run_launcher with another launcher executable (the signed test launcher). */
launcher_run run_launcher_program(const std::string &program, const std::string &game_dir,
                                  const std::vector<std::string> &arguments,
                                  const std::string &stdin_text = "\n\n\n", int timeout_s = 120);
/* Runs any program as run_launcher runs the launcher (on Windows under
 * wine64 through the job runner), with extra environment entries. */
launcher_run run_program_in(const std::string &program, const std::string &dir,
                            const std::vector<std::string> &arguments,
                            const std::vector<std::string> &environment = {}, int timeout_s = 120);
/* Starts program in dir without waiting, standard input empty, with extra
 * environment entries; its output goes to output_path, its errors to
 * output_path + ".err". */
pid_t start_program_in(const std::string &program, const std::string &dir,
                       const std::vector<std::string> &arguments, const std::string &output_path,
                       const std::vector<std::string> &environment = {});
/* Starts the launcher without waiting; output goes to output_path. */
pid_t start_launcher(const std::string &game_dir, const std::string &output_path);
/* Waits up to timeout_s for pid; returns the wait status or -1. */
int wait_for(pid_t pid, int timeout_s);

/* A sample game build: vellmora.exe (a script printing "Vellmora <version>
 * started.") and data files with contents from the map. */
void make_game_build(const std::string &dir, const std::string &version,
                     const std::map<std::string, std::string> &data);
/* vellmora-publish SOURCE DOCROOT with the test launcher's root path and list
 * name (options may add to or override them, e.g. --sign KEY); returns its
 * combined output, failing the test when it fails. */
std::string publish_game(const std::string &source, const std::string &docroot,
                         const std::vector<std::string> &options = {});
/* Removes docroot's by-hash objects: a server as published before them. */
void remove_by_hash_objects(const std::string &docroot);
/* The request line of the object of SHA-256 sha256_hex ("GET ... HTTP/1.1"). */
std::string by_hash_request(const std::string &sha256_hex);

/* A fresh game directory: empty local manifest, nothing else. */
void make_fresh_game_dir(const std::string &dir);

/* name -> "hash size" of a manifest or an inflated list's text. */
std::map<std::string, std::string> records_of_text(const std::string &text);
/* The update list as published, inflated with gzip -dc. */
std::string published_list(const std::string &docroot);
/* The game directory's manifest read with the launcher's own reader; a parse
 * failure gives an entry named "<unreadable>". */
std::map<std::string, std::string> installed_manifest(const std::string &game_dir);

#endif
