#pragma once

#include <cstddef>

#ifndef _WIN32
// Writes all of data to a descriptor: a signal or a short write only means
// going on. False, with errno set, on a real failure.
bool writeAll(int fd, const char *data, std::size_t size);
#endif
