/*
 * The publisher's Ed25519 public key that this launcher checks update list
 * signatures with: 32 raw bytes, or null when the launcher was built without
 * one (its updates are then not authenticated). Generated per executable by
 * tools/config_encipher beside the configuration record, from the PEM file
 * the build names; a public key is no secret, so it is carried in the clear.
 */
#ifndef VELLMORA_LAUNCHER_UPDATE_PUBLIC_KEY_H
#define VELLMORA_LAUNCHER_UPDATE_PUBLIC_KEY_H

extern const unsigned char *const build_update_public_key;

#endif
