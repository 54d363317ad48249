/*
 * The signing side of vellmora-publish: key certificates and update
 * statements (formats in trust/update_statement.h).
 *
 *   --certify ROOT.pem SIGNING_PUBLIC.pem OUT.cert
 *       the root private key certifies a signing key (default 365 days);
 *   --sign SIGNING.pem --cert CERT     (with SOURCE_DIR DOCROOT)
 *       publish and write <list>.cert and <list>.statement (default 7 days);
 *   --resign DOCROOT --sign SIGNING.pem --cert CERT
 *       a new statement with a new expiry for the list already published,
 *       no file copied; also how a rotated signing key takes over;
 *   --valid-days N, --expires-at SECONDS (since 1970 UTC), --version N.
 *
 * A version left open grows: the previous document's version + 1 when there
 * is one (the statement beside the list, the certificate at OUT.cert), else
 * the current time in seconds, which is above any count a publisher reaches.
 * Every signature is checked with the key's public half before it is written.
 * Files go to a temporary name and are renamed into place; the certificate
 * and statement go in just before the list, so a reader between the renames
 * sees a pair that does not match and tries again later.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_SIGNING_H
#define VELLMORA_TOOLS_PUBLISH_SIGNING_H

#include <cstdint>
#include <string>

struct publish_signing_options {
    std::string signing_key; /* --sign: private PEM */
    std::string certificate; /* --cert */
    std::string certify_root, certify_public, certify_out;
    std::string resign_docroot;
    int64_t valid_days = -1; /* -1: the default of the document */
    int64_t expires_at = -1;
    int64_t version = -1;
};

/* Takes the option at argv[*i] when it is a signing option, advancing *i
 * past its values: 1 taken, 0 not a signing option, -1 values missing or bad. */
int publish_signing_option(int argc, char **argv, int *i, publish_signing_options *o);

/* --certify; 1 on success. */
int publish_certify(const publish_signing_options &o);

/* Loads --sign and --cert before anything is written and checks that the
 * certificate names this key; 1 when both are usable. */
int publish_signing_load(const publish_signing_options &o);

/* Signs a statement over the list written at list_temporary (compressed
 * length and SHA-256 as written, inflated length and record count) and puts
 * <list>.cert and <list>.statement in place beside list_target; 1 on success. */
int publish_signing_write(const publish_signing_options &o, const std::string &root_path,
                          const std::string &list_name, const std::string &list_target,
                          int64_t compressed_length, const unsigned char digest[32],
                          int64_t inflated_length, int64_t records);

/* --resign; 1 on success. */
int publish_resign(const publish_signing_options &o, const std::string &root_path,
                   const std::string &list_name);

void publish_signing_release();

#endif
