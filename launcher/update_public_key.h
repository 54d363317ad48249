/*
 * The publisher's Ed25519 root public key: 32 raw bytes, or null when the
 * launcher was built without one (its updates are then not authenticated).
 * The root key only vouches for signing keys through the key certificate
 * beside the update list (trust/update_statement.h); it never signs a list
 * itself, so its private half can stay offline. Generated per executable by
 * tools/config_encipher beside the configuration record, from the PEM file
 * the build names; a public key is no secret, so it is carried in the clear.
 */
#ifndef VELLMORA_LAUNCHER_UPDATE_PUBLIC_KEY_H
#define VELLMORA_LAUNCHER_UPDATE_PUBLIC_KEY_H

extern const unsigned char *const build_update_public_key;

#endif
