/*
 * Runs a Windows program for the end-to-end tests and waits for it and for
 * every process it starts: job_runner.exe PROGRAM [ARGUMENT...].
 *
 * The launcher starts the game as a new process and ends first, so waiting
 * for the launcher alone would read the console text before the game wrote
 * its line. The program runs in a job object; the runner waits until the
 * job's last process has ended (bounded by the tests' own timeout, which
 * kills the runner) and exits with the program's own exit status. The job
 * is killed when the runner's handle closes, so a runner that is killed
 * takes the launcher and the game with it, as the tests expect of a killed
 * launcher.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Appends one argument to line (of size bytes), quoted as the C runtime
 * parses it back: backslashes are literal except before a quote, where they
 * are doubled and the quote escaped. Returns -1 when it does not fit. */
static int append_argument(char *line, size_t size, const char *arg) {
    size_t n = strlen(line);
    /* Worst case: every byte doubled, two quotes, a blank and the NUL. */
    if (n + 2 * strlen(arg) + 4 > size)
        return -1;
    line[n++] = '"';
    size_t backslashes = 0;
    for (const char *c = arg; *c != '\0'; c++) {
        if (*c == '\\') {
            backslashes++;
        } else {
            size_t doubled = *c == '"' ? backslashes + 1 : 0;
            while (doubled-- > 0)
                line[n++] = '\\';
            backslashes = 0;
        }
        line[n++] = *c;
    }
    while (backslashes-- > 0) /* before the closing quote */
        line[n++] = '\\';
    line[n++] = '"';
    line[n++] = ' ';
    line[n] = '\0';
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: job_runner.exe PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    static char line[32768];
    line[0] = '\0';
    for (int i = 1; i < argc; i++)
        if (append_argument(line, sizeof line, argv[i]) != 0) {
            fprintf(stderr, "job_runner: command line too long\n");
            return 125;
        }

    HANDLE job = CreateJobObjectA(NULL, NULL);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {job, port};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == NULL || port == NULL ||
        !SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                 sizeof association) ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        fprintf(stderr, "job_runner: no job object (error %lu)\n", GetLastError());
        return 125;
    }

    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessA(argv[1], line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &startup,
                        &process)) {
        fprintf(stderr, "job_runner: cannot start %s (error %lu)\n", argv[1], GetLastError());
        return 126;
    }
    /* In the job before its first instruction, so every child is too. */
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        fprintf(stderr, "job_runner: cannot place the program in the job (error %lu)\n",
                GetLastError());
        TerminateProcess(process.hProcess, 125);
        return 125;
    }
    ResumeThread(process.hThread);

    DWORD message;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
    while (GetQueuedCompletionStatus(port, &message, &key, &overlapped, INFINITE)) {
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
            break;
    }
    DWORD status = 125;
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}
