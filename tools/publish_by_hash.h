/*
 * Content-addressed copies of what a publication serves: every listed file
 * is also served at ROOT/by-hash/<sha256>, its block index (when it has
 * one) at ROOT/by-hash/<sha256>.vellmora-blocks, and the compressed list
 * itself at ROOT/by-hash/<its sha256> (the digest its signed statement
 * names). An object's name never holds other bytes, so a player who read an
 * older list finishes its update with the bytes that list names while a new
 * publication replaces the files by name, and a cache may keep an object for
 * ever.
 *
 * A new object is made under a temporary name in by-hash and renamed into
 * place (never written through a link planted at either name): a hard link
 * to the served file where the file system allows, which costs no space and
 * no copy, or else a copy (another file system, links refused), whose bytes
 * are hashed again against the name as they are copied. The publisher never
 * writes into a served file (it replaces files by rename), so a linked
 * object keeps its bytes when its file is replaced. Objects are made after
 * the files are placed and before the statement and the list, so a list
 * never names an object that is not there yet; copies are flushed before
 * their rename, and the renames before the list.
 *
 * An object already there is kept when it is the served file itself (the
 * hard link an earlier run made: a status call of each tells) or holds its
 * bytes (read and hashed against its name, or for an index compared with
 * the index beside the file); anything else at its name (a link, a special
 * file, other bytes) is replaced. An unchanged publication looks at no
 * object at all when the history (publish_history.h) vouches that every
 * object of the list being replaced is in place and the by-hash directory's
 * stamp shows no entry added or removed since: files that kept their
 * SHA-256 and were not written anew need nothing (a large file's index
 * object is still compared: an unusable index beside a kept file is
 * rewritten), the others are looked at as above. Objects are not hashed
 * again on every run, which would read the whole game each time: a copy
 * altered in place behind the tool's back stays until --verify finds it
 * (a hard link altered in place alters its served file, which the next run
 * finds and writes anew, and then the object is checked).
 *
 * --prune removes the objects that no list of the last N publications (the
 * history) names, nor any list of another list name sharing the root path.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_BY_HASH_H
#define VELLMORA_TOOLS_PUBLISH_BY_HASH_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/file_identity.h"
#include "tools/publish_history.h"
#include "tools/publish_staging.h"
#include "tools/served_list.h"

#define BY_HASH_DIRECTORY "by-hash"

/* A SHA-256, kept as its 32 bytes (a sorted vector of them is the cheapest set). */
typedef std::array<unsigned char, 32> object_key;

/* A SHA-256's bytes are uniform: its first eight are as good a hash as any. */
struct object_key_hash {
    size_t operator()(const object_key &key) const noexcept {
        uint64_t h;
        memcpy(&h, key.data(), sizeof h);
        return size_t(h);
    }
};

struct by_hash_objects {
    std::string base;      /* the root path's directory, with a trailing '/' */
    std::string directory; /* base + "by-hash" */
    std::string history_path;
    publish_history history;
    bool history_usable = false; /* read and private: its lists and stamp count */
    bool opened = false;         /* directory exists and open is on it */
    bool made = false;           /* directory made by this run (its parent needs a flush) */
    platform_directory open = {};
    /* Objects known to be in place without a look (vouched: the replaced
     * list's, when the history vouches for them): replaced_keys, made a
     * hash set (one probe per lookup) only when a lookup needs it, since a
     * file whose digest is the one recorded by the state that named the
     * replaced list needs none (unchanged_listed). */
    bool vouched = false;
    bool unchanged_listed = false;
    std::vector<object_key> replaced_keys;
    std::unordered_set<object_key, object_key_hash> present;
    std::string replaced_list;      /* hex SHA-256 of the list this run replaces, or empty */
    std::vector<object_key> listed; /* the new list's file digests, in list order */
    std::string list_sha256;        /* hex, once the new list's object is staged */
    std::unordered_set<std::string> staged; /* object names staged by this run */
    std::vector<pending_copy> pending;      /* temporaries waiting to be renamed */
    std::vector<std::string> copies;        /* pending temporaries holding copies (to flush) */
    uint64_t linked = 0, copied = 0;        /* objects made this run */
    ~by_hash_objects() { platform_directory_close(&open); }
};

/* True for "by-hash" and any name below it, in any case (a server on a
 * file system that ignores case would serve one for the other): names a
 * build may not hold. */
bool by_hash_reserved_name(const std::string &name);

/*
 * Before anything is written: base is DOCROOT + root path + "/". Refuses
 * (0, after a message) when by-hash is a link or not a directory; reads the
 * history beside the list (a bad one is reported and not used).
 */
int by_hash_begin(by_hash_objects *o, const std::string &base, const std::string &list_name);

/* The list this run replaces: the SHA-256 of every record it holds
 * (listed) and of its compressed bytes: when the history names it newest
 * and the directory's stamp is unchanged, its objects count as present.
 * from_state: listed came from the state file written with that list, so a
 * file unchanged since the state is one of them. */
void by_hash_note_replaced_list(by_hash_objects *o, std::vector<object_key> listed,
                                const unsigned char digest[32], bool from_state);

/*
 * Stages the object of the placed file base + name (and of its block index
 * when size calls for one) unless already there; sha256 is its digest.
 * fresh: this run wrote the served file (an object found in place must then
 * be that file or hash to sha256); as_recorded: sha256 is the digest the
 * state recorded for this name. Call in list order, after the files are
 * placed. A kept file whose object is known present costs a lookup in a
 * hash set, or nothing when its digest is as recorded by the state that
 * named the replaced list (most files of a publish, and every file the run
 * before copied, whose served identity was not yet known). 1 ok; 0 after a
 * message.
 */
int by_hash_add_file(by_hash_objects *o, const std::string &base, const char *name,
                     size_t name_length, const unsigned char sha256[32], uint64_t size, bool fresh,
                     bool as_recorded);

/*
 * Places the list's object: out is the finished list's temporary (at
 * temporary, of SHA-256 digest), which is made durable first, so the object
 * is in place, whole, before the statement that names its digest and
 * before the list. 1 ok; 0 after a message.
 */
int by_hash_place_list(by_hash_objects *o, FILE *out, const std::string &temporary,
                       const unsigned char digest[32]);

/* Flushes the staged copies, renames every staged object into place and
 * flushes the directory. 1 ok; 0 after a message (staged temporaries removed). */
int by_hash_place(by_hash_objects *o);
/* Removes every staged temporary (after a failure elsewhere). */
void by_hash_discard(by_hash_objects *o);

/* Once the new list is in place: records it in the history (the newest keep
 * lists) with the directory's stamp. A failure costs the next run time. */
void by_hash_remember(by_hash_objects *o, size_t keep);

/* --prune: removes the objects no remembered list names. Returns how many
 * could not be removed (or 1 when what the lists name could not be learnt). */
uint64_t by_hash_prune(by_hash_objects *o);

/* Prints what the run laid out, when it made any object. */
void by_hash_report(const by_hash_objects *o);

/* For --verify: what is wrong with the object name in directory of the
 * served file at served_path (of size bytes and SHA-256 sha256_hex); empty
 * when nothing. index: the object is a block index (compared with the one
 * beside the file). */
std::string by_hash_object_problem(const std::string &directory, const std::string &name,
                                   const std::string &served_path, int64_t size,
                                   const std::string &sha256_hex, bool index);

#endif
