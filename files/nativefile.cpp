/*
 * Ties an open file to one object: a move empties the source, and assignment first closes what the
 * target held, discarding that result.
 */
#include "files/nativefile.h"

#include <utility>

NativeFile::~NativeFile()
{
    close();
}

NativeFile::NativeFile(NativeFile &&other) noexcept
    : native(std::exchange(other.native, invalid))
    , error(std::move(other.error))
{}

NativeFile &NativeFile::operator=(NativeFile &&other) noexcept
{
    if (this != &other) {
        close();
        native = std::exchange(other.native, invalid);
        error = std::move(other.error);
    }
    return *this;
}
