/*
 * Turns the command line into ServerProbe options, runs the probe and prints its findings.
 * Arguments and the key file are checked first, and each mistake leaves through usageError, so no
 * request is sent for a faulty call. Findings and the verdict go to out, usage errors to err, and
 * the exit code follows ServerProbe::passes.
 */
#include "tools/probecommand.h"

#include <QFile>
#include <QUrl>

#include "tools/serverprobe.h"
#include "verify/listsignature.h"

namespace {

bool isServerUrl(const std::string &text)
{
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

} // namespace

ProbeCommand::ProbeCommand(std::vector<std::string> arguments, std::FILE *out, std::FILE *err)
    : arguments(std::move(arguments))
    , out(out)
    , err(err)
{}

// Returns the exit code, so that callers can print and leave in one statement.
int ProbeCommand::usageError(const std::string &message)
{
    std::fprintf(err, "corvan2-patchkit probe: %s\n", message.c_str());
    std::fprintf(err, "Usage: corvan2-patchkit probe URL [--key PUBLIC.pem] [--full] "
                      "[--mirror URL ...]\n");
    return UsageError;
}

int ProbeCommand::run()
{
    ServerProbe::Options options;
    std::string keyPath;
    std::string url;
    // Index 0 is the program and 1 the word "probe".
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        const bool takesValue = argument == "--key" || argument == "--mirror";
        // Tested before either branch uses ++i, which would otherwise read past the end.
        if (takesValue && i + 1 >= arguments.size())
            return usageError(argument + " needs a value");
        if (argument == "--key") {
            // The next argument is taken whatever it looks like, even with a leading dash. When
            // the option is repeated, the last key counts, whereas mirrors add up.
            keyPath = arguments[++i];
        } else if (argument == "--mirror") {
            if (!isServerUrl(arguments[++i]))
                return usageError("not an http:// or https:// URL: " + arguments[i]);
            options.mirrors << QString::fromStdString(arguments[i]);
        } else if (argument == "--full") {
            options.full = true;
        } else if (!argument.empty() && argument[0] == '-') {
            return usageError("unknown option " + argument);
        } else if (!url.empty()) {
            return usageError("one URL only; more hosts with --mirror");
        } else if (!isServerUrl(argument)) {
            return usageError("not an http:// or https:// URL: " + argument);
        } else {
            url = argument;
        }
    }
    if (url.empty())
        return usageError("which server? Give its URL, the root the lists lie in");
    options.url = QString::fromStdString(url);
    if (!keyPath.empty()) {
        QFile key(QString::fromStdString(keyPath));
        if (!key.open(QIODevice::ReadOnly))
            return usageError("cannot read " + keyPath + ": " + key.errorString().toStdString());
        // The read is bounded, so a wrong path to a huge file does not fill memory; the key test
        // below then judges what was read.
        options.publicKeyPem = key.read(64 * 1024).toStdString();
        if (ListSignature::keyIdOfPublicKey(options.publicKeyPem).empty())
            return usageError(keyPath + " holds no Ed25519 public key");
    }

    ServerProbe probe(options);
    const std::vector<ProbeFinding> findings = probe.run();
    for (const ProbeFinding &finding : findings)
        std::fprintf(out, "%s\n", finding.line().toUtf8().constData());
    std::fprintf(out, "%s\n", ServerProbe::verdict(findings).toUtf8().constData());
    std::fflush(out);
    // Warnings alone still give Passes; one Problem gives ProblemsFound.
    return ServerProbe::passes(findings) ? Passes : ProblemsFound;
}
