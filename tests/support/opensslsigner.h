#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <optional>

#include "tests/support/testfiles.h"
#include "verify/listsignature.h"

// Signature files made with the openssl command line tool and a message
// built here from the format's description, so that the patcher and the
// operator kit are held against an independent Ed25519 signer. Header-only:
// the verify tests link no test support library. Scratch files go to the
// current directory.

inline bool runOpenssl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// The signed message: version 1 without an expiry, version 2 with one.
inline QByteArray signedListMessage(quint64 serial, std::optional<quint64> expiry,
                                    const QByteArray &patchList, const QByteArray &folderList)
{
    QByteArray text(expiry ? "corvan2-patch-lists-v2" : "corvan2-patch-lists-v1", 23); // with NUL
    char bytes[8];
    qToBigEndian(serial, bytes);
    text.append(bytes, 8);
    if (expiry) {
        qToBigEndian(*expiry, bytes);
        text.append(bytes, 8);
    }
    text += QCryptographicHash::hash(patchList, QCryptographicHash::Sha256);
    text += QCryptographicHash::hash(folderList, QCryptographicHash::Sha256);
    return text;
}

inline QByteArray signatureFileText(const QByteArray &keyId, const QByteArray &serial,
                                    const QByteArray &signatureHex,
                                    const QByteArray &expiry = QByteArray())
{
    return QByteArray("corvan2-patch-signature ") + (expiry.isEmpty() ? "1" : "2") + "\nkey " +
           keyId + "\nserial " + serial + '\n' +
           (expiry.isEmpty() ? QByteArray() : "expires " + expiry + '\n') + "ed25519 " +
           signatureHex + '\n';
}

// patchlist.sig for these lists, signed by openssl with privateKey; the key
// id is taken from publicKey (PEM files both). Empty when openssl failed.
inline QByteArray opensslSignatureFile(const QString &privateKey, const QString &publicKey,
                                       quint64 serial, std::optional<quint64> expiry,
                                       const QByteArray &patchList, const QByteArray &folderList)
{
    if (!writeTestFile(QStringLiteral("message.bin"),
                       signedListMessage(serial, expiry, patchList, folderList)) ||
        !runOpenssl({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                     QStringLiteral("-inkey"), privateKey, QStringLiteral("-in"),
                     QStringLiteral("message.bin"), QStringLiteral("-out"),
                     QStringLiteral("signature.bin")}))
        return QByteArray();
    const std::string keyId =
        ListSignature::keyIdOfPublicKey(readTestFile(publicKey).toStdString());
    return signatureFileText(QByteArray::fromStdString(keyId), QByteArray::number(serial),
                             readTestFile(QStringLiteral("signature.bin")).toHex(),
                             expiry ? QByteArray::number(*expiry) : QByteArray());
}
