// libFuzzer target: the chunk index reader on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chunkindexinvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string problem =
        checkChunkIndexInvariants(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "chunk index invariant broken: %s\n", problem.c_str());
        // libFuzzer takes a crash as a finding, so a broken rule has to abort; a plain return
        // would let the input pass as handled.
        std::abort();
    }
    return 0;
}
