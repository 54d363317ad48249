/*
 * Flushing a list of paths with a few threads. Each thread takes the next
 * path by an atomic counter; the first failure is kept and stops the rest.
 */
#include "tools/publish_flush.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/durable_file.h"

namespace {

/* Flushes waiting side by side; more brings nothing on one disk. */
const size_t flush_threads = 8;

struct flush_work {
    const std::vector<std::string> *paths;
    flush_kind kind;
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::mutex lock; /* guards the first failure's record */
    std::string failed_path;
    int os_error = 0;
};

void flush_some(flush_work *w) {
    for (;;) {
        size_t i = w->next.fetch_add(1);
        if (i >= w->paths->size() || w->failed.load())
            return;
        const char *path = (*w->paths)[i].c_str();
        int error = 0;
        int ok = w->kind == FLUSH_FILES ? platform_sync_file(path, &error)
                                        : platform_sync_directory(path, &error);
        if (!ok) {
            std::lock_guard<std::mutex> hold(w->lock);
            if (!w->failed.exchange(1)) {
                w->failed_path = (*w->paths)[i];
                w->os_error = error;
            }
            return;
        }
    }
}

} // namespace

int flush_paths(const std::vector<std::string> &paths, flush_kind kind, std::string *failed,
                int *os_error) {
    flush_work w;
    w.paths = &paths;
    w.kind = kind;
    size_t helpers = std::min(flush_threads, paths.size()) - (paths.empty() ? 0 : 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < helpers; i++)
        threads.emplace_back(flush_some, &w);
    flush_some(&w); /* this thread works too */
    for (std::thread &t : threads)
        t.join();
    if (w.failed.load()) {
        *failed = w.failed_path;
        *os_error = w.os_error;
        return 0;
    }
    return 1;
}
