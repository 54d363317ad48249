/*
 * The embedded configuration record: the build's own record deciphers to the
 * settings it was built from, other keys and damaged records are rejected,
 * the build-time tool refuses settings that do not fit, and a launcher built
 * with other settings carries none of its texts in the clear.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "launcher/config_record.h"
#include "launcher/trivial_crypt.h"
#include "tests/common/test_util.h"

namespace {

// The last byte, 0x10, is the one that a later test changes to 0x11 to get a nearly right key.
const unsigned char test_key[CONFIG_KEY_SIZE] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// Fifteen characters and a closing zero, sixteen bytes in all. The block is compared as raw bytes,
// so the zero counts as well.
const unsigned char test_validity[CONFIG_VALIDITY_SIZE] = {'v', 'e', 'l', 'l', 'm', 'o', 'r', 'a',
                                                           '-', 'v', 'a', 'l', 'i', 'd', '!', 0};

/* Enciphers a plain record the way the build-time tool does. */
void encipher(const config_record &plain, const unsigned char *key, unsigned char *out) {
    // The cipher is keyed with the hex text of the key, not with its raw bytes, so the key has to
    // be formatted first. A failed ASSERT in this helper only returns from the helper; the calling
    // test is marked as failed but goes on.
    bounded_string key_text;
    format_config_key_text(key, &key_text);
    ASSERT_EQ(CONFIG_RECORD_SIZE,
              qerl_trivial_crypt_block(out, CONFIG_RECORD_SIZE,
                                       reinterpret_cast<const unsigned char *>(&plain),
                                       CONFIG_RECORD_SIZE, key_text.text));
}

// Reads the record that was linked into this test program and compares it with the settings the
// build passed on as macros. This catches a build step and a launcher that disagree about the
// record's layout, key or cipher.
TEST(ConfigRecord, BuildConfigurationDeciphersToItsSettings) {
    config_record record;
    ASSERT_EQ(1, decipher_config_record(&record));
    EXPECT_STREQ(VELLMORA_TEST_CONFIG_SERVER_NAME, record.server_name);
    EXPECT_STREQ(VELLMORA_TEST_CONFIG_ROOT_PATH, record.root_path);
    EXPECT_STREQ(VELLMORA_TEST_CONFIG_LIST_NAME, record.update_list_name);
    EXPECT_EQ(0, memcmp(record.validity_block, config_validity_value, CONFIG_VALIDITY_SIZE));
    // Compares addresses, not contents: the material has to refer to the generated key array
    // itself rather than to a copy of it.
    EXPECT_EQ(&build_config_material.key_bytes[0], &config_key_bytes[0]);
    EXPECT_EQ(config_server_port, build_config_material.server_port);
    /* The generated key is random per build directory, never all zeros. */
    unsigned char zeros[CONFIG_KEY_SIZE] = {};
    EXPECT_NE(0, memcmp(config_key_bytes, zeros, sizeof zeros));
}

// Pins the text form that the cipher is keyed with: two lower-case digits per byte, in array
// order, with leading zeros kept, so 0x01 gives "01". Another form would make existing records
// undecipherable.
TEST(ConfigRecord, KeyTextIsLowercaseHexOfTheKeyBytes) {
    bounded_string text;
    format_config_key_text(test_key, &text);
    EXPECT_STREQ("0123456789abcdeffedcba9876543210", text.text);
}

// Changes one input at a time from a combination that is known to work, so each refusal can only
// come from the key, the record or the null pointer that was changed.
TEST(ConfigRecord, OnlyTheRightKeyAndAnIntactRecordAreAccepted) {
    config_record plain;
    ASSERT_EQ(1, build_config_record(&plain, test_validity, "updates.example.invalid", "/game",
                                     "list.gz"));
    unsigned char enciphered[CONFIG_RECORD_SIZE];
    encipher(plain, test_key, enciphered);
    // The members are the key, the expected validity block, the enciphered record and the server
    // port. The port is not part of the record, so 80 plays no role in whether it deciphers.
    config_material material = {test_key, test_validity, enciphered, 80};

    config_record record;
    ASSERT_EQ(1, decipher_config_record_from(&material, &record));
    // Compares the whole structure, so the bytes behind each text's terminator must also survive
    // the round trip.
    EXPECT_EQ(0, memcmp(&record, &plain, sizeof plain));

    /* A key byte that differs in one hex digit (0x10 -> 0x11: the key text's last character). */
    unsigned char near_key[CONFIG_KEY_SIZE];
    memcpy(near_key, test_key, sizeof near_key);
    near_key[15] = 0x11;
    config_material wrong_key = {near_key, test_validity, enciphered, 80};
    // Filling the output with 0x41 first makes the wipe visible; otherwise the settings left by
    // the successful call above, or zeros, could blur the result.
    memset(&record, 0x41, sizeof record);
    EXPECT_EQ(0, decipher_config_record_from(&wrong_key, &record));
    /* A rejected record leaves no half-deciphered text behind. */
    config_record wiped;
    memset(&wiped, 0, sizeof wiped);
    EXPECT_EQ(0, memcmp(&record, &wiped, sizeof wiped));

    /* One flipped bit in the validity block. */
    unsigned char damaged[CONFIG_RECORD_SIZE];
    memcpy(damaged, enciphered, sizeof damaged);
    damaged[3] ^= 0x04;
    config_material damaged_material = {test_key, test_validity, damaged, 80};
    EXPECT_EQ(0, decipher_config_record_from(&damaged_material, &record));

    // Null is tried for the record, the key, the output and the material in turn. Each must give 0
    // rather than a crash.
    config_material no_record = {test_key, test_validity, nullptr, 80};
    config_material no_key = {nullptr, test_validity, enciphered, 80};
    EXPECT_EQ(0, decipher_config_record_from(&no_record, &record));
    EXPECT_EQ(0, decipher_config_record_from(&no_key, &record));
    EXPECT_EQ(0, decipher_config_record_from(&material, nullptr));
    EXPECT_EQ(0, decipher_config_record_from(nullptr, &record));
}

TEST(ConfigRecord, TextWithoutItsTerminatorIsRejected) {
    /* A record whose list name fills its field to the last byte cannot be printed safely. */
    config_record plain;
    ASSERT_EQ(1, build_config_record(&plain, test_validity, "host", "/root", "x"));
    // Overwrites the whole field, terminator included. The validity block and the key stay right,
    // so only a check of the texts themselves can refuse this record.
    memset(plain.update_list_name, 'n', sizeof plain.update_list_name);
    unsigned char enciphered[CONFIG_RECORD_SIZE];
    encipher(plain, test_key, enciphered);
    config_material material = {test_key, test_validity, enciphered, 80};
    config_record record;
    EXPECT_EQ(0, decipher_config_record_from(&material, &record));
}

// Tries each limit from both sides. The first row has all three texts at their longest; the next
// three each exceed one limit by a single character and keep the other texts at one character, so
// the refusal belongs to that field. Empty texts are accepted.
TEST(ConfigRecord, FieldLimitsAre223And255And511Characters) {
    struct {
        size_t server, root, list;
        int fits;
    } cases[] = {
        {223, 255, 511, 1}, {224, 1, 1, 0}, {1, 256, 1, 0}, {1, 1, 512, 0}, {0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        std::string server(c.server, 's'), root(c.root, 'r'), list(c.list, 'l');
        config_record record;
        EXPECT_EQ(c.fits, build_config_record(&record, test_validity, server.c_str(), root.c_str(),
                                              list.c_str()))
            << c.server << "/" << c.root << "/" << c.list;
        // The record is read back only after success, because a refused build promises nothing
        // about its contents.
        if (c.fits) {
            EXPECT_EQ(server, record.server_name);
            EXPECT_EQ(root, record.root_path);
            EXPECT_EQ(list, record.update_list_name);
        }
    }
    config_record record;
    // A null text is refused, unlike the empty text accepted above.
    EXPECT_EQ(0, build_config_record(&record, test_validity, nullptr, "/r", "l"));
}

/* Runs the build-time tool on settings; returns its exit status, stderr in *errors. */
int run_encipher_tool(const temp_dir &dir, const std::string &settings, std::string *errors) {
    write_file(dir.file("settings.txt"), settings);
    // The single quotes keep paths with spaces together as one argument. They would not protect a
    // path that itself contains a single quote.
    std::string command = std::string("'") + VELLMORA_CONFIG_ENCIPHER + "' '" +
                          dir.file("settings.txt") + "' '" + dir.file("config.cpp") + "' 2>'" +
                          dir.file("errors.txt") + "'";
    int status = system(command.c_str());
    *errors = read_file(dir.file("errors.txt"));
    // If the shell did not exit normally the result is -1, which can't be mistaken for success but
    // does count as nonzero. Tests that expect a refusal therefore look at the error text as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the tool's input, one setting per line as name, option and value, separated by bars. The
// option is the name that the tool's refusals are expected to quote.
std::string settings_text(const std::string &server, const std::string &port,
                          const std::string &root, const std::string &list, const std::string &key,
                          const std::string &validity) {
    return "server_name|OPT_SERVER|" + server + "\nserver_port|OPT_PORT|" + port +
           "\nroot_path|OPT_ROOT|" + root + "\nupdate_list_name|OPT_LIST|" + list +
           "\nkey|OPT_KEY|" + key + "\nvalidity|OPT_VALIDITY|" + validity + "\n";
}

// The list name contains a bar itself, so the tool must not refuse a value for holding the
// separator. The key mixes upper-case and lower-case digits, and both have to be read as hex.
TEST(ConfigEncipherTool, WritesOnlyEncipheredBytes) {
    temp_dir dir;
    std::string errors;
    ASSERT_EQ(
        0, run_encipher_tool(dir,
                             settings_text("tool-host.example.invalid", "8080", "/tool/root",
                                           "tool_list|name.gz", "0123456789ABCDEFfedcba9876543210",
                                           "00000000000000000000000000000001"),
                             &errors))
        << errors;
    std::string source = read_file(dir.file("config.cpp"));
    // The port and the key bytes are written as ordinary numbers. Only the three texts must be
    // absent from the generated source.
    EXPECT_NE(std::string::npos, source.find("config_server_port = 8080;"));
    EXPECT_NE(std::string::npos, source.find("0x01, 0x23, 0x45"));
    for (const char *clear : {"tool-host", "/tool/root", "tool_list"})
        EXPECT_EQ(std::string::npos, source.find(clear)) << clear;
}

TEST(ConfigEncipherTool, RefusesSettingsThatDoNotFitAndNamesThem) {
    // 32 hex digits for 16 bytes. It also serves as the validity value, which has the same form.
    const std::string key = "00112233445566778899aabbccddeeff";
    // Each row spoils one setting and leaves the others acceptable, so the option named in the
    // error is unambiguous. The key is tried with 31 digits and with a 'g' among them, the
    // validity with 33 digits, and the port as 0, 65536 and "8o".
    struct {
        std::string settings, named;
    } cases[] = {
        {settings_text(std::string(224, 'h'), "80", "/r", "l", key, key), "OPT_SERVER"},
        {settings_text("h", "80", std::string(256, 'r'), "l", key, key), "OPT_ROOT"},
        {settings_text("h", "80", "/r", std::string(512, 'l'), key, key), "OPT_LIST"},
        {settings_text("h", "80", "/r", "l", key.substr(1), key), "OPT_KEY"},
        {settings_text("h", "80", "/r", "l", "0g112233445566778899aabbccddeeff", key), "OPT_KEY"},
        {settings_text("h", "80", "/r", "l", key, key + "0"), "OPT_VALIDITY"},
        {settings_text("h", "0", "/r", "l", key, key), "OPT_PORT"},
        {settings_text("h", "65536", "/r", "l", key, key), "OPT_PORT"},
        {settings_text("h", "8o", "/r", "l", key, key), "OPT_PORT"},
    };
    for (const auto &c : cases) {
        // A new directory for every row, so that a config.cpp found afterwards can only come from
        // this run.
        temp_dir dir;
        std::string errors;
        EXPECT_NE(0, run_encipher_tool(dir, c.settings, &errors)) << c.named;
        EXPECT_NE(std::string::npos, errors.find(c.named)) << errors;
        // A refusal must leave no output file, or a later build step could pick up a configuration
        // that was rejected.
        EXPECT_FALSE(file_exists(dir.file("config.cpp"))) << c.named;
    }
    /* The longest texts that fit are accepted. */
    temp_dir dir;
    std::string errors;
    EXPECT_EQ(0,
              run_encipher_tool(dir,
                                settings_text(std::string(223, 'h'), "65535", std::string(255, 'r'),
                                              std::string(511, 'l'), key, key),
                                &errors))
        << errors;
}

// Searches a launcher built with other settings for those settings in plain form.
TEST(ConfigRecord, LauncherBinaryHoldsNoClearSettings) {
    std::string binary = read_file(VELLMORA_OTHER_LAUNCHER);
    // An unreadable file or a wrong path could yield an empty string, in which no text would ever
    // be found. The size check keeps the searches below from passing for that reason.
    ASSERT_GT(binary.size(), 10000u);
    for (const char *clear :
         {VELLMORA_OTHER_SERVER_NAME, VELLMORA_OTHER_ROOT_PATH, VELLMORA_OTHER_LIST_NAME})
        EXPECT_EQ(std::string::npos, binary.find(clear)) << clear;
}

TEST(ConfigRecord, VerboseLauncherNamesTheServerItWasBuiltFor) {
    /* No manifest in the game directory, so the attempt ends before any network contact. */
    temp_dir dir;
    // Writing a file inside it is what creates the run directory that the command below names as
    // XDG_RUNTIME_DIR.
    write_file(dir.file("run/.keep"), "");
    // The shell changes into the temporary directory first, so it becomes the game directory and
    // out.txt lands there. Input comes from /dev/null, so the launcher can't wait for a key or an
    // answer.
    std::string command = "cd '" + dir.path + "' && XDG_RUNTIME_DIR='" + dir.file("run") + "' '" +
                          VELLMORA_OTHER_LAUNCHER + "' -v </dev/null >out.txt 2>&1";
    // Only a shell that could not be started counts as a failure here. The launcher's own exit
    // status is ignored, since the attempt is expected to fail; its output is what matters.
    ASSERT_NE(-1, system(command.c_str()));
    std::string out = read_file(dir.file("out.txt"));
    EXPECT_NE(std::string::npos,
              out.find(std::string("Updater got server name '") + VELLMORA_OTHER_SERVER_NAME +
                       "', root path '" + VELLMORA_OTHER_ROOT_PATH + "', update list file name '" +
                       VELLMORA_OTHER_LIST_NAME + "'.\n"))
        << out;
}

} // namespace
