/*
 * Directory links in the document root (see the header): component by
 * component, each seen without following a link at it.
 */
#include "tools/docroot_links.h"

#include "platform/file_system.h"

namespace {

/* The first prefix of relative (up to but without its last component when
 * whole_path is false) naming a link below top; empty when none. */
std::string first_link(const std::string &top, const std::string &relative, bool whole_path,
                       std::set<std::string> *checked) {
    std::string prefix = top;
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    size_t start = 0;
    while (start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos && !whole_path)
            break; /* the last component: the file itself */
        size_t end = slash == std::string::npos ? relative.size() : slash;
        if (end > start) {
            std::string part = relative.substr(0, end);
            if (checked == nullptr || checked->count(part) == 0) {
                platform_entry_kind kind = platform_lstat_kind((prefix + part).c_str());
                if (kind == PLATFORM_ENTRY_LINK)
                    return part;
                if (kind == PLATFORM_ENTRY_MISSING)
                    return std::string(); /* nothing below it exists yet */
                if (checked != nullptr)
                    checked->insert(part);
            }
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return std::string();
}

} // namespace

std::string linked_directory(const std::string &top, const std::string &name,
                             std::set<std::string> *checked) {
    return first_link(top, name, false, checked);
}

std::string linked_root_path(const std::string &docroot, const std::string &root_path) {
    size_t from = root_path.find_first_not_of('/');
    if (from == std::string::npos)
        return std::string();
    std::string relative = root_path.substr(from);
    std::string link = first_link(docroot, relative, true, nullptr);
    return link.empty() ? link : "/" + link;
}
