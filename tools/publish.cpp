/*
 * vellmora-publish: turns a game build into what the update server serves.
 *
 *   vellmora-publish [--root-path PATH] [--list-name NAME]
 *                    [--sign KEY.pem --cert CERT] [--prune] SOURCE_DIR DOCROOT
 *   vellmora-publish [--root-path PATH] [--list-name NAME] [--root-key PUBLIC.pem]
 *                    --verify DOCROOT
 *   vellmora-publish --generate-key PRIVATE.pem PUBLIC.pem
 *   vellmora-publish --certify ROOT.pem SIGNING_PUBLIC.pem OUT.cert
 *   vellmora-publish --resign DOCROOT --sign KEY.pem --cert CERT
 *
 * It walks SOURCE_DIR, copies every regular file to
 * DOCROOT + root path + "/" + its relative name, and writes the update list
 * DOCROOT + root path + "/" + list name: gzip-compressed text with one record
 * per file, "<sha256 hex> <size> <name>\n", names with "/" separators in
 * byte order, so the same build always gives the same bytes. Any static web
 * server pointed at DOCROOT is then an update server.
 *
 * The whole build is examined before anything is written: a name the
 * launcher would refuse or could not carry, or a file of 2^31 bytes or more,
 * stops the tool with a message and no output. A served file that already
 * holds the build's bytes is kept (publish_incremental.h); every other file
 * and the list are written to a temporary name beside their target, made
 * durable and renamed into place, and the list comes last, so a server that
 * is being published to never names a file it cannot yet serve. A state
 * file written after the list (publish_state.h) lets the next publication
 * skip hashing files neither side of which has changed since. --prune
 * then removes what the previous list named and the new one does not.
 * --verify checks a served tree instead (publish_verify.h). Every listed
 * file of KVU_BLOCK_INDEX_MIN_FILE_SIZE bytes or more is served with a block
 * index beside it (publish_blocks.h), written, kept and pruned with it.
 * Every listed file, index and the list are also served by their SHA-256
 * under by-hash (publish_by_hash.h), laid out before the list; --prune
 * removes the objects no list of the last --keep publications names.
 *
 * The defaults of the root path and list name are the launcher's own build
 * settings, so a tool and a launcher built together agree.
 *
 * Signing (publish_signing.h): with --sign and --cert, the tool writes
 * beside the list the key certificate and a signed update statement over the
 * exact compressed list, renamed into place just before the list. A launcher
 * built with the matching root public key uses no list without them.
 * --generate-key makes a new key pair (root or signing key alike): the
 * private key unencrypted PEM in a private file (platform/private_file.h:
 * mode 0600, or on Windows an access list of the user alone), the public
 * key PEM; it never overwrites a file.
 *
 * Names: every path inside the tool is UTF-8 (on Windows the arguments are
 * read from the wide command line, and the platform layer hands names to
 * the system as UTF-16), so a build published on Windows gives the same
 * list as on Linux.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/durable_file.h"
#include "platform/file_identity.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/console_output.h"
#include "platform/private_file.h"
#include "platform/program_arguments.h"
#include "support/directories.h"
#include "support/utf8_text.h"
#include "updater/file_name_check.h"
#include "tools/progress_line.h"
#include "tools/publish_blocks.h"
#include "tools/publish_by_hash.h"
#include "tools/publish_incremental.h"
#include "tools/publish_list.h"
#include "tools/publish_walk.h"
#include "tools/publish_verify.h"
#include "tools/served_list.h"
#include "tools/publish_signing.h"
#include "tools/docroot_links.h"
#include "tools/publish_state.h"
#include "manifest/sha256_text.h"
#include "trust/update_statement.h"

#ifndef VELLMORA_ROOT_PATH
#define VELLMORA_ROOT_PATH "/vellmora"
#endif
#ifndef VELLMORA_UPDATE_LIST_NAME
#define VELLMORA_UPDATE_LIST_NAME "update_list.gz"
#endif

namespace fs = std::filesystem;

namespace {

/* Files must fit the list's 32-bit signed size field. */
const uintmax_t size_limit = uintmax_t(1) << 31;
struct settings {
    std::string root_path = VELLMORA_ROOT_PATH;
    std::string list_name = VELLMORA_UPDATE_LIST_NAME;
    std::string source_dir;
    std::string docroot;
    publish_signing_options signing;               /* signing_key empty: the list is not signed */
    std::string generate_private, generate_public; /* --generate-key */
    bool prune = false;                            /* --prune */
    size_t keep = 3;                               /* --keep: lists whose objects stay */
    bool keep_given = false;
    std::string verify_docroot; /* --verify */
    std::string root_key;       /* --root-key, with --verify */
};

/* The whole help text; on stdout for --help, on stderr after a usage error. */
void usage(FILE *out, const char *program) {
    fprintf(
        out,
        "Usage: %s [OPTIONS] [SIGNING] [--keep N] [--prune] SOURCE_DIR DOCROOT\n"
        "       %s [OPTIONS] [--root-key PUBLIC.pem] --verify DOCROOT\n"
        "       %s --resign DOCROOT --sign KEY.pem --cert CERT [--valid-days N]\n"
        "       %s --certify ROOT.pem SIGNING_PUBLIC.pem OUT.cert [--valid-days N] [--version N]\n"
        "       %s --generate-key PRIVATE.pem PUBLIC.pem\n"
        "       %s --help\n"
        "\n"
        "Publishes the game build SOURCE_DIR below DOCROOT%s with the gzip-compressed\n"
        "update list '%s'. Files already served with the same size and SHA-256 are\n"
        "kept (checked, not rewritten); the rest are copied; the list is written last.\n"
        "Every file, block index and the list are also served by their SHA-256 "
        "at\n" BY_HASH_DIRECTORY
        "/<sha256> beside the list (a hard link, or a copy across file systems).\n"
        "Files of %d MiB or more get a block index beside them (NAME" KVU_BLOCK_INDEX_SUFFIX ")\n"
        "so that launchers holding an older version fetch only the changed blocks.\n"
        "\n"
        "OPTIONS (the defaults are this build's launcher settings):\n"
        "  --root-path PATH    path on the server (default \"%s\"; empty or starting with /)\n"
        "  --list-name NAME    file name of the update list (default \"%s\")\n"
        "Publishing:\n"
        "  --prune             after the new list is in place, remove the files the\n"
        "                      previous list named and the new one does not, and the\n"
        "                      " BY_HASH_DIRECTORY
        " objects that no list of the last N publications names\n"
        "  --keep N            lists whose " BY_HASH_DIRECTORY
        " objects --prune keeps (1 to %zu, default 3)\n"
        "SIGNING:\n"
        "  --sign KEY.pem      sign with this Ed25519 signing key; NAME.cert and\n"
        "  --cert CERT         NAME.statement go beside the list (CERT: from --certify)\n"
        "  --valid-days N      statement valid N days (default 7; certificate 365)\n"
        "  --expires-at T      expiry as seconds since 1970 UTC instead\n"
        "  --version N         version to sign, at most its expiry (default: the\n"
        "                      previous one + 1)\n"
        "  --resign DOCROOT    sign the published list again with a new expiry\n"
        "  --certify           the root key certifies a signing key's public half\n"
        "Checking a served tree:\n"
        "  --verify DOCROOT    read the list as a launcher would and check every listed\n"
        "                      file's presence, size and SHA-256\n"
        "  --root-key PEM      with --verify: the Ed25519 root public key to check the\n"
        "                      signed files against\n"
        "Keys:\n"
        "  --generate-key PRIVATE.pem PUBLIC.pem\n"
        "                      make a new Ed25519 key pair (private key mode 0600); keep\n"
        "                      the private key off the update server\n"
        "  -h, --help          show this text\n"
        "\n"
        "Exit status: 0 done (--verify: no fault); 1 failed, nothing published (--verify:\n"
        "a fault found); 2 usage error or unusable key; 3 published, but --prune could not\n"
        "remove every file.\n",
        program, program, program, program, program, program, VELLMORA_ROOT_PATH,
        VELLMORA_UPDATE_LIST_NAME, KVU_BLOCK_INDEX_MIN_FILE_SIZE / (1024 * 1024),
        VELLMORA_ROOT_PATH, VELLMORA_UPDATE_LIST_NAME, publish_history_limit);
}

/* Checks of the options themselves; the root path and list name end up in
 * the launcher's request path, and the list name in a file name. */
int check_settings(const settings &s) {
    const std::string &r = s.root_path;
    int root_ok = r.empty() || (r[0] == '/' && r.back() != '/');
    for (size_t start = 1; root_ok && start < r.size();) {
        size_t end = r.find('/', start);
        if (end == std::string::npos)
            end = r.size();
        std::string component = r.substr(start, end - start);
        root_ok = !component.empty() && component != "." && component != ".." &&
                  component.find_first_of("\\:\r\n") == std::string::npos;
        start = end + 1;
    }
    if (!root_ok) {
        fprintf(stderr,
                "vellmora-publish: the root path '%s' must be empty or start with '/', not end "
                "with '/', and hold no empty, \".\" or \"..\" component.\n",
                printable_name(r).c_str());
        return 0;
    }
    const std::string &l = s.list_name;
    if (l.empty() || l == "." || l == ".." || l.find_first_of("/\\:\r\n") != std::string::npos) {
        fprintf(stderr, "vellmora-publish: the list name '%s' must be a plain file name.\n",
                printable_name(l).c_str());
        return 0;
    }
    return 1;
}

/* Walks the build. Returns 1 with files sorted by name, or 0 after printing
 * every refusal (all of them, so a publisher can fix a build in one go). */
int collect(const settings &s, name_store &names, std::vector<published_file> &files) {
    std::error_code ec;
    /* u8path: the names are UTF-8 on every system (a plain path would read
     * them in the Windows code page). */
    fs::path base = fs::u8path(s.source_dir);
    if (!fs::is_directory(base, ec)) {
        fprintf(stderr, "vellmora-publish: '%s' is not a directory.\n", s.source_dir.c_str());
        return 0;
    }
    /* Publishing into the build itself would publish the output next time. */
    fs::path canonical_base = fs::weakly_canonical(base, ec);
    fs::path canonical_docroot = fs::weakly_canonical(fs::u8path(s.docroot), ec);
    auto rel = canonical_docroot.lexically_relative(canonical_base);
    if (!ec && !rel.empty() && *rel.begin() != "..") {
        fprintf(stderr, "vellmora-publish: the document root '%s' lies inside the game build.\n",
                s.docroot.c_str());
        return 0;
    }
    return walk_build(walk_settings{s.source_dir, s.list_name, size_limit}, names, files);
}

int make_parent_directories(const std::string &path) {
    bounded_string failed;
    if (qerl_recursive_mkdir(path.c_str(), 0755, &failed))
        return 1;
    char text[200];
    fprintf(stderr, "vellmora-publish: cannot create directory '%s': %s.\n",
            printable_name(failed.c_str()).c_str(),
            platform_error_text(platform_last_error(), text, sizeof text));
    return 0;
}

/* Makes a finished temporary file durable and moves it over its target. */
int finish_file(FILE *out, const std::string &temporary, const std::string &target) {
    int error = 0;
    int ok = platform_sync_stream(out, &error);
    if (fclose(out) != 0 && ok) {
        ok = 0;
        error = platform_last_error();
    }
    if (ok && platform_replace_file(temporary.c_str(), target.c_str(), &error) &&
        platform_sync_parent_directory(target.c_str(), &error))
        return 1;
    char text[200];
    fprintf(stderr, "vellmora-publish: cannot write '%s': %s.\n", printable_name(target).c_str(),
            platform_error_text(error != 0 ? error : platform_last_error(), text, sizeof text));
    platform_remove_file(temporary.c_str());
    return 0;
}

/* Writes the list to target (after its signed files when signing); its
 * digest into list_sha256. 1 on success, else a message is printed. */
int write_list(const settings &s, const std::vector<published_file> &files,
               const std::string &target, by_hash_objects *objects, unsigned char list_sha256[32]) {
    if (!make_parent_directories(target))
        return 0;
    std::string temporary = target + PUBLISH_TEMPORARY_SUFFIX;
    FILE *out = create_publish_temporary(temporary);
    if (out == nullptr)
        return 0;
    list_written written;
    int compressed = write_list_to(out, files, &written);
    memcpy(list_sha256, written.sha256, sizeof written.sha256);
    if (!compressed) {
        fprintf(stderr, "vellmora-publish: cannot compress the update list.\n");
        fclose(out);
        platform_remove_file(temporary.c_str());
        return 0;
    }
    /* Its object goes into place before the statement that names its digest. */
    if (!by_hash_place_list(objects, out, temporary, written.sha256)) {
        fclose(out);
        platform_remove_file(temporary.c_str());
        return 0;
    }
    if (s.signing.signing_key.empty())
        return finish_file(out, temporary, target);

    if (fflush(out) != 0 || ferror(out) ||
        !publish_signing_write(s.signing, s.root_path, s.list_name, target,
                               int64_t(written.compressed_length), written.sha256,
                               int64_t(written.text_length), int64_t(files.size()))) {
        fclose(out);
        platform_remove_file(temporary.c_str());
        return 0;
    }
    return finish_file(out, temporary, target);
}

/* Creates path for writing, private or not, refusing any existing entry. */
FILE *create_new(const std::string &path, bool private_file) {
    int error = 0;
    FILE *f = private_file ? platform_create_private(path.c_str(), &error)
                           : platform_create_exclusive(path.c_str(), 0644, &error);
    if (f == nullptr) {
        char text[200];
        fprintf(stderr, "vellmora-publish: cannot create '%s': %s.\n", path.c_str(),
                platform_error_text(error, text, sizeof text));
    }
    return f;
}

int generate_key_pair(const settings &s) {
    for (const std::string &path : {s.generate_private, s.generate_public}) {
        if (platform_lstat_kind(path.c_str()) != PLATFORM_ENTRY_MISSING) {
            fprintf(stderr, "vellmora-publish: '%s' exists; a key is never overwritten.\n",
                    path.c_str());
            return 0;
        }
    }
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) {
        fprintf(stderr, "vellmora-publish: cannot make an Ed25519 key.\n");
        return 0;
    }
    int ok = 0;
    FILE *f = create_new(s.generate_private, true);
    if (f != nullptr) {
        ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        ok = (fclose(f) == 0) && ok;
        if (ok) {
            f = create_new(s.generate_public, false);
            ok = f != nullptr && PEM_write_PUBKEY(f, key) == 1;
            if (f != nullptr)
                ok = (fclose(f) == 0) && ok;
            if (!ok && f != nullptr)
                platform_remove_file(s.generate_public.c_str());
        }
        if (!ok) {
            fprintf(stderr, "vellmora-publish: cannot write the key pair.\n");
            platform_remove_file(s.generate_private.c_str());
        }
    }
    EVP_PKEY_free(key);
    if (ok)
        printf("Made an Ed25519 key pair: private key %s (keep it secret, off the update "
               "server), public key %s (a root key's goes into the launcher's build, "
               "-DVELLMORA_UPDATE_PUBLIC_KEY=%s; a signing key's is certified with --certify).\n",
               s.generate_private.c_str(), s.generate_public.c_str(), s.generate_public.c_str());
    return ok;
}

/* Returns 1 to go on, 0 after a usage error, -1 for --help. */
int parse_arguments(int argc, char **argv, settings &s) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--root-path" || a == "--list-name") && i + 1 < argc) {
            (a == "--root-path" ? s.root_path : s.list_name) = argv[++i];
        } else if (a == "--generate-key" && i + 2 < argc && argc == 4) {
            s.generate_private = argv[++i];
            s.generate_public = argv[++i];
            return 1;
        } else if (a == "--prune") {
            s.prune = true;
        } else if (a == "--keep" && i + 1 < argc) {
            if (!parse_keep_count(argv[++i], &s.keep))
                return 0;
            s.keep_given = true;
        } else if ((a == "--verify" || a == "--root-key") && i + 1 < argc) {
            (a == "--verify" ? s.verify_docroot : s.root_key) = argv[++i];
        } else if (int taken = publish_signing_option(argc, argv, &i, &s.signing)) {
            if (taken < 0) {
                fprintf(stderr, "vellmora-publish: incomplete or bad option '%s'.\n", a.c_str());
                return 0;
            }
        } else if (a == "-h" || a == "--help") {
            return -1;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            fprintf(stderr, "vellmora-publish: unknown or incomplete option '%s'.\n", a.c_str());
            return 0;
        } else {
            positional.push_back(a);
        }
    }
    if (!s.verify_docroot.empty())
        return positional.empty() && s.signing.signing_key.empty() && !s.prune && !s.keep_given;
    if (!s.signing.certify_out.empty() || !s.signing.resign_docroot.empty())
        return positional.empty() && !s.keep_given;
    if (positional.size() != 2 || !s.root_key.empty())
        return 0;
    s.source_dir = positional[0];
    s.docroot = positional[1];
    return 1;
}

/* The list being replaced, read beside the new files (in byte order of names). */
struct previous_list {
    std::vector<published_file> *files;
    std::vector<object_key> digests; /* of every record with a SHA-256 */
    size_t next = 0;                 /* files before it sort below the last name read */
    std::string last;                /* the last name read */
    std::vector<std::string> gone;   /* names no new file has, maybe repeated */
};

/* A record of the list being replaced: a name the new files hold is marked
 * when it was large, any other name is no longer listed. A list out of order
 * (not one this tool wrote) is looked up name by name. */
int take_previous(void *user, const kvu_file_manifest_entry &record) {
    previous_list &p = *static_cast<previous_list *>(user);
    std::vector<published_file> &files = *p.files;
    const char *name = record.file_name;
    size_t length = strlen(name);
    auto below = [](const published_file &f, const std::string &n) {
        return compare_names(f.name, f.name_length, n.data(), n.size()) < 0;
    };
    object_key key;
    if (record.hash != nullptr && strlen(record.hash) == 64 &&
        kvu_sha256_from_hex(record.hash, key.data()))
        p.digests.push_back(key);
    std::string current(name, length);
    if (current < p.last)
        p.next =
            size_t(std::lower_bound(files.begin(), files.end(), current, below) - files.begin());
    while (p.next < files.size() && below(files[p.next], current))
        p.next++;
    p.last = std::move(current);
    if (p.next < files.size() &&
        compare_names(files[p.next].name, files[p.next].name_length, name, length) == 0) {
        if (record.size >= 0 && needs_block_index(uint64_t(record.size)))
            files[p.next].flags |= PUBLISHED_WAS_LARGE;
    } else {
        p.gone.push_back(p.last);
    }
    return 1;
}

/* Names the document root's current list holds and files does not, sorted;
 * files the list had large are marked. A list that cannot be read is
 * reported and treated as naming nothing. */
std::vector<std::string> previously_listed(const std::string &list_path,
                                           std::vector<published_file> &files,
                                           by_hash_objects *objects) {
    previous_list p;
    p.files = &files;
    unsigned char digest[32];
    std::string problem;
    served_list_result read = read_served_list_each(list_path, take_previous, &p, digest, problem);
    if (read == SERVED_LIST_BAD) {
        fprintf(stderr,
                "vellmora-publish: the current list '%s' cannot be read (%s); files it named "
                "are not reported or pruned.\n",
                printable_name(list_path).c_str(), problem.c_str());
        for (published_file &f : files)
            f.flags &= ~uint32_t(PUBLISHED_WAS_LARGE);
        return std::vector<std::string>();
    }
    if (read == SERVED_LIST_READ)
        by_hash_note_replaced_list(objects, std::move(p.digests), digest, false);
    std::sort(p.gone.begin(), p.gone.end());
    p.gone.erase(std::unique(p.gone.begin(), p.gone.end()), p.gone.end());
    return p.gone;
}

/*
 * 1 when no directory the publication writes into is a link below the
 * document root (the root path's, and every file's); else 0 after naming
 * the first link, before anything is written. Files in one directory
 * follow each other, so each directory is looked at once.
 */
int no_directory_links(const settings &s, const std::vector<published_file> &files) {
    std::string link = linked_root_path(s.docroot, s.root_path);
    std::string where = link.empty() ? std::string() : s.docroot + link;
    std::set<std::string> checked;
    std::string previous_directory;
    for (size_t i = 0; where.empty() && i < files.size(); i++) {
        const published_file &f = files[i];
        size_t slash = f.name_length;
        while (slash > 0 && f.name[slash - 1] != '/')
            slash--;
        if (slash == 0 || (previous_directory.size() == slash &&
                           previous_directory.compare(0, slash, f.name, slash) == 0))
            continue;
        previous_directory.assign(f.name, slash);
        link = linked_directory(s.docroot + s.root_path + "/", f.name, &checked);
        if (!link.empty())
            where = s.docroot + s.root_path + "/" + link;
    }
    if (where.empty())
        return 1;
    fprintf(stderr,
            "vellmora-publish: '%s' is a link where a directory should be; refusing to write "
            "below it; nothing written.\n",
            printable_name(where).c_str());
    return 0;
}

/* Publishes every file, then the list; the exit status. */
int publish(const settings &s, std::vector<published_file> &files) {
    std::string base = s.docroot + s.root_path + "/";
    std::string list_path = base + s.list_name;
    if (!no_directory_links(s, files))
        return 1;
    by_hash_objects objects;
    if (!by_hash_begin(&objects, base, s.list_name))
        return 1;
    std::string state_path = list_path + PUBLISH_STATE_SUFFIX;
    std::string problem;
    publish_state_extra recorded;
    publish_state_result state =
        read_publish_state(state_path, served_list_record_limit, files, &recorded, problem);
    if (state == PUBLISH_STATE_BAD)
        fprintf(stderr,
                "vellmora-publish: ignoring the state file '%s' (%s); every file is "
                "hashed.\n",
                printable_name(state_path).c_str(), problem.c_str());
    /* While the list served is the one written with the state, the state's
     * names are its names; otherwise the list itself is read. */
    unsigned char served_digest[32];
    std::vector<std::string> gone;
    if (state == PUBLISH_STATE_READ &&
        served_list_digest(list_path, served_digest, problem) == SERVED_LIST_READ &&
        memcmp(served_digest, recorded.list_sha256, sizeof served_digest) == 0) {
        gone = std::move(recorded.unlisted);
        by_hash_note_replaced_list(&objects, std::move(recorded.digests), served_digest, true);
    } else {
        for (published_file &f : files)
            f.flags &= ~uint32_t(PUBLISHED_WAS_LARGE);
        recorded.digests.clear();
        gone = previously_listed(list_path, files, &objects);
    }
    if (!look_at_files(walk_settings{s.source_dir, s.list_name, size_limit}, base, files))
        return 1;
    publish_tally tally;
    progress_line progress;
    uint64_t build_bytes = 0, done_bytes = 0;
    for (const published_file &f : files)
        build_bytes += uint64_t(f.source.size);
    progress_start(&progress, stdout, "Published", files.size(), build_bytes,
                   platform_is_terminal(stdout));
    uint64_t done = 0;
    std::string source_base = s.source_dir + "/";
    for (published_file &f : files) {
        int ok = 1;
        if ((f.flags & PUBLISHED_UNCHANGED) != 0) {
            ok = keep_unchanged(base, f, &tally);
        } else {
            served_outcome served =
                serve_file(source_base + f.name, base + f.name, size_limit, &f, &tally);
            ok = served != SERVED_FAILED;
            if (served == SERVED_COPIED)
                f.flags |= PUBLISHED_COPIED;
        }
        if (!ok) {
            progress_finish(&progress);
            discard_copies(tally);
            return 1;
        }
        done_bytes += f.size;
        progress_update(&progress, ++done, done_bytes);
    }
    progress_finish(&progress);
    /* Every record is known now: the state is written while the copies and
     * objects reach the disk and the list is compressed. */
    publish_state_writer state_writer;
    publish_state_start(&state_writer, state_path, files);
    if (!place_copies(tally))
        return 1;
    /* Every file's object before the list's: a list never names a missing one. */
    for (const published_file &f : files) {
        if (!by_hash_add_file(&objects, base, f.name, f.name_length, f.sha256, f.size,
                              (f.flags & PUBLISHED_COPIED) != 0,
                              (f.flags & PUBLISHED_DIGEST_RECORDED) != 0)) {
            by_hash_discard(&objects);
            return 1;
        }
    }
    unsigned char list_sha256[32];
    if (!by_hash_place(&objects) || !write_list(s, files, list_path, &objects, list_sha256))
        return 1;
    by_hash_remember(&objects, s.keep);
    /* Into place last: it only spares hashing, so a failure here costs time,
     * not the publication (the old state's identities no longer match what
     * changed). */
    if (!publish_state_finish(&state_writer, list_sha256))
        fprintf(stderr, "vellmora-publish: the next publication hashes every file again.\n");
    /* Indexes of files that shrank below the threshold: the new list is in
     * place, so no launcher asks for them any more. Only those the previous
     * list had large are looked at: no extra status call per small file.
     * An index left elsewhere is harmless: launchers never ask for it. */
    std::vector<std::string> small_targets;
    for (const published_file &f : files) {
        if (!needs_block_index(f.size) && (f.flags & PUBLISHED_WAS_LARGE) != 0)
            small_targets.push_back(base + f.name);
    }
    if (remove_unneeded_indexes(small_targets) != 0)
        fprintf(stderr, "vellmora-publish: some block indexes no longer needed stay in place.\n");
    printf("Published %zu file(s) to %s: %ju copied (%ju bytes), %ju kept (%ju bytes), %zu no "
           "longer listed%s; update list %s%s.\n",
           files.size(), printable_name(s.docroot + s.root_path).c_str(), tally.copied,
           tally.copied_bytes, tally.kept, tally.kept_bytes, gone.size(),
           gone.empty() ? "" : (s.prune ? " (pruned)" : " (left in place; --prune removes them)"),
           printable_name(list_path).c_str(), s.signing.signing_key.empty() ? "" : ", signed");
    by_hash_report(&objects);
    if (tally.indexes_written + tally.indexes_kept > 0)
        printf("Block indexes for large files: %ju written, %ju kept.\n", tally.indexes_written,
               tally.indexes_kept);
    for (const std::string &name : gone)
        printf("No longer listed: %s\n", printable_name(name).c_str());
    if (!s.prune)
        return 0;
    /* A file's index goes with it (first, so the directory can empty). */
    std::vector<std::string> gone_and_indexes;
    for (const std::string &name : gone) {
        if (by_hash_reserved_name(name))
            continue; /* listed by an older tool: an object's name now, pruned below */
        gone_and_indexes.push_back(name + KVU_BLOCK_INDEX_SUFFIX);
        gone_and_indexes.push_back(name);
    }
    std::set<std::string> keep = {
        s.list_name, s.list_name + KVU_CERTIFICATE_SUFFIX, s.list_name + KVU_STATEMENT_SUFFIX,
        s.list_name + PUBLISH_STATE_SUFFIX, s.list_name + PUBLISH_HISTORY_SUFFIX};
    uint64_t failed = prune_files(base, gone_and_indexes, keep);
    failed += by_hash_prune(&objects);
    if (failed) {
        fprintf(stderr, "vellmora-publish: published, but %ju file(s) could not be pruned.\n",
                failed);
        return 3;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    argv = platform_program_arguments(argc, argv, &argc);
    platform_console_output_begin();
    settings s;
    int parsed = parse_arguments(argc, argv, s);
    if (parsed <= 0) {
        usage(parsed < 0 ? stdout : stderr, argv[0]);
        return parsed < 0 ? 0 : 2;
    }
    if (!s.generate_private.empty())
        return generate_key_pair(s) ? 0 : 1;
    if (!s.verify_docroot.empty()) {
        if (!check_settings(s))
            return 2;
        return run_verify(verify_settings{s.verify_docroot, s.root_path, s.list_name, s.root_key});
    }
    if (!s.signing.certify_out.empty())
        return publish_certify(s.signing) ? 0 : 1;
    if (!s.signing.resign_docroot.empty()) {
        std::string link = linked_root_path(s.signing.resign_docroot, s.root_path);
        if (!link.empty()) {
            fprintf(stderr,
                    "vellmora-publish: '%s' is a link where a directory should be; refusing to "
                    "write below it.\n",
                    printable_name(s.signing.resign_docroot + link).c_str());
            return 1;
        }
        int resigned =
            publish_signing_load(s.signing) && publish_resign(s.signing, s.root_path, s.list_name);
        publish_signing_release();
        return resigned ? 0 : 1;
    }
    name_store names;
    std::vector<published_file> files;
    if (!check_settings(s) || !collect(s, names, files))
        return 1;
    if (!s.signing.signing_key.empty() && !publish_signing_load(s.signing)) {
        publish_signing_release();
        return 1;
    }
    int status = publish(s, files);
    publish_signing_release();
    return status;
}
