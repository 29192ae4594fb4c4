#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probefinding.h"
#include "tools/proberequest.h"
#include "transfer/rangerequest.h"
#include "transfer/transferlimits.h"
#include "verify/patchlist.h"

/// Checks a deployed patch server as a player's patcher sees it: the lists
/// as the list downloader takes them, every listed file's reachability, a
/// sample (or all) of them against their digests, and for big files the
/// chunk index, a range, If-Range, a 416 and stable validators. Each check
/// says what it found as a ProbeFinding. Runs in the calling thread.
class ServerProbe
{
public:
    struct Options
    {
        QString url; // the patch server's root, ending in "/"
        QStringList mirrors;
        std::string publicKeyPem; // empty: the lists are not checked for a signature
        bool full = false;        // download every file, not a sample
        int newestSample = 3;     // files with the newest Last-Modified
        int randomSample = 3;
    };

    // The size from which the patcher resumes a file and patches it by its
    // changed bytes.
    static constexpr qint64 bigFileSize = 8 * 1024 * 1024;

    explicit ServerProbe(Options options);

    std::vector<ProbeFinding> run();

    // Whether a patcher gets the whole set right and by its changed bytes.
    static bool passes(const std::vector<ProbeFinding> &findings);
    static QString verdict(const std::vector<ProbeFinding> &findings);
    // "24.0 MiB", "2.0 GiB", "512 bytes"
    static QString sizeText(qint64 bytes);

private:
    struct ServedFile
    {
        const PatchListEntry *entry = nullptr;
        QString path; // as players see it
        QUrl url;
        qint64 size = -1;
        QByteArray lastModified;
        QByteArray etag;
    };

    struct Lists
    {
        QByteArray patchList;
        QByteArray folderList;
        bool patchListArrived = false;
        bool folderListArrived = false;
    };

    void probeHost(const QString &base, const QString &host);
    bool fetchList(const QString &base, const QString &host, const QString &name, QByteArray *body);
    void checkSignature(const QString &base, const QString &host, const Lists &lists);
    void compareWithFirstHost(const QString &host, const Lists &lists);
    std::vector<ServedFile> findFiles(const QString &base, const QString &host,
                                      const PatchList &list);
    bool headOf(ServedFile *file, QString *failure);
    void checkDigests(const QString &host, const std::vector<ServedFile> &files);
    std::vector<const ServedFile *> sampleOf(const std::vector<ServedFile> &files) const;
    void checkBigFile(const QString &base, const QString &host, const ServedFile &file);
    void checkResumes(const QString &host, const ServedFile &file);
    void checkValidators(const QString &host, const ServedFile &file);
    void checkUnsatisfiableRange(const QString &host, const ServedFile &file);

    RangeRequest::End askRange(const QUrl &url, const HttpAnswer::RangeAsk &range, qint64 cap,
                               QByteArray *body);
    RangeRequest::Seen ask(const QUrl &url, const TransferLimits &limits,
                           QList<QPair<QByteArray, QByteArray>> headers = {}, qint64 keepCap = 0,
                           qint64 readCap = -1, bool head = false);
    void add(ProbeFinding::Severity severity, const QString &check, const QString &host,
             const QString &text);

    Options options;
    TransferLimits listLimits;
    TransferLimits fileLimits;
    QNetworkAccessManager *network = nullptr;
    Lists firstHostLists;
    std::vector<ProbeFinding> findings;
};
