/*
 * The README's publishing commands, run as written: every line of its code
 * blocks that runs vellmora-publish (the quick start, the key ceremony,
 * re-signing) is taken from the README itself, with only the tool's path
 * and the placeholders GAME_BUILD and DOCROOT filled in, and run in a
 * scratch directory where the key files it names land. The keys are made
 * first, as the key ceremony says; every command must succeed, and the
 * quick start's --verify checks the chain against the root key. The
 * README's usage lines may name only options the tool documents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/shell_command.h"
#include "tests/common/test_util.h"

namespace {

const std::string tool = std::string(VELLMORA_BINARY_DIR) + "/bin/vellmora-publish";

/* The code lines (indented by four blanks) of the README, without their indentation. */
std::vector<std::string> code_lines() {
    std::string text = read_file(std::string(VELLMORA_SOURCE_DIR) + "/README.md");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, 4, "    ") == 0)
            lines.push_back(line.substr(line.find_first_not_of(' ')));
        start = end + 1;
    }
    return lines;
}

/* The tool's name as the README spells a command, or empty. */
std::string tool_prefix(const std::string &line) {
    for (const char *prefix : {"build-release/bin/vellmora-publish ", "vellmora-publish "})
        if (line.compare(0, strlen(prefix), prefix) == 0)
            return prefix;
    return "";
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

TEST(PublishReadme, PublishingCommandsRunAsWritten) {
    std::vector<std::string> commands;
    for (const std::string &line : code_lines()) {
        if (tool_prefix(line).empty() || line.find('[') != std::string::npos)
            continue;                                         /* not a command, or a usage line */
        commands.push_back(line.substr(0, line.find("  #"))); /* without a trailing comment */
    }
    /* The keys first, as the key ceremony makes them; the rest in README order. */
    auto rank = [](const std::string &c) {
        return c.find("--generate-key") != std::string::npos ? 0
               : c.find("--certify") != std::string::npos    ? 1
                                                             : 2;
    };
    std::stable_sort(commands.begin(), commands.end(),
                     [&](const std::string &a, const std::string &b) { return rank(a) < rank(b); });
    ASSERT_GE(commands.size(), 7u);
    EXPECT_EQ(rank(commands[0]), 0);

    temp_dir dir;
    write_file(dir.file("GAME/vellmora.exe"), "the game");
    write_file(dir.file("GAME/data/level.pak"), std::string(3000, 'l'));
    size_t published = 0, verified = 0;
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        std::string run = shell_quoted(tool) + " " + command.substr(tool_prefix(command).size());
        replace_all(run, "GAME_BUILD", shell_quoted(dir.file("GAME")));
        replace_all(run, "DOCROOT", shell_quoted(dir.file("SERVED")));
        shell_result r = run_shell("cd " + shell_quoted(dir.path) + " && " + run);
        EXPECT_EQ(r.status, 0) << r.output;
        if (command.find("GAME_BUILD") != std::string::npos)
            published++;
        if (command.find("--verify") != std::string::npos) {
            verified++;
            EXPECT_NE(r.output.find("Signature: valid"), std::string::npos) << r.output;
        }
    }
    EXPECT_GE(published, 2u); /* the quick start's and the key ceremony's */
    EXPECT_GE(verified, 1u);
    EXPECT_EQ(read_file(dir.file("SERVED/vellmora/vellmora.exe")), "the game");
}

TEST(PublishReadme, UsageLinesNameOnlyOptionsTheToolDocuments) {
    const std::string help = run_shell(shell_quoted(tool) + " --help").output;
    size_t usage_lines = 0;
    for (const std::string &line : code_lines()) {
        if (tool_prefix(line).empty() || line.find('[') == std::string::npos)
            continue;
        usage_lines++;
        for (size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
            size_t end = line.find_first_of(" ]", at);
            std::string option = line.substr(at, end - at);
            EXPECT_NE(help.find("  " + option + " "), std::string::npos)
                << option << " in " << line;
        }
        if (line.find("GAME_BUILD DOCROOT") != std::string::npos) {
            /* Signing needs the certificate beside the key. */
            EXPECT_EQ(line.find("--sign") == std::string::npos,
                      line.find("--cert") == std::string::npos)
                << line;
        }
    }
    EXPECT_GE(usage_lines, 2u);
}
