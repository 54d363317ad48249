/*
 * vellmora-publish, run as the built program on game builds made in a
 * temporary directory. The lists it writes are read back with the stock
 * tools (gzip -dc, sha256sum) and with the launcher's own line parser, so
 * the test does not trust the tool's own compression or digest code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/common/shell_command.h"
#include "tests/common/test_util.h"
#include "tests/tools/publish_tool.h"
#include "manifest/file_manifest.h"

namespace {

shell_result publish(const std::string &arguments) {
    return run_publish_tool(arguments);
}

std::string gunzip(const std::string &path) {
    return run_shell("gzip -dc " + shell_quoted(path)).output;
}

/* The names of an update list's text, in its order. */
std::vector<std::string> listed_names(const std::string &list) {
    std::vector<std::string> names;
    for (size_t start = 0, end; (end = list.find('\n', start)) != std::string::npos;
         start = end + 1) {
        size_t name_at = list.find(' ', list.find(' ', start) + 1) + 1;
        names.push_back(list.substr(name_at, end - name_at));
    }
    return names;
}

std::string sha256_of(const std::string &path) {
    return run_shell("sha256sum " + shell_quoted(path)).output.substr(0, 64);
}

/* Every entry below dir, recursively, as relative paths. */
std::vector<std::string> tree(const std::string &dir) {
    std::vector<std::string> out;
    std::string listing =
        run_shell("cd " + shell_quoted(dir) + " && find . -mindepth 1 | LC_ALL=C sort").output;
    size_t start = 0, end;
    while ((end = listing.find('\n', start)) != std::string::npos) {
        out.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

struct game_build {
    temp_dir dir;
    std::string src() const { return dir.file("build"); }
    std::string doc() const { return dir.file("docroot"); }
    void add(const std::string &name, const std::string &bytes) {
        write_file(src() + "/" + name, bytes);
    }
};

TEST(Publish, CopiesTheBuildAndListsEveryFileSortedWithItsDigestAndSize) {
    game_build g;
    std::string binary("\0\x01\xff\r\n\x1f\x8b", 7);
    g.add("vellmora.exe", std::string(300, 'x'));
    g.add("data/maps/level one.map", "map with a space in its name");
    g.add("data/empty.dat", "");
    g.add("Upper/upper.bin", binary); /* no case-only twin: Windows folders ignore case */
    g.add("a#hash.txt", "starts a name with a comment sign");

    shell_result r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
    ASSERT_EQ(r.status, 0) << r.output;

    const char *names[] = {"Upper/upper.bin", "a#hash.txt", "data/empty.dat",
                           "data/maps/level one.map", "vellmora.exe"}; /* byte order */
    std::string expected_list;
    for (const char *name : names) {
        std::string copy = g.doc() + "/vellmora/" + name;
        EXPECT_EQ(read_file(copy), read_file(g.src() + "/" + name)) << name;
        expected_list +=
            sha256_of(copy) + " " + std::to_string(read_file(copy).size()) + " " + name + "\n";
    }
    std::string list = gunzip(g.doc() + "/vellmora/update_list.gz");
    EXPECT_EQ(list, expected_list);
    /* Nothing else lands in the document root (no temporary files left)
     * but the tool's own state and history files, which the launcher never
     * asks for, and every file and the list again by SHA-256. */
    std::vector<std::string> objects = {"./vellmora/by-hash"};
    for (const char *name : names)
        objects.push_back("./vellmora/by-hash/" + sha256_of(g.doc() + "/vellmora/" + name));
    objects.push_back("./vellmora/by-hash/" + sha256_of(g.doc() + "/vellmora/update_list.gz"));
    std::vector<std::string> expected_tree = {"./vellmora",
                                              "./vellmora/Upper",
                                              "./vellmora/Upper/upper.bin",
                                              "./vellmora/a#hash.txt",
                                              "./vellmora/data",
                                              "./vellmora/data/empty.dat",
                                              "./vellmora/data/maps",
                                              "./vellmora/data/maps/level one.map",
                                              "./vellmora/update_list.gz",
                                              "./vellmora/update_list.gz.publish-history",
                                              "./vellmora/update_list.gz.publish-state",
                                              "./vellmora/vellmora.exe"};
    expected_tree.insert(expected_tree.end(), objects.begin(), objects.end());
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(tree(g.doc()), expected_tree);

    /* The launcher's parser reads every line back as the same record. */
    size_t start = 0, end, i = 0;
    while ((end = list.find('\n', start)) != std::string::npos) {
        kvu_file_manifest_entry *record = nullptr;
        ASSERT_EQ(parse_manifest_line(list.substr(start, end - start).c_str(), "test", &record), 1);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->file_name, names[i]);
        EXPECT_EQ(record->size, int32_t(read_file(g.src() + "/" + names[i]).size()));
        kvu_free_manifest_entry(record);
        start = end + 1;
        i++;
    }
    EXPECT_EQ(i, 5u);

    /* Same build, same bytes; a changed file changes only its own line. */
    std::string first = read_file(g.doc() + "/vellmora/update_list.gz");
    ASSERT_EQ(publish(shell_quoted(g.src()) + " " + shell_quoted(g.dir.file("again"))).status, 0);
    EXPECT_EQ(read_file(g.dir.file("again/vellmora/update_list.gz")), first);
    g.add("data/empty.dat", "no longer empty");
    ASSERT_EQ(publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc())).status, 0);
    std::string second = gunzip(g.doc() + "/vellmora/update_list.gz");
    EXPECT_EQ(read_file(g.doc() + "/vellmora/data/empty.dat"), "no longer empty");
    std::string changed_line = sha256_of(g.src() + "/data/empty.dat") + " 15 data/empty.dat\n";
    EXPECT_NE(second.find(changed_line), std::string::npos) << second;
    EXPECT_EQ(second.size(), list.size() + 1); /* "15" replaces "0" */
}

/* The walk sorts each directory on its own; the list must still be in byte
 * order of the whole names, where a directory "data" sorts as "data/":
 * after "data-x/..." and "data.pak", before "data0.bin". Links to files are
 * published with the bytes they lead to. */
TEST(Publish, ListsWholeNamesInByteOrderAcrossDirectoriesAndFollowsLinksToFiles) {
    game_build g;
    std::vector<std::string> names = {
        "data0.bin",         "data/x.pak", "data.pak", "data-x/f",
        "data/sub/deep.bin", "datab/1",    "Z/z",      "\xc3\xa9t\xc3\xa9.txt",
        "data/sub.pak"};
    for (const std::string &name : names)
        g.add(name, "bytes of " + name);
    ASSERT_EQ(symlink((g.src() + "/data.pak").c_str(), (g.src() + "/linked.pak").c_str()), 0);
    names.push_back("linked.pak");
    std::sort(names.begin(), names.end());
    shell_result r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string list = gunzip(g.doc() + "/vellmora/update_list.gz");
    EXPECT_EQ(listed_names(list), names);
    EXPECT_EQ(read_file(g.doc() + "/vellmora/linked.pak"), "bytes of data.pak");
}

/* A build of many directories at several depths is walked in pieces by
 * several threads: the list still holds every name in byte order, and the
 * refusals come in that order too, as a walk in one thread gives them. */
TEST(Publish, AWideDeepBuildIsListedAndRefusedInByteOrder) {
    game_build g;
    std::vector<std::string> names, refused;
    for (int top = 0; top < 18; top++) {
        std::string d = "d" + std::to_string(top % 10) + std::to_string(top);
        names.push_back(d + ".txt");
        names.push_back(d + "-x");
        names.push_back(d + "/f");
        for (int sub = 0; sub < 3; sub++) { /* s0.bin, s0/, s1.bin, s1/, s2.bin, s2/ */
            std::string s = d + "/s" + std::to_string(sub);
            names.push_back(s + ".bin");
            for (int deep = 0; deep < 2; deep++)
                names.push_back(s + "/t" + std::to_string(deep) + "/u/leaf" + std::to_string(deep));
        }
        if (top % 7 == 3)
            refused.push_back(d + "/s1/t1/u/x~" + std::to_string(top) + ".dat");
        if (top % 5 == 1)
            refused.push_back(d + "/s2.x~1");
    }
    for (const std::string &name : names)
        g.add(name, "bytes of " + name);
    std::sort(names.begin(), names.end());
    shell_result r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string list = gunzip(g.doc() + "/vellmora/update_list.gz");
    EXPECT_EQ(listed_names(list), names);

    for (const std::string &name : refused)
        g.add(name, "refused");
    std::sort(refused.begin(), refused.end());
    r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
    EXPECT_EQ(r.status, 1) << r.output;
    std::vector<std::string> said;
    const std::string mark = "refusing '";
    for (size_t at = r.output.find(mark); at != std::string::npos;
         at = r.output.find(mark, at + 1)) {
        size_t begin = at + mark.size();
        said.push_back(r.output.substr(begin, r.output.find('\'', begin) - begin));
    }
    EXPECT_EQ(said, refused) << r.output;
    EXPECT_NE(r.output.find(std::to_string(refused.size()) + " file(s) refused; nothing written"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(gunzip(g.doc() + "/vellmora/update_list.gz"), list);
}

TEST(Publish, RefusesNamesTheLauncherCannotCarryAndWritesNothing) {
    std::string long_dir(240, 'd');
    /* posix: a name only a POSIX build folder holds (Windows forbids the
     * character, or wine cannot show the name to the Windows tool; a path
     * past 260 characters is left out there too: the walk of the build does
     * not take the long form). */
    struct refusal {
        std::string name;
        const char *reason;
        bool posix;
    } refusals[] = {
        {"line\nfeed", "a line feed", true},
        {"ends.txt\r", "a carriage return", true},
        {"dir/a:b", "a ':'", true},
        {"..\\escape.dll", "\"..\"", true},
        {"sub/..\\..\\x", "\"..\"", true},
        {"\\leading.dll", "starts with a separator", true},
        {" leading-blank", "starts with a blank", false},
        {long_dir + "/" + long_dir + "/" + long_dir + "/" + long_dir, "longer than 947", true},
        {"update_list.gz", "the update list's own name", false},
        {"update_exclude.lst", "the launcher's own files", false},
        {"Update_Manifest.lst", "the launcher's own files", false},
        {"tmp/update.tmp", "the launcher's own files", false},
        {"vellmora-launcher.exe", "the launcher's own files", false},
        {"CON.txt", "a Windows device name", true},
        {"data/lpt9", "a Windows device name", true},
        {"data/name.", "ends in a dot or a blank", true},
        {"data/name ", "ends in a dot or a blank", true},
        {"a|b.dat", "a character Windows forbids", true},
        {"what?.txt", "a character Windows forbids", true},
        {"PROGRA~1/x.dll", "a Windows short name", false},
    };
    for (const refusal &f : refusals) {
        SCOPED_TRACE(f.reason);
        if (f.posix && publish_tool_is_windows())
            continue;
        game_build g;
        g.add("vellmora.exe", std::string(200, 'x'));
        g.add(f.name, "x");
        shell_result r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(std::string("refusing '")), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(f.reason), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
        EXPECT_FALSE(file_exists(g.doc()));
    }
}

/* Names a launcher takes but that may not reach every Windows player as
 * meant: published, with a warning that names the file; UTF-8 names in any
 * script, within the length, pass without one. */
TEST(Publish, WarnsAboutNamesNotInUtf8AndNamesTooLongForWindowsButPublishesThem) {
    const std::string deep = std::string(70, 'a') + "/" + std::string(70, 'b') + "/" +
                             std::string(70, 'c') + ".pak"; /* 216 characters */
    std::string cjk_component;
    for (int i = 0; i < 70; i++)
        cjk_component += "\xe5\x9c\xb0"; /* 70 characters, 210 bytes */
    /* 202 characters (Windows counts them, not the 481 bytes) */
    const std::string cjk_deep = std::string(60, 'x') + "/" + cjk_component + "/" + cjk_component;
    game_build g;
    g.add("vellmora.exe", std::string(200, 'x'));
    g.add("Donn\xc3\xa9"
          "es/\xc3\xa9"
          "clair.pak",
          "fr");
    g.add("\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd1\x8b/\xd0\xbc\xd0\xb8\xd1\x80.dat", "ru");
    g.add("\xe5\x9c\xb0\xe5\x9b\xbe/\xe5\x9f\x8e\xe5\xb8\x82.dat", "zh");
    g.add(std::string(60, 'y') + "/" + std::string(139, 'z'), "exactly 200");
    /* A Windows folder holds UTF-16 names only: no name that is not UTF-8 there. */
    const bool posix = !publish_tool_is_windows();
    if (posix)
        g.add("Donn\xe9"
              "es.pak",
              "cp1252");
    g.add(deep, "deep");
    g.add(cjk_deep, "cjk deep");
    shell_result r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
    EXPECT_EQ(r.status, 0) << r.output;
    if (posix) {
        EXPECT_NE(r.output.find("warning: 'Donn\\xe9"
                                "es.pak' is not UTF-8"),
                  std::string::npos)
            << r.output;
    }
    EXPECT_NE(r.output.find("warning: '" + deep + "' is 216 characters long"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("' is 202 characters long"), std::string::npos) << r.output;
    /* Exactly these three warnings. */
    size_t warnings = 0;
    for (size_t at = r.output.find("warning:"); at != std::string::npos;
         at = r.output.find("warning:", at + 1))
        warnings++;
    EXPECT_EQ(warnings, posix ? 3u : 2u) << r.output;
    EXPECT_NE(r.output.find(posix ? "Published 8 file(s)" : "Published 7 file(s)"),
              std::string::npos)
        << r.output;
    std::string list = gunzip(g.doc() + "/vellmora/update_list.gz");
    if (posix) {
        EXPECT_NE(list.find(" Donn\xe9"
                            "es.pak\n"),
                  std::string::npos);
    }
    EXPECT_NE(list.find(" " + deep + "\n"), std::string::npos);
    EXPECT_NE(list.find(" \xe5\x9c\xb0\xe5\x9b\xbe/\xe5\x9f\x8e\xe5\xb8\x82.dat\n"),
              std::string::npos);
}

TEST(Publish, RefusesFilesOfTwoGigabytesOrMore) {
    game_build g;
    g.add("vellmora.exe", std::string(200, 'x'));
    g.add("small.pak", "");
    g.add("huge.pak", "");
    /* Sparse: the size is real, the disk stays empty. */
    ASSERT_EQ(truncate(g.src().append("/huge.pak").c_str(), off_t(1) << 31), 0);
    ASSERT_EQ(truncate(g.src().append("/small.pak").c_str(), (off_t(1) << 31) - 1), 0);
    shell_result r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("refusing 'huge.pak': a file of 2^31 bytes or more"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("small.pak"), std::string::npos) << r.output;
    EXPECT_FALSE(file_exists(g.doc()));
}

TEST(Publish, OptionsAndTheirMistakes) {
    game_build g;
    g.add("vellmora.exe", std::string(200, 'x'));
    shell_result r = publish("--root-path /games/v2 --list-name files.gz " + shell_quoted(g.src()) +
                             " " + shell_quoted(g.doc()));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(g.doc() + "/games/v2/vellmora.exe"), std::string(200, 'x'));
    EXPECT_EQ(gunzip(g.doc() + "/games/v2/files.gz"),
              sha256_of(g.src() + "/vellmora.exe") + " 200 vellmora.exe\n");

    /* An empty root path puts the files at the top of the document root. */
    ASSERT_EQ(
        publish("--root-path '' " + shell_quoted(g.src()) + " " + shell_quoted(g.dir.file("top")))
            .status,
        0);
    EXPECT_TRUE(file_exists(g.dir.file("top/update_list.gz")));

    struct mistake {
        std::string arguments;
        int status;
        const char *printed;
    } mistakes[] = {
        {"--root-path /a/../b", 1, "root path"},
        {"--root-path games", 1, "root path"},
        {"--root-path /games/", 1, "root path"},
        {"--list-name ../list.gz", 1, "list name"},
        {"--list-name ''", 1, "list name"},
        {"--colour blue", 2, "Usage:"},
        {"--root-path", 2, "Usage:"},
    };
    for (const mistake &m : mistakes) {
        SCOPED_TRACE(m.arguments);
        std::string doc = g.dir.file("mistake");
        r = publish(m.arguments + " " + shell_quoted(g.src()) + " " + shell_quoted(doc));
        EXPECT_EQ(r.status, m.status);
        EXPECT_NE(r.output.find(m.printed), std::string::npos) << r.output;
        EXPECT_FALSE(file_exists(doc));
    }
    r = publish(shell_quoted(g.src()));
    EXPECT_EQ(r.status, 2);
    r = publish(shell_quoted(g.dir.file("missing")) + " " + shell_quoted(g.doc() + "2"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("is not a directory"), std::string::npos) << r.output;
    /* A document root inside the build would publish itself next time. */
    r = publish(shell_quoted(g.src()) + " " + shell_quoted(g.src() + "/out"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("lies inside the game build"), std::string::npos) << r.output;
    EXPECT_FALSE(file_exists(g.src() + "/out"));
}

} // namespace

/* Signatures are checked with the openssl command, not with the tool's own
 * code, and the statement's sizes against the list as gzip reads it. */
TEST(PublishSigned, KeyPairsCertificateAndStatementsThatOpensslVerifies) {
    game_build g;
    g.add("vellmora.exe", std::string(200, 'x'));
    std::string priv = g.dir.file("keys/private.pem"), pub = g.dir.file("keys/public.pem");
    write_file(g.dir.file("keys/.keep"), "");
    shell_result r = publish("--generate-key " + shell_quoted(priv) + " " + shell_quoted(pub));
    ASSERT_EQ(r.status, 0) << r.output;
    struct stat st;
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    /* wine shows the Windows key's access list (the user, SYSTEM and
     * Administrators) as the owner's bits and a group's read: others get nothing. */
    EXPECT_EQ(st.st_mode & (publish_tool_is_windows() ? 027 : 0777),
              publish_tool_is_windows() ? 0u : 0600u);
    EXPECT_EQ(run_shell("openssl pkey -pubin -in " + shell_quoted(pub) + " -noout -text")
                  .output.find("ED25519 Public-Key"),
              0u);

    /* An existing key is never overwritten, neither half. */
    std::string before = read_file(priv);
    for (const std::string &pair : {shell_quoted(priv) + " " + shell_quoted(g.dir.file("x.pem")),
                                    shell_quoted(g.dir.file("y.pem")) + " " + shell_quoted(pub)}) {
        r = publish("--generate-key " + pair);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("never overwritten"), std::string::npos) << r.output;
    }
    EXPECT_EQ(read_file(priv), before);
    EXPECT_FALSE(file_exists(g.dir.file("x.pem")));
    EXPECT_FALSE(file_exists(g.dir.file("y.pem")));

    /* priv/pub serve as the root key; a second pair is the signing key. */
    std::string signing = g.dir.file("keys/signing.pem"), signing_pub = g.dir.file("keys/s.pub");
    std::string cert = g.dir.file("keys/signing.cert");
    ASSERT_EQ(
        publish("--generate-key " + shell_quoted(signing) + " " + shell_quoted(signing_pub)).status,
        0);
    r = publish("--certify " + shell_quoted(priv) + " " + shell_quoted(signing_pub) + " " +
                shell_quoted(cert) + " --version 5 --valid-days 2");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string certificate = read_file(cert);
    EXPECT_EQ(certificate.find("vellmora-key-certificate-v1\nsigning-key: "), 0u) << certificate;
    EXPECT_NE(certificate.find("\nversion: 5\n"), std::string::npos) << certificate;

    r = publish("--root-path /games/v --list-name list.gz --sign " + shell_quoted(signing) +
                " --cert " + shell_quoted(cert) + " " + shell_quoted(g.src()) + " " +
                shell_quoted(g.doc()));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string list = g.doc() + "/games/v/list.gz";
    EXPECT_EQ(read_file(list + ".cert"), certificate);
    EXPECT_FALSE(file_exists(list + ".sig"));

    /* Splits a document into its signed body and signature file; true when
     * the openssl command verifies it under public_key. */
    auto verifies = [&](const std::string &document, const std::string &public_key) {
        size_t at = document.find("signature: ");
        if (at == std::string::npos)
            return false;
        write_file(g.dir.file("body"), document.substr(0, at));
        std::string hex = document.substr(at + 11, 128), raw;
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            raw += char(std::stoi(hex.substr(k, 2), nullptr, 16));
        write_file(g.dir.file("sig"), raw);
        return run_shell("openssl pkeyutl -verify -pubin -inkey " + shell_quoted(public_key) +
                         " -rawin -in " + shell_quoted(g.dir.file("body")) + " -sigfile " +
                         shell_quoted(g.dir.file("sig")))
                   .status == 0;
    };
    EXPECT_TRUE(verifies(certificate, pub));
    EXPECT_FALSE(verifies(certificate, signing_pub));
    std::string statement = read_file(list + ".statement");
    EXPECT_TRUE(verifies(statement, signing_pub));
    EXPECT_FALSE(verifies(statement, pub));
    std::string text = run_shell("gzip -dc < " + shell_quoted(list)).output;
    const std::string expected_head =
        "vellmora-update-statement-v1\nroot-path: /games/v\nlist-name: list.gz\n"
        "compressed-length: " +
        std::to_string(read_file(list).size()) + "\ncompressed-sha256: " + sha256_of(list) +
        "\ninflated-length: " + std::to_string(text.size()) + "\nrecords: 1\nversion: ";
    EXPECT_EQ(statement.compare(0, expected_head.size(), expected_head), 0) << statement;

    /* Re-signing: a new expiry and a higher version, the list untouched. */
    long long version = std::stoll(statement.substr(expected_head.size()));
    /* Default validity 7 days for a statement; the certificate's 2 days as asked. */
    auto expires_of = [](const std::string &document) {
        size_t at = document.find("\nexpires: ");
        return at == std::string::npos ? 0LL : std::stoll(document.substr(at + 10));
    };
    const long long day = 86400, now = time(nullptr);
    EXPECT_NEAR(double(expires_of(statement)), double(now + 7 * day), 600.0);
    EXPECT_NEAR(double(expires_of(certificate)), double(now + 2 * day), 600.0);
    std::string list_bytes = read_file(list);
    r = publish("--root-path /games/v --list-name list.gz --resign " + shell_quoted(g.doc()) +
                " --sign " + shell_quoted(signing) + " --cert " + shell_quoted(cert) +
                " --expires-at 4000000000");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string renewed = read_file(list + ".statement");
    EXPECT_EQ(renewed.compare(0, expected_head.size(), expected_head), 0) << renewed;
    EXPECT_NE(renewed.find("version: " + std::to_string(version + 1) + "\nexpires: 4000000000\n"),
              std::string::npos)
        << renewed;
    EXPECT_TRUE(verifies(renewed, signing_pub));
    EXPECT_EQ(read_file(list), list_bytes);

    /* A list that no longer matches its statement is not re-signed. */
    write_file(list, list_bytes + "x");
    r = publish("--root-path /games/v --list-name list.gz --resign " + shell_quoted(g.doc()) +
                " --sign " + shell_quoted(signing) + " --cert " + shell_quoted(cert));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(read_file(list + ".statement"), renewed);

    /* A version beyond the document's expiry is refused before anything is
     * written: launchers would refuse it (a typo must not lock them out). */
    const std::string before_statement = read_file(list + ".statement");
    r = publish("--root-path /games/v --list-name list.gz --sign " + shell_quoted(signing) +
                " --cert " + shell_quoted(cert) + " --version 999999999999999999 " +
                shell_quoted(g.src()) + " " + shell_quoted(g.dir.file("doc3")));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the update statement version 999999999999999999 is beyond its "
                            "expiry"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(file_exists(g.dir.file("doc3")));
    r = publish("--root-path /games/v --list-name list.gz --resign " + shell_quoted(g.doc()) +
                " --sign " + shell_quoted(signing) + " --cert " + shell_quoted(cert) +
                " --version 4000000001 --expires-at 4000000000");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("version 4000000001 is beyond its expiry 4000000000"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read_file(list + ".statement"), before_statement);
    r = publish("--certify " + shell_quoted(priv) + " " + shell_quoted(signing_pub) + " " +
                shell_quoted(g.dir.file("far.cert")) + " --version 999999999999999999");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the key certificate version 999999999999999999 is beyond its expiry"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(file_exists(g.dir.file("far.cert")));

    /* A certificate for another key is refused before anything is written. */
    r = publish("--sign " + shell_quoted(priv) + " --cert " + shell_quoted(cert) + " " +
                shell_quoted(g.src()) + " " + shell_quoted(g.dir.file("doc2")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("the certificate does not name the signing key"), std::string::npos)
        << r.output;
    EXPECT_FALSE(file_exists(g.dir.file("doc2")));
}

TEST(PublishSigned, RefusesAKeyThatIsNotAnEd25519PrivateKeyAndWritesNothing) {
    game_build g;
    g.add("vellmora.exe", std::string(200, 'x'));
    std::string rsa = g.dir.file("rsa.pem"), pub = g.dir.file("public.pem");
    ASSERT_EQ(run_shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                        shell_quoted(rsa))
                  .status,
              0);
    ASSERT_EQ(publish("--generate-key " + shell_quoted(g.dir.file("private.pem")) + " " +
                      shell_quoted(pub))
                  .status,
              0);
    for (const std::string &key : {rsa, pub, g.dir.file("missing.pem")}) {
        SCOPED_TRACE(key);
        shell_result r = publish("--sign " + shell_quoted(key) + " --cert " +
                                 shell_quoted(g.dir.file("any.cert")) + " " +
                                 shell_quoted(g.src()) + " " + shell_quoted(g.doc()));
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_FALSE(file_exists(g.doc())) << r.output;
    }
}
