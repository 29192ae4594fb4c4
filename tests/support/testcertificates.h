#pragma once

#include <QString>

/// A throwaway certificate authority and a server certificate for 127.0.0.1
/// (IP subject alternative name) signed by it, made with the openssl command
/// line tool. Trust caFile only inside the test that made it.
struct TestCertificates
{
    QString caFile;          // PEM certificate of the authority
    QString certificateFile; // PEM server certificate
    QString keyFile;         // PEM server key, unencrypted

    // Writes the files into dir. On failure returns false and sets *error.
    static bool create(const QString &dir, TestCertificates *result, QString *error);
};
