/*
 * Makes a short-lived certificate authority and a server certificate by running openssl three
 * times in one folder. The first run creates the self-signed authority, the second a server key
 * with a signing request, and the third signs that request with the authority's key. Each run
 * reads files left by earlier steps, so the order matters and the first failure ends the work.
 */
#include "tests/support/testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

namespace {

// Succeeds only on a normal exit with code 0 within 30 seconds. The working directory lets callers
// pass bare file names, and merged channels put openssl's error output into *error.
bool runOpenssl(const QString &dir, const QStringList &arguments, QString *error)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2 %3")
                     .arg(arguments.join(QLatin1Char(' ')), openssl.errorString(),
                          QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

} // namespace

bool TestCertificates::create(const QString &dir, TestCertificates *result, QString *error)
{
    const QDir d(dir);
    QFile extensions(d.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1").arg(extensions.fileName());
        return false;
    }
    // Extensions for the third run. Clients that connect by address look for it among the IP
    // alternative names, so the common name alone would not do.
    extensions.write("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=IP:127.0.0.1\n");
    // Flushes the text to disk before openssl reads it.
    extensions.close();

    // Shared by both key-making runs. With -nodes the keys are written unencrypted, so openssl
    // asks for no passphrase.
    const QStringList ecKey = {
        QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    if (!runOpenssl(dir,
                    QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                    QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                    QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=Patcher test CA"),
                                    QStringLiteral("-addext"),
                                    QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                    QStringLiteral("-addext"),
                                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                    error))
        return false;
    if (!runOpenssl(dir,
                    QStringList{QStringLiteral("req")} + ecKey +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                    QStringLiteral("-out"), QStringLiteral("server.csr"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                    error))
        return false;
    // The extensions are given here because x509 -req does not take them over from a request by
    // default. -CAcreateserial makes the serial number file when there is none.
    if (!runOpenssl(dir,
                    {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                     QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                     QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                     QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
                     QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext"),
                     QStringLiteral("-out"), QStringLiteral("server.pem")},
                    error))
        return false;

    // Filled in only after the three runs succeeded; on failure *result is unchanged, though files
    // already made stay in dir.
    result->caFile = d.filePath(QStringLiteral("ca.pem"));
    result->certificateFile = d.filePath(QStringLiteral("server.pem"));
    result->keyFile = d.filePath(QStringLiteral("server.key"));
    return true;
}
