#pragma once

#include <string>
#include <string_view>

// What must hold for any bytes given to the chunk index reader: an accepted
// index writes back to exactly the bytes read, its chunks lie end to end and
// cover the file size. Returns the broken rule, or an empty text.
std::string checkChunkIndexInvariants(std::string_view bytes);
