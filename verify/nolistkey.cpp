/*
 * Returns the key text as a string literal; callers must not free it.
 */
#include "verify/patchlistpublickey.h"

const char *patchListPublicKey()
{
    return "";
}
