#pragma once

#include <functional>
#include <string>

class LocalFile;

// SHA-256 of a file's content as 64 lowercase hexadecimal digits. The path is
// a narrow string in the file-name code page, relative to the current
// directory. A file that is missing or cannot be opened reads as no bytes; a
// read error ends the input where it happened. There is no error result.
std::string fileDigest(const char *path);

enum class DigestOutcome {
    Complete,   // every byte of the file was hashed
    Unreadable, // could not be opened or a read failed: the digest covers what was read
    Stopped     // stopRequested() said so; the digest is empty
};

struct FileDigestResult
{
    DigestOutcome outcome = DigestOutcome::Complete;
    std::string digest;
};

// As fileDigest(path), but asks stopRequested() before the first block and
// about once per MiB after it, so that a huge file does not hold up a stop,
// and tells whether the whole file could be read. stopRequested may be empty.
FileDigestResult fileDigest(const char *path, const std::function<bool()> &stopRequested);

// Hashes the file that file.inspect() last found Regular, asking
// stopRequested() about once per MiB. Unreadable as well when the file under
// the name is no longer that one, or when it changed while it was read: its
// digest then proves nothing.
FileDigestResult fileDigest(LocalFile &file, const std::function<bool()> &stopRequested);
