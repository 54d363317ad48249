/*
 * Small helpers shared by the test folders: a temporary directory that is
 * removed with its contents, whole-file reads and writes, reproducible
 * random contents and their SHA-256, and a capture of everything the code
 * under test prints on standard output.
 */
#ifndef VELLMORA_TESTS_COMMON_TEST_UTIL_H
#define VELLMORA_TESTS_COMMON_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

/* A fresh directory under $TMPDIR (or /tmp), removed recursively on destruction. */
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    /* path + "/" + name */
    std::string file(const std::string &name) const;
};

std::string read_file(const std::string &path);
/* Writes bytes to path, creating missing parent directories. */
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

/* n bytes of the std::mt19937 sequence started at seed: the same bytes on
 * every system, so a failing case can be replayed. */
std::string random_bytes(size_t n, uint32_t seed);
/* SHA-256 of bytes as 64 lowercase hex digits. */
std::string sha256_hex(const std::string &bytes);

/*
 * Redirects file descriptor 1 into a temporary file from construction until
 * text() or destruction; text() restores standard output and returns what was
 * printed. stdout is flushed on both edges.
 */
struct captured_stdout {
    captured_stdout();
    ~captured_stdout();
    std::string text();

  private:
    int saved_fd;
    std::string capture_path;
    bool active;
};

#endif
