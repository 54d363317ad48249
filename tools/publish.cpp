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
#include <zlib.h>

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
/* The launcher reads its local manifest back in lines of at most 1023
 * characters, written as "<64 hex> <size in 10 columns> <name>": 76 characters
 * before the name. A longer name would break the manifest on the next start. */
const size_t name_limit = 1023 - 76;
const size_t copy_block = 65536;
/* The list is hex digests (which do not compress) and names. Measured on a
 * list of 100,000 records (8.7 MB of text): level 1 gives 4.45 MB in 0.30 s,
 * level 6 4.24 MB in 0.94 s, level 9 4.23 MB in 1.32 s. Every player fetches
 * the list once per change, so the best level would save each of them 5%
 * of the list, but it would cost every publication a second per 100,000
 * files, more than the rest of an incremental publication together. */
const int list_gzip_level = Z_BEST_SPEED;
/* Characters (UTF-16 units, as Windows counts) of relative name past which a
 * name is warned about: 260 less room for a game folder of about 60. */
const int64_t LONG_NAME_WARNING = 200;

struct published_file {
    std::string name;                /* relative, '/' separators */
    uintmax_t size;                  /* as seen by the walk */
    platform_file_identity identity; /* of the build's file, from the walk's one status call */
    char sha256_hex[65];             /* filled by the copy */
    uintmax_t copied;                /* bytes copied and hashed */
};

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
    if (name[0] == '/' || name[0] == '\\')
        return "a name that starts with a separator";
    if (name.find(':') != std::string::npos)
        return "a ':' in the name";
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return "a \"..\" component in the name";
        start = end + 1;
    }
    if (name.size() > name_limit)
        return "a name longer than 947 bytes";
    /* The launcher's own check under Windows rules, which its players run. */
    int32_t verdict = kvu_check_file_name_as(name.c_str(), 1);
    if (verdict != kvu_name_ok)
        return kvu_file_name_verdict_text(verdict);
    return nullptr;
}

/*
 * Names a launcher takes but that may not reach every player as meant; the
 * publisher hears of them before players do. Published all the same.
 * - Not UTF-8: a Windows launcher reads such a name in the player's system
 *   code page (as older launchers did), so players with another language
 *   setting get another name, and a Linux launcher uses its bytes.
 * - Long: a default Windows installation limits a full path to 260
 *   characters; past LONG_NAME_WARNING characters of relative name, a game
 *   installed a little deeper (C:\Program Files (x86)\...) passes it, and a
 *   game or tool without long-path support cannot open the file.
 */
void warn_about_name(const std::string &name) {
    int64_t units = utf8_utf16_length(name.c_str());
    if (units < 0)
        fprintf(stderr,
                "vellmora-publish: warning: '%s' is not UTF-8; a Windows launcher reads it in the "
                "player's system code page, so players with another language setting get "
                "another name.\n",
                printable_name(name).c_str());
    int64_t length = units < 0 ? int64_t(name.size()) : units;
    if (length > LONG_NAME_WARNING)
        fprintf(stderr,
                "vellmora-publish: warning: '%s' is %lld characters long; with the game folder "
                "in front it can pass the 260 characters a default Windows installation allows "
                "(keep names within %d).\n",
                printable_name(name).c_str(), (long long)length, int(LONG_NAME_WARNING));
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

bool ends_with(const std::string &name, const std::string &suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0;
}

/* Walks the build. Returns 1 with files sorted by name, or 0 after printing
 * every refusal (all of them, so a publisher can fix a build in one go). */
int collect(const settings &s, std::vector<published_file> &files) {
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

    int refused = 0;
    /* Each entry's path is base / its relative name, so the name is what
     * follows base and its separator (cheaper than lexically_relative). */
    std::string base_text = base.generic_string();
    size_t name_start = base_text.size() + (base_text.back() == '/' ? 0 : 1);
    fs::recursive_directory_iterator it(base, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        std::string path_text = entry.path().generic_string();
        if (path_text.compare(0, base_text.size(), base_text) != 0 ||
            path_text.size() <= name_start) {
            /* A name the system reads as a path of its own (on Windows a
             * "C:name" seen through another system's file sharing). */
            fprintf(stderr, "vellmora-publish: refusing '%s': a name this system cannot carry.\n",
                    printable_name(path_text).c_str());
            refused++;
            continue;
        }
        std::string name = path_text.substr(name_start);
        std::error_code type_ec;
        /* The entry's type comes from the directory read itself (no status
         * call); a link is followed by the one status call below. */
        if (!entry.is_symlink(type_ec) && entry.is_directory(type_ec))
            continue;
        /* The name first: a name Windows cannot open is refused for what
         * it is, not as a file that cannot be looked at. */
        const char *problem = name_problem(name);
        platform_file_identity identity;
        if (problem == nullptr &&
            !platform_path_identity(entry.path().string().c_str(), 1, &identity)) {
            fprintf(stderr,
                    "vellmora-publish: refusing '%s': not a regular file (links to directories "
                    "and special files cannot be published).\n",
                    printable_name(name).c_str());
            refused++;
            continue;
        }
        uintmax_t size = uintmax_t(identity.size);
        if (problem == nullptr && size >= size_limit)
            problem = "a file of 2^31 bytes or more";
        if (problem == nullptr && name == s.list_name)
            problem = "the update list's own name";
        if (problem == nullptr && (name == s.list_name + KVU_CERTIFICATE_SUFFIX ||
                                   name == s.list_name + KVU_STATEMENT_SUFFIX))
            problem = "the name of one of the update list's signed files";
        if (problem == nullptr && name == s.list_name + PUBLISH_STATE_SUFFIX)
            problem = "the name of the tool's state file";
        if (problem == nullptr && name == s.list_name + PUBLISH_HISTORY_SUFFIX)
            problem = "the name of the tool's history file";
        if (problem == nullptr && by_hash_reserved_name(name))
            problem = "a name inside " BY_HASH_DIRECTORY ", where files are served by their "
                      "SHA-256";
        if (problem == nullptr && ends_with(name, KVU_BLOCK_INDEX_SUFFIX))
            problem = "a name ending in the block index suffix " KVU_BLOCK_INDEX_SUFFIX;
        const std::string temporary_suffix = PUBLISH_TEMPORARY_SUFFIX;
        if (problem == nullptr && name.size() >= temporary_suffix.size() &&
            name.compare(name.size() - temporary_suffix.size(), std::string::npos,
                         temporary_suffix) == 0)
            problem = "a name ending in the tool's temporary suffix " PUBLISH_TEMPORARY_SUFFIX;
        if (problem != nullptr) {
            fprintf(stderr, "vellmora-publish: refusing '%s': %s.\n", printable_name(name).c_str(),
                    problem);
            refused++;
            continue;
        }
        warn_about_name(name);
        files.push_back(published_file{name, size, identity, {0}, 0});
    }
    if (ec) {
        fprintf(stderr, "vellmora-publish: cannot walk '%s': %s.\n", s.source_dir.c_str(),
                ec.message().c_str());
        return 0;
    }
    if (refused) {
        fprintf(stderr, "vellmora-publish: %d file(s) refused; nothing written.\n", refused);
        return 0;
    }
    std::sort(files.begin(), files.end(),
              [](const published_file &a, const published_file &b) { return a.name < b.name; });
    return 1;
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

/* Compresses text into out as one gzip member (windowBits 31). zlib leaves the
 * gzip header's time and name empty, so equal text gives equal bytes. */
int gzip_to(FILE *out, const std::string &text, EVP_MD_CTX *digest) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, list_gzip_level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    std::vector<unsigned char> buffer(copy_block);
    size_t offset = 0;
    int result = Z_OK;
    int ok = 1;
    while (ok && result != Z_STREAM_END) {
        /* avail_in is 32 bits wide: feed the text in slices. */
        size_t slice = std::min<size_t>(text.size() - offset, 1u << 30);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data() + offset));
        z.avail_in = uInt(slice);
        int flush = offset + slice == text.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            result = deflate(&z, flush);
            if (result == Z_STREAM_ERROR) {
                ok = 0;
                break;
            }
            size_t produced = buffer.size() - z.avail_out;
            if (fwrite(buffer.data(), 1, produced, out) != produced ||
                EVP_DigestUpdate(digest, buffer.data(), produced) != 1)
                ok = 0;
        } while (ok && z.avail_out == 0);
        offset += slice - z.avail_in;
    }
    deflateEnd(&z);
    return ok;
}

int write_list(const settings &s, const std::vector<published_file> &files,
               const std::string &target, by_hash_objects *objects) {
    std::string text;
    for (const published_file &f : files) {
        char size[24];
        snprintf(size, sizeof size, " %ju ", f.copied);
        text += f.sha256_hex;
        text += size;
        text += f.name;
        text += '\n';
    }
    if (!make_parent_directories(target))
        return 0;
    std::string temporary = target + PUBLISH_TEMPORARY_SUFFIX;
    FILE *out = create_publish_temporary(temporary);
    if (out == nullptr)
        return 0;
    EVP_MD_CTX *digest = EVP_MD_CTX_new();
    unsigned char list_digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    int compressed = digest != nullptr && EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1 &&
                     gzip_to(out, text, digest) &&
                     EVP_DigestFinal_ex(digest, list_digest, &digest_length) == 1 &&
                     digest_length == KVU_SHA256_SIZE;
    EVP_MD_CTX_free(digest);
    if (!compressed) {
        fprintf(stderr, "vellmora-publish: cannot compress the update list.\n");
        fclose(out);
        platform_remove_file(temporary.c_str());
        return 0;
    }
    /* Its object goes into place before the statement that names its digest. */
    if (!by_hash_place_list(objects, out, temporary, list_digest)) {
        fclose(out);
        remove(temporary.c_str());
        return 0;
    }
    if (s.signing.signing_key.empty())
        return finish_file(out, temporary, target);

    long compressed_length = ftell(out);
    if (fflush(out) != 0 || ferror(out) || compressed_length < 0 ||
        !publish_signing_write(s.signing, s.root_path, s.list_name, target, compressed_length,
                               list_digest, int64_t(text.size()), int64_t(files.size()))) {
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

/* Names of the files the document root's current list names, and in
 * *large those listed big enough for a block index; a list that cannot be
 * read is reported and treated as naming nothing. */
std::vector<std::string> previously_listed(const std::string &list_path,
                                           std::set<std::string> *large, by_hash_objects *objects) {
    std::vector<served_record> records;
    std::vector<std::string> names;
    unsigned char digest[32];
    std::string problem;
    served_list_result read = read_served_list(list_path, records, digest, problem);
    if (read == SERVED_LIST_READ)
        by_hash_note_replaced_list(objects, records, digest);
    if (read == SERVED_LIST_BAD)
        fprintf(stderr,
                "vellmora-publish: the current list '%s' cannot be read (%s); files it named "
                "are not reported or pruned.\n",
                printable_name(list_path).c_str(), problem.c_str());
    for (const served_record &r : records) {
        names.push_back(r.name);
        if (r.size >= 0 && needs_block_index(uint64_t(r.size)))
            large->insert(r.name);
    }
    return names;
}

const std::string &name_of(const published_file &f) {
    return f.name;
}
const std::string &name_of(const std::string &name) {
    return name;
}

/*
 * 1 when no directory the publication writes into is a link below the
 * document root (the root path's, and every file's); else 0 after naming
 * the first link, before anything is written.
 */
int no_directory_links(const settings &s, const std::vector<published_file> &files) {
    std::string link = linked_root_path(s.docroot, s.root_path);
    std::string where = link.empty() ? std::string() : s.docroot + link;
    std::set<std::string> checked;
    for (size_t i = 0; where.empty() && i < files.size(); i++) {
        link = linked_directory(s.docroot + s.root_path + "/", files[i].name, &checked);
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
    std::set<std::string> were_large;
    std::vector<std::string> old_names = previously_listed(list_path, &were_large, &objects);
    /* Read, then updated in place into the next state: no second map. */
    publish_state known;
    std::string problem;
    if (read_publish_state(state_path, served_list_record_limit, known, problem) ==
        PUBLISH_STATE_BAD)
        fprintf(stderr,
                "vellmora-publish: ignoring the state file '%s' (%s); every file is "
                "hashed.\n",
                printable_name(state_path).c_str(), problem.c_str());
    publish_tally tally;
    progress_line progress;
    uint64_t build_bytes = 0, done_bytes = 0;
    for (const published_file &f : files)
        build_bytes += f.size;
    progress_start(&progress, stdout, "Published", files.size(), build_bytes,
                   platform_is_terminal(stdout));
    uint64_t done = 0;
    served_directory served_dir;
    /* Files written anew by this run, in list order: their objects are looked at. */
    std::vector<size_t> copied_now;
    for (published_file &f : files) {
        char hex[65];
        uint64_t size = 0;
        uint64_t copies_before = tally.copied;
        auto found = known.find(f.name);
        publish_state_entry record;
        int quick = found == known.end()
                        ? 0
                        : keep_unchanged(f.identity, base + f.name, &served_dir, found->second, hex,
                                         &size, &tally, &record);
        if (quick < 0 ||
            (quick == 0 && serve_file(s.source_dir + "/" + f.name, base + f.name, size_limit,
                                      found == known.end() ? nullptr : &found->second, hex, &size,
                                      &tally, &record) == SERVED_FAILED)) {
            progress_finish(&progress);
            discard_copies(tally);
            return 1;
        }
        memcpy(f.sha256_hex, hex, sizeof hex);
        f.copied = size;
        if (tally.copied != copies_before)
            copied_now.push_back(size_t(&f - files.data()));
        if (found != known.end())
            found->second = record;
        else
            known.emplace(f.name, record);
        done_bytes += size;
        progress_update(&progress, ++done, done_bytes);
    }
    progress_finish(&progress);
    if (!place_copies(tally))
        return 1;
    /* Every file's object before the list's: a list never names a missing one. */
    size_t next_copied = 0;
    for (const published_file &f : files) {
        bool fresh =
            next_copied < copied_now.size() && copied_now[next_copied] == size_t(&f - files.data());
        next_copied += fresh ? 1 : 0;
        if (!by_hash_add_file(&objects, base + f.name, f.sha256_hex, f.copied, fresh)) {
            by_hash_discard(&objects);
            return 1;
        }
    }
    if (!by_hash_place(&objects) || !write_list(s, files, list_path, &objects))
        return 1;
    by_hash_remember(&objects, s.keep);
    /* Last: it only spares hashing, so a failure here costs time, not the
     * publication (the old state's identities no longer match what changed). */
    /* Every listed name is in the state now; any more are names no longer listed. */
    if (known.size() > files.size()) {
        for (auto it = known.begin(); it != known.end();) {
            bool listed = std::binary_search(
                files.begin(), files.end(), it->first,
                [](const auto &a, const auto &b) { return name_of(a) < name_of(b); });
            it = listed ? std::next(it) : known.erase(it);
        }
    }
    if (!write_publish_state(state_path, known))
        fprintf(stderr, "vellmora-publish: the next publication hashes every file again.\n");
    /* Indexes of files that shrank below the threshold: the new list is in
     * place, so no launcher asks for them any more. Only those the previous
     * list had large are looked at: no extra status call per small file.
     * An index left elsewhere is harmless: launchers never ask for it. */
    std::vector<std::string> small_targets;
    for (const published_file &f : files) {
        if (!needs_block_index(f.copied) && were_large.count(f.name))
            small_targets.push_back(base + f.name);
    }
    if (remove_unneeded_indexes(small_targets) != 0)
        fprintf(stderr, "vellmora-publish: some block indexes no longer needed stay in place.\n");

    std::vector<std::string> new_names;
    for (const published_file &f : files)
        new_names.push_back(f.name);
    std::vector<std::string> gone = no_longer_listed(old_names, new_names);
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
    std::vector<published_file> files;
    if (!check_settings(s) || !collect(s, files))
        return 1;
    if (!s.signing.signing_key.empty() && !publish_signing_load(s.signing)) {
        publish_signing_release();
        return 1;
    }
    int status = publish(s, files);
    publish_signing_release();
    return status;
}
