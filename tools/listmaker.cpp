#include "tools/listmaker.h"

#include <utility>

#include "tools/listsigner.h"
#include "tools/listwriter.h"
#include "tools/progressbar.h"
#include "tools/treescanner.h"

ListMaker::ListMaker(std::filesystem::path root, ExclusionFilter filter, ParallelHasher hasher)
    : root(std::move(root))
    , filter(std::move(filter))
    , hasher(std::move(hasher))
{
    this->hasher.setStopOnUnreadable(true);
}

void ListMaker::signWith(const ListSigner *signer, std::uint64_t serial,
                         std::optional<std::uint64_t> expiry)
{
    this->signer = signer;
    this->serial = serial;
    this->expiry = expiry;
}

MakeReport ListMaker::make(ProgressBar *progress) const
{
    MakeReport report;
    TreeScan scan = TreeScanner(root, filter).scan();
    if (!scan.error.empty()) {
        report.error = std::move(scan.error);
        return report;
    }
    report.codePageWarnings = std::move(scan.codePageWarnings);
    report.longNames = std::move(scan.longNames);
    if (!scan.refused.empty()) {
        // Hashing a large tree only to throw the digests away helps nobody.
        report.refused = std::move(scan.refused);
        return report;
    }

    std::vector<HashJob> jobs;
    jobs.reserve(scan.files.size());
    for (const ScannedFile &file : scan.files) {
        jobs.push_back({file.location, file.size});
        report.bytes += file.size;
    }
    std::vector<FileDigestResult> digests;
    if (progress) {
        progress->start(report.bytes, jobs.size());
        digests = hasher.hash(jobs, [progress](std::uint64_t bytes, std::size_t files) {
            progress->update(bytes, files);
        });
        progress->finish();
    } else {
        digests = hasher.hash(jobs);
    }

    std::vector<ListedFile> listed;
    listed.reserve(scan.files.size());
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
        switch (digests[i].outcome) {
        case DigestOutcome::Complete:
            listed.push_back({scan.files[i].path, digests[i].digest});
            break;
        case DigestOutcome::Unreadable:
            report.unreadable.push_back(scan.files[i].path);
            break;
        case DigestOutcome::Stopped:
            break; // cut short by an unreadable file, which is reported
        }
    }
    if (!report.unreadable.empty())
        return report;

    std::string signatureText;
    if (signer) {
        // Over the very texts that the writer puts on disk.
        ListSignature signature;
        if (!signer->sign(serial, expiry, ListWriter::patchListText(listed),
                          ListWriter::folderListText(scan.folders), &signature, &report.error))
            return report;
        signatureText = signature.text();
    }
    if (!ListWriter(root).write(listed, scan.folders, &report.error,
                                signer ? &signatureText : nullptr))
        return report;
    if (signer) {
        report.signedSerial = serial;
        report.signedExpiry = expiry;
    }
    report.written = true;
    report.files = listed.size();
    report.folders = scan.folders.size();
    return report;
}
