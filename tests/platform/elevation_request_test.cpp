/*
 * What the elevation request hands the system, seen through the shell-call
 * seam: the verb "runas", the program as an absolute path, the parameter
 * text unchanged, the current (game) directory as the explicit working
 * directory and SW_SHOW; and the shell's result passed back in the "runas"
 * convention.
 */
#include "platform/admin_rights.h"

#include <gtest/gtest.h>
#include <string>

#ifdef _WIN32
#include <direct.h>
#define change_directory _chdir
#define current_directory _getcwd
#else
#include <unistd.h>
#define change_directory chdir
#define current_directory getcwd
#endif

#include "tests/common/test_util.h"

namespace {

struct shell_call {
    int calls = 0;
    std::string verb, program, parameters, directory;
    int show = -1;
    intptr_t result = 42;
};

intptr_t record_shell_call(void *user, const char *verb, const char *program,
                           const char *parameters, const char *directory, int show) {
    shell_call *call = static_cast<shell_call *>(user);
    ++call->calls;
    call->verb = verb;
    call->program = program;
    call->parameters = parameters;
    call->directory = directory;
    call->show = show;
    return call->result;
}

std::string working_directory() {
    char buffer[4096];
    return current_directory(buffer, sizeof buffer) != nullptr ? buffer : "";
}

/* Works in a game directory with a blank in its name, with the seam set. */
struct ElevationRequest : ::testing::Test {
    temp_dir dir;
    std::string saved_directory, game_directory, program;
    shell_call call;
    void SetUp() override {
        saved_directory = working_directory();
        game_directory = dir.file("my games");
        program = dir.file("my games/vellmora-launcher.exe");
        write_file(program, "launcher");
        ASSERT_EQ(change_directory(game_directory.c_str()), 0);
        game_directory = working_directory(); /* as the system spells it */
        platform_set_shell_execute_hook(record_shell_call, &call);
    }
    void TearDown() override {
        platform_set_shell_execute_hook(nullptr, nullptr);
        ASSERT_EQ(change_directory(saved_directory.c_str()), 0);
    }
};

} // namespace

TEST_F(ElevationRequest, PassesRunasTheAbsoluteProgramItsWordsAndTheGameDirectory) {
    const char *parameter_texts[] = {"-a", "-a -v"};
    for (const char *parameters : parameter_texts) {
        call = shell_call();
        /* Relative to the game directory, as the launcher may have been started. */
        EXPECT_GT(platform_run_elevated("./vellmora-launcher.exe", parameters), 32);
        EXPECT_EQ(call.calls, 1);
        EXPECT_EQ(call.verb, "runas");
        std::string file_name = call.program.substr(call.program.find_last_of("/\\") + 1);
        EXPECT_EQ(file_name, "vellmora-launcher.exe");
        EXPECT_EQ(call.program.substr(0, game_directory.size()), game_directory);
        EXPECT_EQ(call.program.size(), game_directory.size() + 1 + file_name.size());
        EXPECT_EQ(call.parameters, parameters);
        EXPECT_EQ(call.directory, game_directory);
        EXPECT_EQ(call.show, 5);
    }
}

TEST_F(ElevationRequest, ShellResultsComeBackInTheRunasConvention) {
    const struct {
        intptr_t shell;
        bool accepted; /* else the result is the shell's own value */
    } table[] = {
        {33, true}, {42, true}, {0, false}, {2, false}, {5, false}, {31, false}, {32, false},
    };
    for (const auto &row : table) {
        call.result = row.shell;
        int result = platform_run_elevated(program.c_str(), "-a");
        if (row.accepted)
            EXPECT_GT(result, 32) << "shell " << row.shell;
        else
            EXPECT_EQ(result, int(row.shell)) << "shell " << row.shell;
    }
}
