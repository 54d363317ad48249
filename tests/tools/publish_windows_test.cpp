/*
 * The Windows tool against the Linux tool of the same source: a build
 * published by vellmora-publish.exe (under wine64) and by this build's own
 * vellmora-publish is the same tree, byte for byte: the list, the signed
 * files and every file under its name. Needs a build configured with
 * VELLMORA_E2E_WINDOWS_BUILD; skipped elsewhere.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/common/shell_command.h"
#include "tests/common/test_util.h"
#include "tests/tools/publish_tool.h"
#include "transfer/block_index.h"

namespace {

/* Every entry below dir but the tool's state and history files (they hold
 * each system's file and directory identities), with the SHA-256 of each
 * file, sorted by byte order. */
std::string listing(const std::string &dir) {
    return run_shell(
               "cd " + shell_quoted(dir) +
               " && find . -mindepth 1 ! -name '*.publish-state' ! -name '*.publish-history' |"
               " LC_ALL=C sort |"
               " while read -r f; do if [ -f \"$f\" ]; then"
               " echo \"$f $(sha256sum < \"$f\")\"; else echo \"$f/\"; fi; done")
        .output;
}

shell_result native(const std::string &arguments) {
    return run_shell(shell_quoted(native_publish_tool()) + " " + arguments);
}

TEST(PublishOnWindows, SameBuildSameTreeAsTheLinuxTool) {
    if (!publish_tool_is_windows())
        GTEST_SKIP() << "needs the Windows tool (VELLMORA_E2E_WINDOWS_BUILD)";
    temp_dir d;
    const std::string build = d.file("build");
    write_file(build + "/vellmora.exe", std::string(300, 'x'));
    write_file(build + "/data/empty.dat", "");
    write_file(build + "/data/maps/level one.map", "a name with a space");
    write_file(build + "/Donn\xc3\xa9"
                       "es/\xc3\xa9"
                       "clair.pak",
               "fr");
    write_file(build + "/\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd1\x8b/\xd0\xbc\xd0\xb8\xd1\x80.dat",
               "ru");
    write_file(build + "/\xe5\x9c\xb0\xe5\x9b\xbe/\xe5\x9f\x8e\xe5\xb8\x82.dat", "zh");
    /* Large enough for a block index beside it. */
    std::string big(size_t(KVU_BLOCK_INDEX_MIN_FILE_SIZE) + 12345, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char((i * 2654435761u) >> 13);
    write_file(build + "/data/big.pak", big);

    /* The key ceremony on Windows: both tools sign with its keys. */
    const std::string root = d.file("root.pem"), root_public = d.file("root.pub");
    const std::string signing = d.file("signing.pem"), signing_public = d.file("signing.pub");
    const std::string cert = d.file("signing.cert");
    for (const std::string &pair : {root + " " + root_public, signing + " " + signing_public}) {
        shell_result r = run_publish_tool("--generate-key " + pair);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    const long long now = (long long)time(nullptr);
    const std::string expiry =
        " --expires-at " + std::to_string(now + 30 * 86400) + " --version " + std::to_string(now);
    shell_result r =
        run_publish_tool("--certify " + shell_quoted(root) + " " + shell_quoted(signing_public) +
                         " " + shell_quoted(cert) + expiry);
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string sign =
        "--sign " + shell_quoted(signing) + " --cert " + shell_quoted(cert) + expiry + " ";
    r = run_publish_tool(sign + shell_quoted(build) + " " + shell_quoted(d.file("windows")));
    ASSERT_EQ(r.status, 0) << r.output;
    /* The list holds no times: new ones on every file change nothing. */
    ASSERT_EQ(run_shell("find " + shell_quoted(build) + " -type f -exec touch -d '2001-02-03' {} +")
                  .status,
              0);
    r = native(sign + shell_quoted(build) + " " + shell_quoted(d.file("linux")));
    ASSERT_EQ(r.status, 0) << r.output;

    std::string windows_tree = listing(d.file("windows")), linux_tree = listing(d.file("linux"));
    EXPECT_EQ(windows_tree, linux_tree);
    for (const char *part :
         {"./vellmora/update_list.gz ", "./vellmora/update_list.gz.statement ",
          "./vellmora/update_list.gz.cert ", "./vellmora/data/big.pak" KVU_BLOCK_INDEX_SUFFIX " ",
          "./vellmora/\xe5\x9c\xb0\xe5\x9b\xbe/\xe5\x9f\x8e\xe5\xb8\x82.dat "})
        EXPECT_NE(windows_tree.find(part), std::string::npos) << part << "\n" << windows_tree;
    /* Each tool accepts the other's tree as a launcher with the root key would. */
    r = native("--root-key " + shell_quoted(root_public) + " --verify " +
               shell_quoted(d.file("windows")));
    EXPECT_EQ(r.status, 0) << r.output;
    r = run_publish_tool("--root-key " + shell_quoted(root_public) + " --verify " +
                         shell_quoted(d.file("linux")));
    EXPECT_EQ(r.status, 0) << r.output;
}

} // namespace
