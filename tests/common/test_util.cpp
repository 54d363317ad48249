#include "tests/common/test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vlm-test-XXXXXX";
    char *made = mkdtemp(pattern.data());
    if (made == nullptr)
        abort();
    path = made;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    /* Restore write permission first so that tests of unwriteable trees clean up. */
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

std::string temp_dir::file(const std::string &name) const {
    return path + "/" + name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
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
    return fs::exists(fs::symlink_status(path, ec));
}

captured_stdout::captured_stdout() : saved_fd(-1), active(false) {
    fflush(nullptr);
    char name[] = "/tmp/vlm-stdout-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        abort();
    capture_path = name;
    saved_fd = dup(1);
    dup2(fd, 1);
    close(fd);
    active = true;
}

std::string captured_stdout::text() {
    if (active) {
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
    unlink(capture_path.c_str());
}
