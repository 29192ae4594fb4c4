#pragma once

#include <string>
#include <string_view>

#include "verify/listsignature.h"

// What must hold for any bytes given to the signature file's reader: a
// refusal carries a reason, and an accepted file is exactly the canonical
// text of what was read (one text per signature, nothing skipped), which
// also ties the version to whether the file carries an expiry. Empty
// when all holds, else what broke.
inline std::string checkSignatureInvariants(std::string_view text)
{
    ListSignature signature;
    std::string error;
    if (!ListSignature::parse(text, &signature, &error))
        return error.empty() ? "refused without a reason" : std::string();
    if (!error.empty())
        return "accepted with a reason: " + error;
    if (signature.keyId.size() != 16 || signature.signature.size() != 64)
        return "accepted with a key id or signature of the wrong size";
    if (signature.text() != text)
        return "accepted a text other than its canonical form";
    return std::string();
}
