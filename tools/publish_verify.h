/*
 * vellmora-publish --verify DOCROOT: checks a served tree the way a
 * launcher would meet it, for a publisher's release pipeline.
 *
 * It reads the update list below DOCROOT + root path, the list's detached
 * signature when one lies beside it (checked against --root-key), and then
 * every record's file: present as a regular file (a link or special file is
 * a fault: the tool never follows one), of the listed size and SHA-256.
 * Every fault is printed on a line of its own starting "FAULT"; the run
 * ends with a summary line. A block index beside a file (publish_blocks.h)
 * that is missing for a large file, unusable, or does not match its file is
 * a line starting "WARNING": it costs players downloads, never a wrong
 * file, so it does not change the exit status. Exit status 0 when nothing is wrong, 1 on any
 * fault, 2 when the key given cannot be used.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_VERIFY_H
#define VELLMORA_TOOLS_PUBLISH_VERIFY_H

#include <string>

struct verify_settings {
    std::string docroot;
    std::string root_path; /* "" or "/..." as the launcher was built with */
    std::string list_name;
    std::string root_key; /* PEM public key; empty: signatures are reported, not checked */
};

/* Runs the whole check; returns the exit status. */
int run_verify(const verify_settings &s);

#endif
