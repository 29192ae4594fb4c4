#pragma once

#include <QString>
#include <QUrl>

#include <string>

/// How one file's transfer ended, as a value that outlives the transfer.
struct TransferResult
{
    enum class Ending {
        None,        // not ended yet; as a queue's first failure: nothing failed
        Succeeded,   // the file is in place
        Unreachable, // no connection, reset, no answer in time
        Refused,     // an HTTP error status
        Redirected,  // a redirect: reported, never followed
        Damaged,     // cut, too large, of unknown length, compressed, wrong digest
        LocalFile,   // the file could not be opened, written or put in place here
        CannotOpen,  // the save file could not be opened: no request was made
        InUse,       // another process holds the file open: it cannot be replaced now
    };

    Ending ending = Ending::None;
    QString errorString;
    // Bytes of the file received, a resumed part included.
    qint64 bytes = 0;
    // The SHA-256 of the file put in place (64 lowercase hex digits).
    std::string digest;
    // The status of the last answer; 0 when the last try got none.
    int httpStatus = 0;
    // Where a redirect pointed; empty when the answer named no place.
    QUrl redirectTarget;
    // The host of the last try; empty when the entry named none.
    QString host;
    // What the last try asked for: on another host, not the entry's URL.
    QUrl url;
    // A console line that goes before the outcome's, e.g. what a file built
    // from the installed one reused; empty: none.
    QString note;

    bool succeeded() const { return ending == Ending::Succeeded; }
    bool failed() const { return ending != Ending::None && ending != Ending::Succeeded; }
    // The fault lies here, not with the server or the connection.
    static bool isLocal(Ending ending)
    {
        return ending == Ending::LocalFile || ending == Ending::CannotOpen ||
               ending == Ending::InUse;
    }
};
