// libFuzzer target: the signature file's reader on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "signatureinvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string problem =
        checkSignatureInvariants(std::string_view(reinterpret_cast<const char *>(data), size));
    // An empty text covers both a refusal with a reason and a sound acceptance. Anything else is
    // printed first, since abort ends the process at once.
    if (!problem.empty()) {
        std::fprintf(stderr, "signature invariant broken: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
