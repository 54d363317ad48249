/*
 * vellmora-publish: turns a game build into what the update server serves.
 *
 *   vellmora-publish [--root-path PATH] [--list-name NAME] [--sign KEY.pem]
 *                    SOURCE_DIR DOCROOT
 *   vellmora-publish --generate-key PRIVATE.pem PUBLIC.pem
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
 * stops the tool with a message and no output. Each copy and the list are
 * written to a temporary name beside their target and renamed into place,
 * and the list comes last, so a server that is being published to never
 * names a file it cannot yet serve.
 *
 * The defaults of the root path and list name are the launcher's own build
 * settings, so a tool and a launcher built together agree.
 *
 * Signing: with --sign, the tool signs the statement of list_signature.h
 * (root path, list name, SHA-256 of the exact compressed list) with the
 * Ed25519 private key and writes the raw 64-byte signature beside the list
 * as <list name>.sig, renamed into place just before the list. A launcher
 * built with the matching public key uses no list without it.
 * --generate-key makes a new key pair: the private key unencrypted PEM,
 * mode 0600, the public key PEM; it never overwrites a file. The private
 * key stays with the publisher; only the public key goes into the build.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/directories.h"
#include "updater/file_name_check.h"
#include "updater/list_signature.h"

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

struct published_file {
    std::string name;    /* relative, '/' separators */
    fs::path source;     /* path in the game build */
    uintmax_t size;      /* as seen by the walk */
    char sha256_hex[65]; /* filled by the copy */
    uintmax_t copied;    /* bytes copied and hashed */
};

struct settings {
    std::string root_path = VELLMORA_ROOT_PATH;
    std::string list_name = VELLMORA_UPDATE_LIST_NAME;
    std::string source_dir;
    std::string docroot;
    std::string signing_key;                       /* PEM path; empty: the list is not signed */
    std::string generate_private, generate_public; /* --generate-key */
};

void usage(const char *program) {
    fprintf(stderr,
            "Usage: %s [--root-path PATH] [--list-name NAME] [--sign KEY.pem] SOURCE_DIR DOCROOT\n"
            "       %s --generate-key PRIVATE.pem PUBLIC.pem\n"
            "Copies every file of the game build SOURCE_DIR below DOCROOT%s and writes the\n"
            "gzip-compressed update list '%s' there.\n"
            "  --root-path PATH  path on the server (default \"%s\"; empty or starting with /)\n"
            "  --list-name NAME  file name of the update list (default \"%s\")\n"
            "  --sign KEY.pem    sign the list with this Ed25519 private key; the signature\n"
            "                    goes beside the list as NAME.sig\n"
            "  --generate-key    make a new Ed25519 key pair (private key mode 0600); keep\n"
            "                    the private key off the update server\n",
            program, program, VELLMORA_ROOT_PATH, VELLMORA_UPDATE_LIST_NAME, VELLMORA_ROOT_PATH,
            VELLMORA_UPDATE_LIST_NAME);
}

/* The name made printable: control bytes as \n, \r, \t or \xNN. */
std::string shown(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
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
    /* The launcher's own check: its files, and what Windows cannot hold. */
    int32_t verdict = kvu_check_file_name(name.c_str());
    if (verdict != kvu_name_ok)
        return kvu_file_name_verdict_text(verdict);
    return nullptr;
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
                shown(r).c_str());
        return 0;
    }
    const std::string &l = s.list_name;
    if (l.empty() || l == "." || l == ".." || l.find_first_of("/\\:\r\n") != std::string::npos) {
        fprintf(stderr, "vellmora-publish: the list name '%s' must be a plain file name.\n",
                shown(l).c_str());
        return 0;
    }
    return 1;
}

/* Walks the build. Returns 1 with files sorted by name, or 0 after printing
 * every refusal (all of them, so a publisher can fix a build in one go). */
int collect(const settings &s, std::vector<published_file> &files) {
    std::error_code ec;
    fs::path base(s.source_dir);
    if (!fs::is_directory(base, ec)) {
        fprintf(stderr, "vellmora-publish: '%s' is not a directory.\n", s.source_dir.c_str());
        return 0;
    }
    /* Publishing into the build itself would publish the output next time. */
    fs::path canonical_base = fs::weakly_canonical(base, ec);
    fs::path canonical_docroot = fs::weakly_canonical(fs::path(s.docroot), ec);
    auto rel = canonical_docroot.lexically_relative(canonical_base);
    if (!ec && !rel.empty() && *rel.begin() != "..") {
        fprintf(stderr, "vellmora-publish: the document root '%s' lies inside the game build.\n",
                s.docroot.c_str());
        return 0;
    }

    int refused = 0;
    fs::recursive_directory_iterator it(base, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        std::string name = entry.path().lexically_relative(base).generic_string();
        std::error_code type_ec;
        fs::file_status status = entry.status(type_ec); /* follows a link to a file */
        if (fs::is_directory(status) && !entry.is_symlink(type_ec))
            continue;
        if (!fs::is_regular_file(status)) {
            fprintf(stderr,
                    "vellmora-publish: refusing '%s': not a regular file (links to directories "
                    "and special files cannot be published).\n",
                    shown(name).c_str());
            refused++;
            continue;
        }
        const char *problem = name_problem(name);
        uintmax_t size = entry.file_size(type_ec);
        if (type_ec) {
            fprintf(stderr, "vellmora-publish: cannot examine '%s': %s.\n", shown(name).c_str(),
                    type_ec.message().c_str());
            refused++;
            continue;
        }
        if (problem == nullptr && size >= size_limit)
            problem = "a file of 2^31 bytes or more";
        if (problem == nullptr && name == s.list_name)
            problem = "the update list's own name";
        if (problem != nullptr) {
            fprintf(stderr, "vellmora-publish: refusing '%s': %s.\n", shown(name).c_str(), problem);
            refused++;
            continue;
        }
        files.push_back(published_file{name, entry.path(), size, {0}, 0});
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
    fprintf(stderr, "vellmora-publish: cannot create directory '%s': %s.\n", failed.c_str(),
            strerror(errno));
    return 0;
}

/* Moves a finished temporary file over its target. */
int finish_file(FILE *out, const std::string &temporary, const std::string &target) {
    int ok = fflush(out) == 0 && !ferror(out);
    ok = (fclose(out) == 0) && ok;
    if (ok && rename(temporary.c_str(), target.c_str()) == 0)
        return 1;
    fprintf(stderr, "vellmora-publish: cannot write '%s': %s.\n", target.c_str(), strerror(errno));
    remove(temporary.c_str());
    return 0;
}

/* Copies one file to its place below the document root, hashing the bytes
 * it copies; the list states what was copied, not what the walk saw. */
int copy_and_hash(published_file &f, const std::string &target) {
    if (!make_parent_directories(target))
        return 0;
    FILE *in = fopen(f.source.c_str(), "rb");
    if (in == nullptr) {
        fprintf(stderr, "vellmora-publish: cannot read '%s': %s.\n", f.source.c_str(),
                strerror(errno));
        return 0;
    }
    std::string temporary = target + ".publish-tmp";
    FILE *out = fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        fprintf(stderr, "vellmora-publish: cannot write '%s': %s.\n", temporary.c_str(),
                strerror(errno));
        fclose(in);
        return 0;
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> block(copy_block);
    f.copied = 0;
    while (ok) {
        size_t n = fread(block.data(), 1, block.size(), in);
        if (n == 0)
            break;
        ok = EVP_DigestUpdate(md, block.data(), n) == 1 && fwrite(block.data(), 1, n, out) == n;
        f.copied += n;
    }
    if (ferror(in)) {
        fprintf(stderr, "vellmora-publish: cannot read '%s'.\n", f.source.c_str());
        ok = 0;
    }
    fclose(in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (ok)
        ok = EVP_DigestFinal_ex(md, digest, &digest_length) == 1 && digest_length == 32;
    EVP_MD_CTX_free(md);
    if (ok && f.copied >= size_limit) {
        fprintf(stderr, "vellmora-publish: '%s' grew to 2^31 bytes or more while copied.\n",
                shown(f.name).c_str());
        ok = 0;
    }
    if (!ok) {
        fclose(out);
        remove(temporary.c_str());
        return 0;
    }
    for (unsigned int i = 0; i < digest_length; i++)
        snprintf(f.sha256_hex + 2 * i, 3, "%02x", digest[i]);
    return finish_file(out, temporary, target);
}

/* Compresses text into out as one gzip member (windowBits 31). zlib leaves the
 * gzip header's time and name empty, so equal text gives equal bytes. */
int gzip_to(FILE *out, const std::string &text, EVP_MD_CTX *digest) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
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

/* The private key of --sign, loaded before anything is written. */
EVP_PKEY *signing_key = nullptr;

/* An encrypted key would make OpenSSL ask on the terminal; refuse it instead. */
int no_passphrase(char *, int, int, void *) {
    return -1;
}

int load_signing_key(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, "vellmora-publish: cannot read the signing key '%s': %s.\n", path.c_str(),
                strerror(errno));
        return 0;
    }
    signing_key = PEM_read_PrivateKey(file, nullptr, no_passphrase, nullptr);
    fclose(file);
    if (signing_key == nullptr || EVP_PKEY_get_id(signing_key) != EVP_PKEY_ED25519) {
        fprintf(stderr,
                "vellmora-publish: '%s' is not an unencrypted Ed25519 private key in PEM form.\n",
                path.c_str());
        EVP_PKEY_free(signing_key);
        signing_key = nullptr;
        return 0;
    }
    return 1;
}

/* Signs the statement over the list's digest into signature; checks the
 * result with the key's public half, as the launcher will. */
int sign_list(const settings &s, const unsigned char digest[KVU_SHA256_SIZE],
              unsigned char signature[KVU_LIST_SIGNATURE_SIZE]) {
    bounded_string statement;
    if (!kvu_build_list_statement(&statement, s.root_path.c_str(), s.list_name.c_str(), digest))
        return 0;
    unsigned char public_key[KVU_LIST_PUBLIC_KEY_SIZE];
    size_t public_length = sizeof public_key, signature_length = KVU_LIST_SIGNATURE_SIZE;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int ok = context != nullptr &&
             EVP_DigestSignInit(context, nullptr, nullptr, nullptr, signing_key) == 1 &&
             EVP_DigestSign(context, signature, &signature_length,
                            reinterpret_cast<const unsigned char *>(statement.text),
                            size_t(statement.length)) == 1 &&
             signature_length == KVU_LIST_SIGNATURE_SIZE &&
             EVP_PKEY_get_raw_public_key(signing_key, public_key, &public_length) == 1 &&
             public_length == KVU_LIST_PUBLIC_KEY_SIZE &&
             kvu_verify_list_signature(public_key, &statement, signature);
    EVP_MD_CTX_free(context);
    return ok;
}

/* Writes the signature to a temporary file beside target; 1 on success. */
int write_signature_temporary(const std::string &temporary,
                              const unsigned char signature[KVU_LIST_SIGNATURE_SIZE]) {
    FILE *out = fopen(temporary.c_str(), "wb");
    int ok = out != nullptr &&
             fwrite(signature, 1, KVU_LIST_SIGNATURE_SIZE, out) == size_t(KVU_LIST_SIGNATURE_SIZE);
    if (out != nullptr)
        ok = (fclose(out) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "vellmora-publish: cannot write '%s': %s.\n", temporary.c_str(),
                strerror(errno));
        remove(temporary.c_str());
    }
    return ok;
}

int write_list(const settings &s, const std::vector<published_file> &files,
               const std::string &target) {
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
    std::string temporary = target + ".publish-tmp";
    FILE *out = fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        fprintf(stderr, "vellmora-publish: cannot write '%s': %s.\n", temporary.c_str(),
                strerror(errno));
        return 0;
    }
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
        remove(temporary.c_str());
        return 0;
    }
    if (signing_key == nullptr)
        return finish_file(out, temporary, target);

    /* The signature goes into place just before the list it signs; a player
     * between the two renames sees a pair that does not verify and tries
     * again later, never an unchecked list. */
    unsigned char signature[KVU_LIST_SIGNATURE_SIZE];
    std::string signature_target = target + KVU_LIST_SIGNATURE_SUFFIX;
    std::string signature_temporary = signature_target + ".publish-tmp";
    if (!sign_list(s, list_digest, signature)) {
        fprintf(stderr, "vellmora-publish: cannot sign the update list.\n");
        fclose(out);
        remove(temporary.c_str());
        return 0;
    }
    if (!write_signature_temporary(signature_temporary, signature)) {
        fclose(out);
        remove(temporary.c_str());
        return 0;
    }
    int list_flushed = fflush(out) == 0 && !ferror(out);
    if (!list_flushed || rename(signature_temporary.c_str(), signature_target.c_str()) != 0) {
        fprintf(stderr, "vellmora-publish: cannot write '%s': %s.\n", signature_target.c_str(),
                strerror(errno));
        remove(signature_temporary.c_str());
        fclose(out);
        remove(temporary.c_str());
        return 0;
    }
    return finish_file(out, temporary, target);
}

/* Creates path for writing with mode, refusing an existing file. */
FILE *create_new(const std::string &path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        fprintf(stderr, "vellmora-publish: cannot create '%s': %s.\n", path.c_str(),
                strerror(errno));
        return nullptr;
    }
    fchmod(fd, mode); /* the umask must not widen or narrow what was asked */
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr)
        close(fd);
    return f;
}

int generate_key_pair(const settings &s) {
    for (const std::string &path : {s.generate_private, s.generate_public}) {
        if (access(path.c_str(), F_OK) == 0) {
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
    FILE *f = create_new(s.generate_private, 0600);
    if (f != nullptr) {
        ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        ok = (fclose(f) == 0) && ok;
        if (ok) {
            f = create_new(s.generate_public, 0644);
            ok = f != nullptr && PEM_write_PUBKEY(f, key) == 1;
            if (f != nullptr)
                ok = (fclose(f) == 0) && ok;
            if (!ok && f != nullptr)
                remove(s.generate_public.c_str());
        }
        if (!ok) {
            fprintf(stderr, "vellmora-publish: cannot write the key pair.\n");
            remove(s.generate_private.c_str());
        }
    }
    EVP_PKEY_free(key);
    if (ok)
        printf("Made an Ed25519 key pair: private key %s (keep it secret, off the update "
               "server), public key %s (build the launcher with "
               "-DVELLMORA_UPDATE_PUBLIC_KEY=%s).\n",
               s.generate_private.c_str(), s.generate_public.c_str(), s.generate_public.c_str());
    return ok;
}

/* Returns 1 to go on, 0 after printing the usage. */
int parse_arguments(int argc, char **argv, settings &s) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--root-path" || a == "--list-name") && i + 1 < argc) {
            (a == "--root-path" ? s.root_path : s.list_name) = argv[++i];
        } else if (a == "--sign" && i + 1 < argc) {
            s.signing_key = argv[++i];
        } else if (a == "--generate-key" && i + 2 < argc && argc == 4) {
            s.generate_private = argv[++i];
            s.generate_public = argv[++i];
            return 1;
        } else if (a == "-h" || a == "--help") {
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            fprintf(stderr, "vellmora-publish: unknown or incomplete option '%s'.\n", a.c_str());
            return 0;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2)
        return 0;
    s.source_dir = positional[0];
    s.docroot = positional[1];
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    settings s;
    if (!parse_arguments(argc, argv, s)) {
        usage(argv[0]);
        return 2;
    }
    if (!s.generate_private.empty())
        return generate_key_pair(s) ? 0 : 1;
    std::vector<published_file> files;
    if (!check_settings(s) || !collect(s, files))
        return 1;
    if (!s.signing_key.empty() && !load_signing_key(s.signing_key))
        return 1;

    std::string base = s.docroot + s.root_path + "/";
    uintmax_t total = 0;
    for (published_file &f : files) {
        if (!copy_and_hash(f, base + f.name))
            return 1;
        total += f.copied;
    }
    std::string list_path = base + s.list_name;
    int written = write_list(s, files, list_path);
    EVP_PKEY_free(signing_key);
    if (!written)
        return 1;
    printf("Published %zu file(s), %ju bytes, to %s; update list %s%s.\n", files.size(), total,
           (s.docroot + s.root_path).c_str(), list_path.c_str(),
           s.signing_key.empty() ? "" : ", signed");
    return 0;
}
