#pragma once

#include <string>
#include <string_view>

// A listed path (patchlist.txt, folders.txt) has two readings, and every part
// of the patcher and of the operator kit takes it through these functions:
//
// - The local file: each valid %XX decoded once (so "%20" names a blank,
//   which a list field cannot hold), "\" taken as "/", and empty and "."
//   levels dropped, so that "data/./big.bin", "data//big.bin" and
//   "data\big.bin" all name "data/big.bin". A "%" that starts no valid escape
//   stays a "%". The result is what the safety rules are applied to.
// - The URL: the listed path with its escapes kept as they are, and only the
//   bytes that would otherwise change the URL escaped. Decoding the URL's
//   path once gives the same bytes as decoding the listed path once.

// The listed path as it goes into a URL. Kept: printable ASCII other than
// " # < > ? [ \ ] ^ ` { | }, and a "%" that starts a valid escape, so that
// "x(1).dat" and "p+q.dat" read as listed. Everything else becomes %XX.
std::string urlPathOf(std::string_view listedPath);

// %XX becomes its byte, everything else stays. A "%" that is not followed by
// two hexadecimal digits stays as it is.
std::string percentDecodedPath(std::string_view path);

// The local path of a listed one: percentDecodedPath(), then
// normalLocalPath(). Empty when the listed path names no file at all.
std::string localPathOf(std::string_view listedPath);

// A decoded path with "\" turned into "/" and empty and "." levels dropped.
// A leading "/" and a trailing "/" stay (the first is then refused as
// absolute, the second names a folder); ".." stays, to be refused.
std::string normalLocalPath(std::string_view decodedPath);

// The inverse for the operator kit: a local name as a list field, with "%",
// the blank and any other byte that a list field cannot hold written as %XX.
// localPathOf(listedPathFor(p)) == p for every path p made of "/"-separated
// non-empty names other than "." and "..".
std::string listedPathFor(std::string_view localPath);
