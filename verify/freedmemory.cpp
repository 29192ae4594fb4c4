#include "verify/freedmemory.h"

// For __GLIBC__: without a C library header first, the test below never
// holds and nothing is given back.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void FreedMemory::giveBack()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
