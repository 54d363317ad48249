/*
 * The walk of a game build and the checks of each name (see the header).
 */
#include "tools/publish_walk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/directory_listing.h"
#include "platform/os_error.h"
#include "support/utf8_text.h"
#include "tools/publish_blocks.h"
#include "tools/publish_by_hash.h"
#include "tools/publish_history.h"
#include "tools/publish_staging.h"
#include "tools/served_list.h"
#include "trust/update_statement.h"
#include "updater/file_name_check.h"

namespace {

const size_t name_block = size_t(1) << 20;
/* The launcher reads its local manifest back in lines of at most 1023
 * characters, written as "<64 hex> <size in 10 columns> <name>": 76 characters
 * before the name. A longer name would break the manifest on the next start. */
const size_t name_limit = 1023 - 76;
/* Characters (UTF-16 units, as Windows counts) of relative name past which a
 * name is warned about: 260 less room for a game folder of about 60. */
const int64_t long_name_warning = 200;
/* Directories deeper than this are refused: no build needs them, and the
 * walk keeps one frame per level. */
const size_t depth_limit = 256;

/* Why the launcher could not take this name from the list, or null. The
 * launcher splits paths at '/' and '\\' and refuses a leading separator, ':'
 * and a ".." component; the list is cut at line feeds; the manifest drops
 * carriage returns when it reads itself back; the list parser skips blanks
 * before a name. */
const char *name_problem(const std::string &name) {
    if (name.find('\n') != std::string::npos)
        return "a line feed in the name";
    if (name.find('\r') != std::string::npos)
        return "a carriage return in the name";
    if (name[0] == ' ' || name[0] == '\t')
        return "a name that starts with a blank";
    /* The separator, ':' and ".." rules are those the tool checks in a
     * served list. */
    if (const char *problem = served_name_problem(name))
        return problem;
    if (name.size() > name_limit)
        return "a name longer than 947 bytes";
    /* The launcher's own check under Windows rules, which its players run. */
    int32_t verdict = kvu_check_file_name_as(name.c_str(), 1);
    if (verdict != kvu_name_ok)
        return kvu_file_name_verdict_text(verdict);
    return nullptr;
}

bool ends_with(const std::string &name, const char *suffix) {
    size_t n = strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, std::string::npos, suffix) == 0;
}

/* The names of the list and of the files beside it, made once per walk. */
struct own_names {
    std::string list, certificate, statement, state, history;
    explicit own_names(const std::string &list_name)
        : list(list_name), certificate(list_name + KVU_CERTIFICATE_SUFFIX),
          statement(list_name + KVU_STATEMENT_SUFFIX), state(list_name + PUBLISH_STATE_SUFFIX),
          history(list_name + PUBLISH_HISTORY_SUFFIX) {}
};

/* Why the tool itself will not publish this name, or null. */
const char *publish_problem(const own_names &own, const std::string &name) {
    const char *problem = name_problem(name);
    if (problem == nullptr && name == own.list)
        problem = "the update list's own name";
    if (problem == nullptr && (name == own.certificate || name == own.statement))
        problem = "the name of one of the update list's signed files";
    if (problem == nullptr && name == own.state)
        problem = "the name of the tool's state file";
    if (problem == nullptr && name == own.history)
        problem = "the name of the tool's history file";
    if (problem == nullptr && by_hash_reserved_name(name))
        problem = "a name inside " BY_HASH_DIRECTORY ", where files are served by their "
                  "SHA-256";
    if (problem == nullptr && ends_with(name, KVU_BLOCK_INDEX_SUFFIX))
        problem = "a name ending in the block index suffix " KVU_BLOCK_INDEX_SUFFIX;
    if (problem == nullptr && ends_with(name, PUBLISH_TEMPORARY_SUFFIX))
        problem = "a name ending in the tool's temporary suffix " PUBLISH_TEMPORARY_SUFFIX;
    return problem;
}

/*
 * Names a launcher takes but that may not reach every player as meant; the
 * publisher hears of them before players do. Published all the same.
 * - Not UTF-8: a Windows launcher reads such a name in the player's system
 *   code page (as older launchers did), so players with another language
 *   setting get another name, and a Linux launcher uses its bytes.
 * - Long: a default Windows installation limits a full path to 260
 *   characters; past long_name_warning characters of relative name, a game
 *   installed a little deeper (C:\Program Files (x86)\...) passes it, and a
 *   game or tool without long-path support cannot open the file.
 */
void warn_about_name(const std::string &name, std::string *messages) {
    int64_t units = utf8_utf16_length(name.c_str());
    if (units < 0)
        messages->append("vellmora-publish: warning: '" + printable_name(name) +
                         "' is not UTF-8; a Windows launcher reads it in the player's system "
                         "code page, so players with another language setting get another "
                         "name.\n");
    int64_t length = units < 0 ? int64_t(name.size()) : units;
    if (length > long_name_warning)
        messages->append("vellmora-publish: warning: '" + printable_name(name) + "' is " +
                         std::to_string(length) +
                         " characters long; with the game folder in front it can pass the 260 "
                         "characters a default Windows installation allows (keep names within " +
                         std::to_string(long_name_warning) + ").\n");
}

/* One entry of a directory being walked. */
struct walk_entry {
    std::string name; /* within its directory */
    platform_entry_kind kind;
};

/* A directory whose entries are being gone through, in order. */
struct walk_frame {
    std::string prefix; /* relative name of the directory with a '/' after it; "" at the top */
    std::vector<walk_entry> entries;
    size_t next = 0;
};

/* Byte order of the full names below one directory: a directory's name
 * counts as ending in '/'. */
bool entry_before(const walk_entry &a, const walk_entry &b) {
    size_t n = std::min(a.name.size(), b.name.size());
    int c = memcmp(a.name.data(), b.name.data(), n);
    if (c != 0)
        return c < 0;
    if (a.name.size() == b.name.size())
        return false;
    /* One name is the start of the other: what follows it decides. */
    auto after = [n](const walk_entry &e) -> unsigned char {
        return e.name.size() > n                    ? (unsigned char)e.name[n]
               : e.kind == PLATFORM_ENTRY_DIRECTORY ? '/'
                                                    : 0;
    };
    return after(a) < after(b);
}

void say_refused(const std::string &name, const char *problem, std::string *messages) {
    messages->append("vellmora-publish: refusing '" + printable_name(name) + "': " + problem +
                     ".\n");
}

void say_cannot_walk(const std::string &path, int error, std::string *messages) {
    char text[200];
    messages->append("vellmora-publish: cannot walk '" + printable_name(path) +
                     "': " + platform_error_text(error, text, sizeof text) + ".\n");
}

const char not_regular[] =
    "not a regular file (links to directories and special files cannot be published)";

/*
 * Reads the directory prefix of the build into frame's entries, sorted.
 * Directories, regular files and links (which lead to a file or are refused
 * later) are kept; anything else is refused and counted in *refused. 0 when
 * the directory cannot be read. Messages go to *messages.
 */
int read_directory(const std::string &source_dir, walk_frame &frame, int *refused,
                   std::string *messages) {
    std::string path = source_dir + "/" + frame.prefix;
    platform_listing listing = {};
    int error = 0;
    if (!platform_listing_open(&listing, path.c_str(), frame.prefix.empty(), &error)) {
        say_cannot_walk(path, error, messages);
        return 0;
    }
    const char *name = nullptr;
    platform_entry_kind kind;
    int got;
    while ((got = platform_listing_next(&listing, &name, &kind, &error)) == 1) {
        if (kind == PLATFORM_ENTRY_OTHER)
            kind = platform_lstat_kind((path + name).c_str()); /* not said by the directory */
        if (kind != PLATFORM_ENTRY_DIRECTORY && kind != PLATFORM_ENTRY_REGULAR &&
            kind != PLATFORM_ENTRY_LINK) {
            say_refused(frame.prefix + name, not_regular, messages);
            (*refused)++;
            continue;
        }
        frame.entries.push_back(walk_entry{name, kind});
    }
    platform_listing_close(&listing);
    if (got < 0) {
        say_cannot_walk(path, error, messages);
        return 0;
    }
    std::sort(frame.entries.begin(), frame.entries.end(), entry_before);
    return 1;
}

/* A directory held open for lookups by name, and which one it is. */
struct open_directory {
    platform_directory d = {};
    std::string relative; /* the directory of the last lookup, below the base */
    bool tried = false, open = false;
    ~open_directory() { platform_directory_close(&d); }
    /* Holds base + relative open; 1 when it is. */
    int hold(const std::string &base, const std::string &wanted) {
        if (!tried || relative != wanted) {
            relative = wanted;
            tried = true;
            open = platform_directory_open(&d, (base + wanted).c_str()) != 0;
        }
        return open;
    }
};

/* A refusal found by look_at_files: the file's index and why. */
struct refusal {
    size_t index;
    const char *problem;
};

/* look_at_files for files[begin, end), one thread's run. */
void look_at_run(const walk_settings *s, const std::string *served_base,
                 std::vector<published_file> *all, size_t begin, size_t end,
                 std::vector<refusal> *refused) {
    open_directory build, served;
    std::string directory, path, build_base = s->source_dir + "/";
    for (size_t i = begin; i < end; i++) {
        published_file &f = (*all)[i];
        size_t slash = f.name_length;
        while (slash > 0 && f.name[slash - 1] != '/')
            slash--;
        directory.assign(f.name, slash);
        const char *leaf = f.name + slash;
        platform_file_identity identity;
        int regular;
        if ((f.flags & PUBLISHED_LINK) != 0 || !build.hold(build_base, directory)) {
            path = s->source_dir + "/" + f.name;
            regular = platform_path_identity(path.c_str(), 1, &identity);
        } else {
            regular = platform_identity_in(&build.d, leaf, &identity);
        }
        if (!regular || uint64_t(identity.size) >= s->size_limit) {
            refused->push_back(refusal{i, regular ? "a file of 2^31 bytes or more" : not_regular});
            f.flags &= ~uint32_t(PUBLISHED_RECORDED);
            continue;
        }
        platform_file_identity served_now;
        bool unchanged = (f.flags & PUBLISHED_RECORDED) != 0 &&
                         platform_same_identity(f.source, identity) &&
                         f.served.size == identity.size && served.hold(*served_base, directory) &&
                         platform_identity_in(&served.d, leaf, &served_now) &&
                         platform_same_identity(f.served, served_now);
        if ((f.flags & PUBLISHED_RECORDED) != 0)
            f.flags |= PUBLISHED_DIGEST_RECORDED;
        f.flags &= ~uint32_t(PUBLISHED_RECORDED);
        f.source = identity;
        if (unchanged) {
            f.flags |= PUBLISHED_UNCHANGED;
            f.size = uint64_t(identity.size);
        } else {
            f.served = platform_file_identity{};
        }
    }
}

/* A file the walk found: its name in a name store, and PUBLISHED_LINK. */
struct walk_found {
    const char *name;
    uint32_t length, flags;
};

/*
 * One piece of the walk, done by whichever thread takes it: a directory
 * walked whole, then the files that follow it in its parent up to the next
 * directory. The pieces are in byte order of their names, and so are the
 * files each finds: joined in the pieces' order, they are the whole build in
 * order, with the messages a walk in one thread would print.
 */
struct walk_piece {
    std::string name;      /* relative, without a '/' after it; "" for the top */
    size_t depth;          /* components of name */
    bool expanded = false; /* read while planning: what it holds are pieces of their own */
    std::vector<walk_entry> files_after; /* relative names */
    std::string messages;                /* refusals and warnings, printed after the walk */
    int refused = 0, failed = 0;         /* failed: a directory could not be read */
    std::vector<walk_found> found;
};

/* Adds entry (its name relative to the build) to the plan: a piece of its
 * own for a directory, else a file after the piece before it. */
void plan_entry(std::vector<walk_piece> *pieces, std::string name, platform_entry_kind kind,
                size_t depth) {
    if (kind == PLATFORM_ENTRY_DIRECTORY) {
        walk_piece p;
        p.name = std::move(name);
        p.depth = depth;
        pieces->push_back(std::move(p));
    } else {
        pieces->back().files_after.push_back(walk_entry{std::move(name), kind});
    }
}

/* The build's pieces in order, with at least a few directories among them
 * for the threads to share: the top directory is read, then each level's
 * directories in turn while they are fewer than that. Returns 0 when the
 * top cannot be read (after its message). */
int plan_pieces(const std::string &source_dir, std::vector<walk_piece> *pieces) {
    const size_t directories_wanted = 16, levels_expanded = 4;
    walk_frame top;
    std::string messages;
    int refused = 0;
    if (!read_directory(source_dir, top, &refused, &messages)) {
        fputs(messages.c_str(), stderr);
        return 0;
    }
    walk_piece head;
    head.depth = 0;
    head.expanded = true;
    head.messages = std::move(messages);
    head.refused = refused;
    pieces->push_back(std::move(head));
    for (walk_entry &e : top.entries)
        plan_entry(pieces, std::move(e.name), e.kind, 1);
    for (size_t level = 1; level <= levels_expanded; level++) {
        size_t directories = 0;
        for (const walk_piece &p : *pieces)
            directories += !p.expanded;
        if (directories == 0 || directories >= directories_wanted)
            break;
        std::vector<walk_piece> next;
        for (walk_piece &p : *pieces) {
            if (p.expanded || p.depth != level || p.depth >= depth_limit) {
                next.push_back(std::move(p));
                continue;
            }
            walk_frame below;
            below.prefix = p.name + "/";
            p.expanded = true;
            p.failed = !read_directory(source_dir, below, &p.refused, &p.messages);
            /* Its own entries come before the files that followed it. */
            std::vector<walk_entry> after = std::move(p.files_after);
            p.files_after.clear();
            next.push_back(std::move(p));
            for (walk_entry &e : below.entries)
                plan_entry(&next, below.prefix + e.name, e.kind, level + 1);
            for (walk_entry &e : after)
                next.back().files_after.push_back(std::move(e));
        }
        pieces->swap(next);
    }
    return 1;
}

/* A file of the build: refused (a message) or found. */
void take_file(const own_names &own, const std::string &name, platform_entry_kind kind,
               name_store *names, walk_piece *out) {
    const char *problem = publish_problem(own, name);
    if (problem != nullptr) {
        say_refused(name, problem, &out->messages);
        out->refused++;
        return;
    }
    warn_about_name(name, &out->messages);
    out->found.push_back(walk_found{names->add(name.data(), name.size()), uint32_t(name.size()),
                                    kind == PLATFORM_ENTRY_LINK ? uint32_t(PUBLISHED_LINK) : 0});
}

/* Walks the directory piece out, depth first in sorted order. */
void walk_directory(const walk_settings &s, const own_names &own, name_store *names,
                    walk_piece *out) {
    std::vector<walk_frame> stack(1);
    stack.back().prefix = out->name + "/";
    if (!read_directory(s.source_dir, stack.back(), &out->refused, &out->messages)) {
        out->failed = 1;
        return;
    }
    std::string name;
    while (!stack.empty()) {
        walk_frame &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        walk_entry &e = top.entries[top.next++];
        name.assign(top.prefix).append(e.name);
        if (e.kind != PLATFORM_ENTRY_DIRECTORY) {
            take_file(own, name, e.kind, names, out);
            continue;
        }
        /* The entry's depth: its directory's (out->depth + frames - 1), plus one. */
        if (out->depth + stack.size() >= depth_limit) {
            say_refused(name, "directories nested too deep", &out->messages);
            out->refused++;
            continue;
        }
        walk_frame below;
        below.prefix = name + "/";
        if (!read_directory(s.source_dir, below, &out->refused, &out->messages)) {
            out->failed = 1;
            return;
        }
        stack.push_back(std::move(below)); /* top is not used after this */
    }
}

/* One thread's share: the next piece not yet taken, until none is left. */
void walk_pieces(const walk_settings *s, const own_names *own, std::vector<walk_piece> *pieces,
                 std::atomic<size_t> *next, name_store *names) {
    for (size_t i; (i = next->fetch_add(1)) < pieces->size();) {
        walk_piece &p = (*pieces)[i];
        /* An expanded piece's directory was read while planning: only its files are left. */
        if (!p.expanded && p.depth >= depth_limit) {
            say_refused(p.name, "directories nested too deep", &p.messages);
            p.refused++;
        } else if (!p.expanded) {
            walk_directory(*s, *own, names, &p);
        }
        if (p.failed)
            continue;
        for (const walk_entry &e : p.files_after)
            take_file(*own, e.name, e.kind, names, &p);
    }
}

} // namespace

const char *name_store::add(const char *text, size_t length) {
    if (length + 1 > room - used) {
        size_t size = std::max(name_block, length + 1);
        blocks.emplace_back(new char[size]);
        used = 0;
        room = size;
    }
    char *copy = blocks.back().get() + used;
    memcpy(copy, text, length);
    copy[length] = '\0';
    used += length + 1;
    return copy;
}

int compare_names(const char *a, size_t a_length, const char *b, size_t b_length) {
    int c = memcmp(a, b, std::min(a_length, b_length));
    if (c != 0)
        return c;
    return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

int walk_build(const walk_settings &s, name_store &names, std::vector<published_file> &files) {
    own_names own(s.list_name);
    std::vector<walk_piece> pieces;
    if (!plan_pieces(s.source_dir, &pieces))
        return 0;
    size_t threads = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 4));
    threads = std::min(threads, pieces.size());
    std::vector<name_store> stores(threads);
    std::atomic<size_t> next{0};
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; t++)
        helpers.emplace_back(walk_pieces, &s, &own, &pieces, &next, &stores[t]);
    walk_pieces(&s, &own, &pieces, &next, &stores[0]);
    for (std::thread &h : helpers)
        h.join();
    /* The pieces in order: the messages a walk in one thread would have
     * printed, in its order, and the files in byte order of their names. */
    int refused = 0, failed = 0;
    size_t count = 0;
    for (const walk_piece &piece : pieces) {
        fputs(piece.messages.c_str(), stderr);
        refused += piece.refused;
        failed |= piece.failed;
        count += piece.found.size();
    }
    if (failed)
        return 0;
    if (refused) {
        fprintf(stderr, "vellmora-publish: %d file(s) refused; nothing written.\n", refused);
        return 0;
    }
    for (name_store &store : stores) {
        for (std::unique_ptr<char[]> &block : store.blocks)
            names.blocks.push_back(std::move(block));
    }
    names.used = names.room = 0; /* its newest block is another store's: the next add starts one */
    files.reserve(files.size() + count);
    for (const walk_piece &piece : pieces) {
        for (const walk_found &one : piece.found) {
            published_file f = {};
            f.name = one.name;
            f.name_length = one.length;
            f.flags = one.flags;
            f.source = f.served = platform_file_identity{};
            files.push_back(f);
        }
    }
    return 1;
}

int look_at_files(const walk_settings &s, const std::string &served_base,
                  std::vector<published_file> &files) {
    /* Runs big enough that a thread's start is nothing beside its lookups. */
    const size_t run_minimum = 4096;
    size_t threads = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 4));
    threads = std::max<size_t>(1, std::min(threads, files.size() / run_minimum));
    std::vector<std::vector<refusal>> refused(threads);
    std::vector<std::thread> helpers;
    size_t run = (files.size() + threads - 1) / std::max<size_t>(threads, 1);
    for (size_t t = 1; t < threads; t++)
        helpers.emplace_back(look_at_run, &s, &served_base, &files, std::min(t * run, files.size()),
                             std::min((t + 1) * run, files.size()), &refused[t]);
    look_at_run(&s, &served_base, &files, 0, std::min(run, files.size()), &refused[0]);
    for (std::thread &h : helpers)
        h.join();
    size_t count = 0;
    std::string messages;
    for (const std::vector<refusal> &r : refused) {
        for (const refusal &one : r)
            say_refused(files[one.index].name, one.problem, &messages);
        count += r.size();
    }
    fputs(messages.c_str(), stderr);
    if (count) {
        fprintf(stderr, "vellmora-publish: %zu file(s) refused; nothing written.\n", count);
        return 0;
    }
    return 1;
}
