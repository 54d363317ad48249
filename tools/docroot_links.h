/*
 * Directory links in the publisher's document root. A directory there
 * swapped for a link to an outside folder must not make the tool write game
 * files into that folder or delete files from it: publishing and --prune
 * refuse to work below such a link, and --verify reports it.
 *
 * Only what lies below the document root is looked at (the root path's
 * directories and a file name's directories); the document root itself is
 * the publisher's own choice and may be a link.
 */
#ifndef VELLMORA_TOOLS_DOCROOT_LINKS_H
#define VELLMORA_TOOLS_DOCROOT_LINKS_H

#include <set>
#include <string>

/*
 * The first directory of name (a relative path with '/' separators; its
 * last component is not looked at) that is a link, below top: the path
 * from top's contents on ("a" or "a/b"); empty when none is a link. The walk
 * stops at the first missing directory. Directories already found to be
 * plain are kept in *checked (may be null), so a tree of many files costs
 * one status call per directory.
 */
std::string linked_directory(const std::string &top, const std::string &name,
                             std::set<std::string> *checked = nullptr);

/* The same for the root path below the document root ("/vellmora" or
 * "/a/b"; every component counts): the linked part, or empty. */
std::string linked_root_path(const std::string &docroot, const std::string &root_path);

#endif
