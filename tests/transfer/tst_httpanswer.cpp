/*
 * Checks three judgements of HttpAnswer: on an answer's head, on how the transfer ended, and on
 * the answer to a chunk index or byte range. Rows for head and range pass their header lines
 * through answerOf(), which builds the answer that is then judged; the end rows need only a
 * status, a network error and a resume offset. The tables lean on each other: a 404, 503 or 302 is
 * left undecided by the head, and its ending is settled by the end verdict. The tests share no
 * state, so rows can be added or run singly.
 */
#include <QtTest>

#include "tests/support/testregistry.h"
#include "transfer/httpanswer.h"

// The rules an answer is judged by, with no server: each row is an answer's
// head to one request and the verdict it must get.
class tst_httpanswer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs these by name: the _data slot fills the table, then its partner runs once per
    // row. Renaming one without the other leaves the test without its rows.
    void judgeHead_data();
    void judgeHead();
    void judgeEnd_data();
    void judgeEnd();
    void judgeRange_data();
    void judgeRange();
};

namespace {

using Ending = TransferResult::Ending;
using Head = HttpAnswer::HeadVerdict;
using End = HttpAnswer::EndVerdict;

// "Name: value" lines, one header each.
HttpAnswer answerOf(int status, const QStringList &lines)
{
    // Headers are kept as raw text, while contentLength is set only from a plain number. "10, 12"
    // therefore stays visible in headers but leaves contentLength at its default, which is the
    // state the conflicting-length rows need.
    HttpAnswer answer;
    answer.status = status;
    for (const QString &line : lines) {
        const QByteArray name = line.section(QLatin1Char(':'), 0, 0).toLatin1();
        // Takes everything after the first colon, so a Last-Modified value keeps the colons of its
        // time. Trimming here means the judged code never sees the blanks around a value in these
        // rows.
        const QByteArray value = line.section(QLatin1Char(':'), 1).trimmed().toLatin1();
        answer.headers.append({name, value});
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        // Both conditions matter: every header's value is tried as a number, and a numeric value
        // under another name must not become the length.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 && ok)
            answer.contentLength = length;
    }
    return answer;
}

} // namespace

void tst_httpanswer::judgeHead_data()
{
    // Each row streams its values in exactly this order. Enums travel as int, and the test casts
    // the verdict's fields to int as well, because QTEST needs the column and the compared value
    // to have the same type.
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<qint64>("resumeFrom");
    QTest::addColumn<bool>("list"); // a list: length required, 64 KiB at most
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("transient");
    QTest::addColumn<int>("part");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<QByteArray>("validator");
    QTest::addColumn<QString>("text"); // a part of the failure text

    const int accept = int(Head::Action::Accept);
    const int discard = int(Head::Action::DiscardBody);
    const int fail = int(Head::Action::Fail);
    const int none = int(Ending::None);
    const int damaged = int(Ending::Damaged);
    const int keep = int(Head::Part::Keep);
    const QStringList small{"Content-Length: 10"};
    // 9 MiB against a threshold of 8 MiB, so rows of this size expect a validator back, while the
    // 10-byte rows expect none.
    const qint64 big = 9 * 1024 * 1024; // above the resume threshold below

    QTest::newRow("200 with a length") << 200 << small << qint64(0) << false << accept << none
                                       << false << keep << qint64(10) << QByteArray() << "";
    // A missing length is acceptable for a file and shows as expected size -1; the next row gives
    // the same answer to a list, where it is a failure.
    QTest::newRow("200 of unknown length")
        << 200 << QStringList() << qint64(0) << false << accept << none << false << keep
        << qint64(-1) << QByteArray() << "";
    QTest::newRow("list of unknown length")
        << 200 << QStringList() << qint64(0) << true << fail << damaged << false << keep
        << qint64(-1) << QByteArray() << "did not say how long";
    // Chunked framing marks its own end, so even a list may come without a Content-Length.
    QTest::newRow("chunked list") << 200 << QStringList{"Transfer-Encoding: chunked"} << qint64(0)
                                  << true << accept << none << false << keep << qint64(-1)
                                  << QByteArray() << "";
    // One byte over the cap of 65,536; the text names the cap, 65536 / 1048576 = 0.0625 MiB.
    QTest::newRow("list over its cap")
        << 200 << QStringList{"Content-Length: 65537"} << qint64(0) << true << fail << damaged
        << false << keep << qint64(-1) << QByteArray() << "is larger than 0.0625 MiB";
    QTest::newRow("list answered with 203")
        << 203 << small << qint64(0) << true << fail << damaged << false << keep << qint64(-1)
        << QByteArray() << "with status 203 instead of the file";
    // Discarding is not yet a failure: ending stays None and transient false here, and judgeEnd()
    // later turns a 404 into Refused.
    QTest::newRow("404: body discarded") << 404 << small << qint64(0) << false << discard << none
                                         << false << keep << qint64(-1) << QByteArray() << "";
    QTest::newRow("503: body discarded")
        << 503 << QStringList() << qint64(0) << true << discard << none << false << keep
        << qint64(-1) << QByteArray() << "";
    QTest::newRow("302: body discarded")
        << 302 << QStringList{"Location: /elsewhere"} << qint64(0) << false << discard << none
        << false << keep << qint64(-1) << QByteArray() << "";
    // The head has to refuse a 304, since judgeEnd() counts the same status without a network
    // error as complete.
    QTest::newRow("304 is no redirect")
        << 304 << QStringList() << qint64(0) << true << fail << damaged << false << keep
        << qint64(-1) << QByteArray() << "with status 304";
    QTest::newRow("gzip") << 200 << QStringList{"Content-Encoding: gzip", "Content-Length: 10"}
                          << qint64(0) << false << fail << damaged << false << keep << qint64(-1)
                          << QByteArray() << "compressed (gzip)";
    // The encoding is judged before the status: without it this 404 would only have its body
    // discarded. The text is in lower case although the header says GZIP.
    QTest::newRow("gzip on an error page")
        << 404 << QStringList{"Content-Encoding: GZIP"} << qint64(0) << false << fail << damaged
        << false << keep << qint64(-1) << QByteArray() << "compressed (gzip)";
    QTest::newRow("identity encoding")
        << 200 << QStringList{"content-encoding:  Identity ", "Content-Length: 10"} << qint64(0)
        << false << accept << none << false << keep << qint64(10) << QByteArray() << "";
    QTest::newRow("conflicting lengths")
        << 200 << QStringList{"Content-Length: 10, 12"} << qint64(0) << false << fail << damaged
        << false << keep << qint64(-1) << QByteArray() << "conflicting Content-Length";
    // Repeats that agree are no conflict, but "10 , 10" does not parse as one number in
    // answerOf(), so the size stays unknown.
    QTest::newRow("repeated equal lengths")
        << 200 << QStringList{"Content-Length: 10 , 10"} << qint64(0) << false << accept << none
        << false << keep << qint64(-1) << QByteArray() << "";
    // The value alone is exactly 65,536 bytes; the header's name takes the total over the limit.
    QTest::newRow("headers over 64 KiB")
        << 200 << QStringList{"X-Filler: " + QString(65536, QLatin1Char('x'))} << qint64(0) << false
        << fail << damaged << false << keep << qint64(-1) << QByteArray() << "exceed 64 KiB";
    // resumeFrom 0 means no range was requested, so even a 206 that covers all 10 bytes is
    // refused.
    QTest::newRow("206 not asked for")
        << 206 << QStringList{"Content-Range: bytes 0-9/10", "Content-Length: 10"} << qint64(0)
        << false << fail << damaged << false << keep << qint64(-1) << QByteArray()
        << "that was not asked for";
    // The expected size is the total after the slash, not the Content-Length, which is 100 bytes
    // less because the part already holds them.
    QTest::newRow("206 from the part's end")
        << 206
        << QStringList{"Content-Range: bytes 100-" + QString::number(big - 1) + "/" +
                           QString::number(big),
                       "Content-Length: " + QString::number(big - 100), "ETag: \"v1\""}
        << qint64(100) << false << accept << none << false << keep << big << QByteArray("\"v1\"")
        << "";
    // The part ends at 100 but the answer starts at 50, so appending it would corrupt the file.
    // The part is dropped and the failure is transient.
    QTest::newRow("206 from elsewhere")
        << 206 << QStringList{"Content-Range: bytes 50-99/100", "Content-Length: 50"} << qint64(100)
        << false << fail << damaged << true << int(Head::Part::Drop) << qint64(-1) << QByteArray()
        << "the wrong part of";
    // A 200 carries the file from byte 0, so the part must restart instead of being appended to.
    // The weak ETag is passed over and Last-Modified becomes the validator.
    QTest::newRow("range ignored: whole file")
        << 200
        << QStringList{"Content-Length: " + QString::number(big), "ETag: W/\"weak\"",
                       "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT"}
        << qint64(100) << false << accept << none << false << int(Head::Part::Restart) << big
        << QByteArray("Tue, 01 Dec 2026 10:00:00 GMT") << "";
    QTest::newRow("small file: no resume note")
        << 200 << QStringList{"Content-Length: 10", "ETag: \"v1\""} << qint64(0) << false << accept
        << none << false << keep << qint64(10) << QByteArray() << "";
}

void tst_httpanswer::judgeHead()
{
    QFETCH(int, status);
    QFETCH(QStringList, headers);
    QFETCH(qint64, resumeFrom);
    QFETCH(bool, list);

    HttpAnswer::Request request;
    request.localPath = QStringLiteral("data/a.bin");
    request.resumeFrom = resumeFrom;
    request.lengthRequired = list;
    // -1 switches a limit off: a file has no size cap, and a list has no resume threshold.
    request.sizeCap = list ? 64 * 1024 : -1;
    request.resumeThreshold = list ? -1 : 8 * 1024 * 1024;
    const Head verdict = answerOf(status, headers).judgeHead(request);

    QTEST(int(verdict.action), "action");
    QTEST(int(verdict.ending), "ending");
    QTEST(verdict.transient, "transient");
    QTEST(int(verdict.part), "part");
    QTEST(verdict.expectedSize, "expectedSize");
    QTEST(verdict.resumeValidator, "validator");
    // Every string contains the empty one, so for rows without a text the containment check proves
    // nothing. The last comparison covers them: an error text must be present exactly when the row
    // expects one.
    QFETCH(QString, text);
    QVERIFY2(verdict.errorString.contains(text), qPrintable(verdict.errorString));
    QCOMPARE(verdict.errorString.isEmpty(), text.isEmpty());
}

void tst_httpanswer::judgeEnd_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("resumeFrom");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("transient");

    const int complete = int(End::Action::Complete);
    const int fail = int(End::Action::Fail);
    const int refused = int(Ending::Refused);
    const int unreachable = int(Ending::Unreachable);

    QTest::newRow("200") << 200 << int(QNetworkReply::NoError) << qint64(0) << complete
                         << int(Ending::None) << false;
    QTest::newRow("404 is final") << 404 << int(QNetworkReply::ContentNotFoundError) << qint64(0)
                                  << fail << refused << false;
    QTest::newRow("410 is final") << 410 << int(QNetworkReply::ContentGoneError) << qint64(0)
                                  << fail << refused << false;
    QTest::newRow("403 is final") << 403 << int(QNetworkReply::ContentAccessDenied) << qint64(0)
                                  << fail << refused << false;
    QTest::newRow("500 may pass") << 500 << int(QNetworkReply::InternalServerError) << qint64(0)
                                  << fail << refused << true;
    QTest::newRow("503 may pass") << 503 << int(QNetworkReply::ServiceUnavailableError) << qint64(0)
                                  << fail << refused << true;
    // 408, 429 and 416 share one network error in this table, so only the status can tell a
    // passing failure from a final one.
    QTest::newRow("408 may pass") << 408 << int(QNetworkReply::UnknownContentError) << qint64(0)
                                  << fail << refused << true;
    QTest::newRow("429 may pass") << 429 << int(QNetworkReply::UnknownContentError) << qint64(0)
                                  << fail << refused << true;
    QTest::newRow("refused connection") << 0 << int(QNetworkReply::ConnectionRefusedError)
                                        << qint64(0) << fail << unreachable << true;
    // The network error outweighs a good status: the head said 200, but the body never fully
    // arrived.
    QTest::newRow("reset after 200") << 200 << int(QNetworkReply::RemoteHostClosedError)
                                     << qint64(0) << fail << unreachable << true;
    QTest::newRow("unknown host is final")
        << 0 << int(QNetworkReply::HostNotFoundError) << qint64(0) << fail << unreachable << false;
    QTest::newRow("cut body after 200 is no answer")
        << 200 << int(QNetworkReply::ProtocolFailure) << qint64(0) << fail << unreachable << false;
    QTest::newRow("302 is a redirect") << 302 << int(QNetworkReply::NoError) << qint64(0) << fail
                                       << int(Ending::Redirected) << false;
    QTest::newRow("308 is a redirect") << 308 << int(QNetworkReply::NoError) << qint64(0) << fail
                                       << int(Ending::Redirected) << false;
    // Only the statuses tested as redirects end as Redirected; being in the 3xx range is not
    // enough.
    QTest::newRow("304 is no redirect") << 304 << int(QNetworkReply::NoError) << qint64(0)
                                        << complete << int(Ending::None) << false;
    // The range was beyond the served file, so the part is at fault and the whole file is
    // requested, with no ending recorded.
    QTest::newRow("416 to a part: whole file")
        << 416 << int(QNetworkReply::UnknownContentError) << qint64(100)
        << int(End::Action::FetchWhole) << int(Ending::None) << false;
    // With no part to give up, asking for the whole file would repeat the same request, so the 416
    // is a plain refusal.
    QTest::newRow("416 without a part is final")
        << 416 << int(QNetworkReply::UnknownContentError) << qint64(0) << fail << refused << false;
}

void tst_httpanswer::judgeEnd()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(qint64, resumeFrom);
    // Built directly instead of through answerOf(), because these rows have no headers.
    HttpAnswer answer;
    answer.status = status;
    const End verdict = answer.judgeEnd(QNetworkReply::NetworkError(error), resumeFrom);
    QTEST(int(verdict.action), "action");
    QTEST(int(verdict.ending), "ending");
    QTEST(verdict.transient, "transient");
}

// A chunk index asked whole (length -1), or bytes 100-199 of a 1,000-byte file.
void tst_httpanswer::judgeRange_data()
{
    using Range = HttpAnswer::RangeVerdict::Action;
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("cause"); // a part of it

    // Both ends of a Content-Range are inclusive, so 100-199 is 100 bytes, matching the
    // Content-Length.
    const QStringList range{"Content-Range: bytes 100-199/1000", "Content-Length: 100"};
    const qint64 whole = -1;
    const int accept = int(Range::Accept);
    const int refuse = int(Range::Refuse);
    const int interrupt = int(Range::Interrupt);

    QTest::newRow("index 200") << 200 << QStringList{"Content-Length: 88"} << whole << accept << "";
    // 404 and 410 mean Missing only for the index; a range answered with 404 is refused, as a row
    // below shows.
    QTest::newRow("index 404: none there")
        << 404 << QStringList() << whole << int(Range::Missing) << "no chunk index";
    QTest::newRow("index 410: none there")
        << 410 << QStringList() << whole << int(Range::Missing) << "no chunk index";
    QTest::newRow("index 403") << 403 << QStringList() << whole << refuse
                               << "the chunk index with status 403";
    // Interrupt goes to 503, 500 and 429, statuses that judgeEnd() also calls transient; 403 and
    // 416 are refused.
    QTest::newRow("index 503 may pass")
        << 503 << QStringList() << whole << interrupt << "the chunk index with status 503";
    QTest::newRow("index 302") << 302 << QStringList() << whole << refuse << "status 302";
    QTest::newRow("index compressed")
        << 200 << QStringList{"Content-Encoding: gzip"} << whole << refuse << "compressed (gzip)";
    QTest::newRow("206 as asked") << 206 << range << qint64(100) << accept << "";
    QTest::newRow("206 without a length")
        << 206 << QStringList{"Content-Range: bytes 100-199/1000"} << qint64(100) << accept << "";
    // Kept apart from Refuse: the answer is good, but holds all 1,000 bytes instead of the 100
    // requested.
    QTest::newRow("200 to a range: the whole file")
        << 200 << QStringList{"Content-Length: 1000"} << qint64(100) << int(Range::WholeFile)
        << "the server ignores ranges";
    QTest::newRow("206 of another range") << 206 << QStringList{"Content-Range: bytes 0-99/1000"}
                                          << qint64(100) << refuse << "wrong Content-Range";
    // The offsets match and only the total differs, 2000 against 1000, so the bytes would come
    // from another file than the one expected.
    QTest::newRow("206 of another file size")
        << 206 << QStringList{"Content-Range: bytes 100-199/2000"} << qint64(100) << refuse
        << "wrong Content-Range";
    QTest::newRow("206 without Content-Range") << 206 << QStringList{"Content-Length: 100"}
                                               << qint64(100) << refuse << "wrong Content-Range";
    // Content-Range is right here, so the two headers must be checked separately: 150 bytes are
    // announced for a range of 100.
    QTest::newRow("206 of another length")
        << 206 << QStringList{"Content-Range: bytes 100-199/1000", "Content-Length: 150"}
        << qint64(100) << refuse << "length other than asked";
    // "100, 90" leaves contentLength unset, which looks like the accepted row without a length;
    // only the raw header gives the conflict away.
    QTest::newRow("206 with two lengths")
        << 206 << QStringList{"Content-Range: bytes 100-199/1000", "Content-Length: 100, 90"}
        << qint64(100) << refuse << "conflicting Content-Length";
    QTest::newRow("500 to a range may pass") << 500 << QStringList() << qint64(100) << interrupt
                                             << "the server answered a range with status 500";
    QTest::newRow("429 to a range may pass")
        << 429 << QStringList() << qint64(100) << interrupt << "status 429";
    QTest::newRow("416 to a range") << 416 << QStringList() << qint64(100) << refuse
                                    << "the server answered a range with status 416";
    QTest::newRow("404 to a range")
        << 404 << QStringList() << qint64(100) << refuse << "status 404";
    // The range headers are correct, so nothing but the 70 KiB of padding can cause the refusal.
    QTest::newRow("headers over 64 KiB")
        << 206 << (range + QStringList{"X-Padding: " + QString(70 * 1024, QLatin1Char('x'))})
        << qint64(100) << refuse << "exceed 64 KiB";
}

void tst_httpanswer::judgeRange()
{
    QFETCH(int, status);
    QFETCH(QStringList, headers);
    QFETCH(qint64, length);
    HttpAnswer::RangeAsk ask;
    ask.length = length;
    // The offset and file size fit the rows' "bytes 100-199/1000". A whole-index request, length
    // -1, keeps the defaults of both.
    if (length >= 0) {
        ask.offset = 100;
        ask.fileSize = 1000;
    }
    const HttpAnswer::RangeVerdict verdict = answerOf(status, headers).judgeRange(ask);
    QTEST(int(verdict.action), "action");
    QFETCH(QString, cause);
    QVERIFY2(verdict.cause.contains(cause), qPrintable(verdict.cause));
    // Only Accept comes without a cause; WholeFile and Missing must explain themselves too.
    QCOMPARE(verdict.cause.isEmpty(), cause.isEmpty());
}

PATCHER_TEST_CLASS(tst_httpanswer)
#include "tst_httpanswer.moc"
