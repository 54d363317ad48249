/*
 * The vellmora-publish the tool tests run. A Linux build runs its own; a
 * Linux build configured with VELLMORA_E2E_WINDOWS_BUILD runs that Windows
 * build's vellmora-publish.exe under wine64 instead (in the Windows build's
 * wine prefix), so the same tests check the Windows tool. Paths stay POSIX
 * paths: wine gives a Windows program the whole file system as drive Z:,
 * where "/tmp/x" names the same file.
 */
#ifndef VELLMORA_TESTS_TOOLS_PUBLISH_TOOL_H
#define VELLMORA_TESTS_TOOLS_PUBLISH_TOOL_H

#include <string>

#include "tests/common/shell_command.h"

/* true when the tool under test is the Windows program. */
bool publish_tool_is_windows();

/* The shell words that start the tool under test (arguments follow). */
std::string publish_tool_command();

/* This Linux build's own tool, whichever the tests run. */
std::string native_publish_tool();

/*
 * Runs the tool under test with arguments (already quoted for the shell),
 * stopped after timeout_s seconds (a FIFO it blocked on would otherwise hang
 * the test). The Windows tool's CR LF line ends come back as LF.
 */
shell_result run_publish_tool(const std::string &arguments, int timeout_s = 120);

#endif
