/*
 * The helpers on POSIX and on Windows (the suites also run there, under
 * wine64 in CI): a fresh directory from mkdtemp or from an exclusive
 * create_directory of a random name, and standard output redirected with
 * the C runtime's dup/dup2, which Windows spells with an underscore.
 */
#include "tests/common/test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <random>
#include <sstream>
#include <stdexcept>
#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

#ifdef _WIN32
/* A new, empty directory under base named prefix + random letters. */
static std::string make_unique_dir(const std::string &base, const std::string &prefix) {
    // Seeded once per process; later calls continue the same sequence.
    static std::mt19937_64 random{std::random_device{}()};
    // ec is dropped, so a taken name and a failed creation both just use up an attempt.
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = base + "/" + prefix + std::to_string(random() % 1000000000000ULL);
        std::error_code ec;
        if (fs::create_directory(name, ec)) /* false when it already existed */
            return name;
    }
    abort();
}
#endif

temp_dir::temp_dir() {
#ifdef _WIN32
    std::error_code ec;
    std::string base = fs::temp_directory_path(ec).generic_string();
    if (ec || base.empty())
        abort();
    path = make_unique_dir(base, "vlm-test-");
#else
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vlm-test-XXXXXX";
    // mkdtemp fills in the X's inside pattern itself and returns that buffer, hence the copy into
    // path.
    char *made = mkdtemp(pattern.data());
    if (made == nullptr)
        abort();
    path = made;
#endif
}

temp_dir::~temp_dir() {
    std::error_code ec;
    /* Restore write permission first so that tests of unwriteable trees clean up. */
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Done while the iterator stands on the directory, because increment opens it next and
        // needs read and search permission.
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk yields only entries below path, so the top directory gets its own turn; deleting
    // its entries needs write permission on it.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

std::string temp_dir::file(const std::string &name) const {
    return path + "/" + name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives the same empty string as an empty one.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    fs::path p(path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool file_exists(const std::string &path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling symlink counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

captured_stdout::captured_stdout() : saved_fd(-1), active(false) {
    // Text already buffered would otherwise end up in the capture file at a later flush.
    fflush(nullptr);
#ifdef _WIN32
    std::error_code ec;
    capture_path =
        make_unique_dir(fs::temp_directory_path(ec).generic_string(), "vlm-stdout-") + "/stdout";
    int fd = _open(capture_path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, 0600);
#else
    char name[] = "/tmp/vlm-stdout-XXXXXX";
    int fd = mkstemp(name);
    capture_path = name;
#endif
    if (fd < 0)
        abort();
    // The duplicate keeps the original output open, since dup2 closes descriptor 1 before reusing
    // it.
    saved_fd = dup(1);
    dup2(fd, 1);
    close(fd);
    active = true;
}

std::string captured_stdout::text() {
    // Only the first call restores descriptor 1; later ones, the destructor's included, just read
    // the file again.
    if (active) {
        // Flushed while descriptor 1 is still the file, or buffered output would be missing from
        // the result.
        fflush(nullptr);
        dup2(saved_fd, 1);
        close(saved_fd);
        active = false;
    }
    std::string out = read_file(capture_path);
    return out;
}

captured_stdout::~captured_stdout() {
    text();
    std::error_code ec;
    fs::remove(capture_path, ec);
#ifdef _WIN32
    // The directory was made for this one file and can only be removed once it is empty.
    fs::remove(fs::path(capture_path).parent_path(), ec);
#endif
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // Each byte takes one 32-bit output of the generator and keeps its low 8 bits.
    for (char &c : s)
        c = char(gen());
    return s;
}

std::string sha256_hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // High nibble first: 0xa7 gives 'a', then '7'.
    for (unsigned int i = 0; i < length; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}
