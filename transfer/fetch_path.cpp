/*
 * The path of a file's requests (see the header).
 */
#include "transfer/fetch_path.h"

#include "http/http_downloader.h"

void kvu_fetch_path::prepare(qerl_http_downloader *d) const {
    d->quiet_not_found = current() != name_path ? 1 : 0;
}

int32_t kvu_fetch_path::fell_back(const qerl_http_downloader *d) {
    if (current() == name_path || !d->not_found)
        return 0;
    hash_missing = 1;
    return 1;
}
