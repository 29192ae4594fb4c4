#pragma once

// The Ed25519 public key (PEM) that this executable trusts for patch lists.
// Each executable links exactly one key target that defines it (see
// cmake/PatchListKey.cmake): `nolistkey` gives an empty text, and such a
// build takes unsigned lists as it always did.
const char *patchListPublicKey();
