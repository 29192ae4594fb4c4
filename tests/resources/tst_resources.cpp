// Checks the compiled-in skin: the icon's images, the exact image sizes, and
// that the background carries the tracks and frames right where the window's
// bars and labels are placed, so a regenerated background can't drift. Each
// skin image has a twin at twice the size (name@2x.png) that must hold the
// same, at twice the resolution.

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRect>
#include <QResource>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <set>
#include <tuple>

#include "tests/support/testregistry.h"

namespace {

// One directory entry of an icon file, with sizes already decoded: 256 is stored here as 256, not
// as the file's 0.
struct IconEntry
{
    int width = 0;
    int height = 0;
    // Number of palette colours; icon() expects 16 for 4-bit images and 0 for all others.
    int colourCount = 0;
    int planes = 0;
    int bitCount = 0;
    quint32 bytes = 0;
    // Counted from the start of the file. It is taken over unchecked, and payloadProblem() tests
    // it before use.
    quint32 offset = 0;
};

// Does no bounds check: the caller must know that two bytes exist at this position. The position
// need not be aligned.
quint16 le16(const QByteArray &data, int at)
{
    return qFromLittleEndian<quint16>(data.constData() + at);
}

// As le16(), but four bytes must exist.
quint32 le32(const QByteArray &data, int at)
{
    return qFromLittleEndian<quint32>(data.constData() + at);
}

// Reads the ICONDIR; an empty list means the header itself is broken.
QVector<IconEntry> iconDirectory(const QByteArray &data)
{
    QVector<IconEntry> entries;
    // The header takes six bytes: a zero word, the type and the image count. Type 1 is an icon; a
    // cursor file has 2.
    if (data.size() < 6 || le16(data, 0) != 0 || le16(data, 2) != 1)
        return entries;
    const int count = le16(data, 4);
    // The whole directory must be present before the loop reads it. For 17 images that is 6 + 16 *
    // 17 = 278 bytes.
    if (data.size() < 6 + 16 * count)
        return entries;
    for (int i = 0; i < count; ++i) {
        const int at = 6 + 16 * i;
        IconEntry e;
        // One byte can't hold 256, so the format writes it as 0. The cast to quint8 matters
        // because char may be signed, and a width of 128 would then read as -128.
        e.width = quint8(data[at]) ? quint8(data[at]) : 256;
        e.height = quint8(data[at + 1]) ? quint8(data[at + 1]) : 256;
        e.colourCount = quint8(data[at + 2]);
        e.planes = le16(data, at + 4);
        e.bitCount = le16(data, at + 6);
        e.bytes = le32(data, at + 8);
        e.offset = le32(data, at + 12);
        entries.append(e);
    }
    return entries;
}

// Rows of a bitmap are padded to whole groups of four bytes. A mask row 72 pixels wide has 9 bytes
// of data: (72 + 31) / 32 = 3 groups, so 12 bytes.
int rowBytes(int width, int bpp)
{
    return ((width * bpp + 31) / 32) * 4;
}

// The payload must agree with its directory entry: Windows trusts the
// directory to pick an image and the payload's own header to draw it.
QString payloadProblem(const QByteArray &data, const IconEntry &e)
{
    // Added as 64-bit numbers, because two large 32-bit values could wrap round to a small sum and
    // pass the test.
    if (qint64(e.offset) + e.bytes > data.size())
        return QStringLiteral("image data runs past the end of the file");
    const QByteArray blob = data.mid(int(e.offset), int(e.bytes));
    // An icon image is either a complete PNG file or a bitmap without its file header. The
    // signature decides which checks apply.
    if (blob.startsWith("\x89PNG\r\n\x1a\n")) {
        // The signature's 8 bytes and the 25 of the IHDR chunk make 33, which covers every byte
        // read below. PNG stores its numbers big-endian, unlike the rest of the icon file.
        if (blob.size() < 33 || blob.mid(12, 4) != "IHDR")
            return QStringLiteral("PNG without IHDR");
        const int w = int(qFromBigEndian<quint32>(blob.constData() + 16));
        const int h = int(qFromBigEndian<quint32>(blob.constData() + 20));
        const int depth = quint8(blob[24]);
        const int colourType = quint8(blob[25]);
        if (w != e.width || h != e.height)
            return QStringLiteral("PNG is %1x%2").arg(w).arg(h);
        // Colour type 6 is RGB with alpha: four channels of 8 bits give the 32 bits that the
        // directory must state.
        if (e.bitCount != 32 || depth != 8 || colourType != 6)
            return QStringLiteral("PNG entry is not 8-bit RGBA");
        return {};
    }
    if (blob.size() < 40 || le32(blob, 0) != 40)
        return QStringLiteral("no BITMAPINFOHEADER");
    const int w = int(le32(blob, 4));
    const int h = int(le32(blob, 8));
    const int bpp = le16(blob, 14);
    const quint32 used = le32(blob, 32);
    // The height in the header counts the colour rows and the mask rows together, so a 16 x 16
    // image states 32.
    if (w != e.width || h != 2 * e.height)
        return QStringLiteral("DIB is %1x%2, height not doubled").arg(w).arg(h);
    if (bpp != e.bitCount)
        return QStringLiteral("DIB has %1 bits per pixel").arg(bpp);
    // A count of 0 means the full palette, for example 1 << 4 = 16 colours at 4 bits. Above 8 bits
    // there is no palette.
    const int paletteEntries = bpp <= 8 ? (used ? int(used) : 1 << bpp) : 0;
    // Header, palette, colour rows, then the 1-bit mask, which 32-bit images must have too. For 16
    // x 16 at 4 bits: 40 + 64 + 8 * 16 + 4 * 16 = 296 bytes.
    const int expected =
        40 + 4 * paletteEntries + rowBytes(w, bpp) * e.height + rowBytes(w, 1) * e.height;
    // Must match exactly, so surplus bytes are reported as well as missing ones.
    if (blob.size() != expected)
        return QStringLiteral("DIB is %1 bytes, XOR and AND masks need %2")
            .arg(blob.size())
            .arg(expected);
    return {};
}

// Qt's weighted grey value from 0 to 255; alpha is ignored, so callers with transparent pixels
// must weigh it themselves.
int luminance(QRgb c)
{
    return qGray(c);
}

const QString resourceDir = QStringLiteral(":/noprefix/");

// The bundle, twin and size tests all build on this list. A new image needs an entry here, its
// twin in the bundle and a row with its size in pngImages_data().
const QStringList skinImages{"bkng.png",
                             "btn_start_1_ds.png",
                             "btn_start_1_on.png",
                             "btn_start_1_up.png",
                             "btn_retry_on.png",
                             "btn_retry_up.png",
                             "close_button.png",
                             "close_button_on.png",
                             "config_button.png",
                             "config_button_on.png",
                             "focus_mark.png",
                             "minimize_button.png",
                             "minimize_button_on.png"};

QString twinOf(const QString &name)
{
    return name.chopped(4) + QStringLiteral("@2x.png");
}

// The window's rectangle in the pixels of an image drawn at scale.
QRect scaled(const QRect &rect, int scale)
{
    return QRect(rect.topLeft() * scale, rect.size() * scale);
}

// Rows for the background checks: every case at 1x and at 2x.
void addScaledRows(const char *tag, const QRect &rect)
{
    for (const int scale : {1, 2})
        QTest::addRow("%s, %dx", tag, scale) << rect << scale;
}

} // namespace

// Works only on files and pixels and creates no widget. The rectangles in the background rows are
// copied by hand from the form's geometry, the same numbers as in the table of tst_mainwindowform,
// so the two must be changed together.
class tst_resources : public QObject
{
    Q_OBJECT

private slots:
    void bundleHoldsTheSkinUncompressed();
    void twinsShowTheSameAtTwiceTheDetail_data();
    void twinsShowTheSameAtTwiceTheDetail();
    void icon_data();
    void icon();
    void pngImages_data();
    void pngImages();
    void hoverVariantsAreBrighter_data();
    void hoverVariantsAreBrighter();
    void backgroundTracks_data();
    void backgroundTracks();
    void backgroundPercentageFrames_data();
    void backgroundPercentageFrames();
    void backgroundTextAreasStayDark_data();
    void backgroundTextAreasStayDark();

private:
    // Gives a null image if the file is missing or has the wrong size. Callers must check for that
    // before they read pixels at fixed coordinates.
    QImage background(int scale) const
    {
        const QString name = scale == 1 ? QStringLiteral("bkng.png") : twinOf("bkng.png");
        const QImage image = QImage(resourceDir + name).convertToFormat(QImage::Format_RGB32);
        return image.size() == QSize(941, 508) * scale ? image : QImage();
    }
};

// Compares the complete list, so a surplus file fails just as a missing one does. Thirteen images,
// their twins and the icon make 27 names, and both lists are sorted because only the content
// matters.
void tst_resources::bundleHoldsTheSkinUncompressed()
{
    QStringList expected{"default.ico"};
    for (const QString &name : skinImages)
        expected << name << twinOf(name);
    expected.sort();
    QStringList names = QDir(resourceDir).entryList(QDir::Files);
    names.sort();
    QCOMPARE(names, expected);
    for (const QString &name : expected) {
        const QResource resource(resourceDir + name);
        QVERIFY2(resource.isValid(), qPrintable(name));
        QVERIFY2(resource.compressionAlgorithm() == QResource::NoCompression, qPrintable(name));
    }
}

void tst_resources::twinsShowTheSameAtTwiceTheDetail_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("tolerance"); // mean difference per channel
    // The background is mostly smooth; a button's caption is hinted for its
    // own size. A twin shifted by one window pixel differs by 2.4 and by 12 or
    // more.
    for (const QString &name : skinImages)
        QTest::newRow(qPrintable(name)) << name << (name == QLatin1String("bkng.png") ? 1.0 : 8.0);
}

// Averaged down, the 2x image is the 1x one: same seed, same layout.
void tst_resources::twinsShowTheSameAtTwiceTheDetail()
{
    QFETCH(QString, name);
    QFETCH(double, tolerance);
    const QImage once = QImage(resourceDir + name).convertToFormat(QImage::Format_ARGB32);
    const QImage twice = QImage(resourceDir + twinOf(name)).convertToFormat(QImage::Format_ARGB32);
    // Checked first because the loops below read the twin at twice each coordinate.
    QCOMPARE(twice.size(), once.size() * 2);
    qint64 difference = 0;
    for (int y = 0; y < once.height(); ++y) {
        for (int x = 0; x < once.width(); ++x) {
            int sum[4] = {0, 0, 0, 0};
            // The four twin pixels that cover one pixel of the small image: (10, 20) is compared
            // with columns 20 and 21 of rows 40 and 41.
            for (const QPoint &p : {QPoint(0, 0), QPoint(1, 0), QPoint(0, 1), QPoint(1, 1)}) {
                const QRgb c = twice.pixel(2 * x + p.x(), 2 * y + p.y());
                sum[0] += qRed(c);
                sum[1] += qGreen(c);
                sum[2] += qBlue(c);
                sum[3] += qAlpha(c);
            }
            const QRgb c = once.pixel(x, y);
            // The integer division drops the remainder, so an average of 50.75 counts as 50. This
            // adds less than one level per channel, which the tolerance has to cover.
            difference += qAbs(sum[0] / 4 - qRed(c)) + qAbs(sum[1] / 4 - qGreen(c)) +
                          qAbs(sum[2] / 4 - qBlue(c)) + qAbs(sum[3] / 4 - qAlpha(c));
        }
    }
    // If both images were missing, both sizes would be 0 x 0 and the size check would pass. Then 0
    // / 0 gives NaN, which is not <= the tolerance, so the test still fails.
    const double perChannel = double(difference) / (4.0 * once.width() * once.height());
    QVERIFY2(perChannel <= tolerance, qPrintable(QStringLiteral("%1 per channel").arg(perChannel)));
}

// The same checks run on the bundled copy and on the file in the source tree. PROJECT_SOURCE_DIR
// must be a string literal, since it is joined to the path at compile time.
void tst_resources::icon_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("compiled in") << resourceDir + "default.ico";
    QTest::newRow("source tree") << QStringLiteral(PROJECT_SOURCE_DIR "/resources/default.ico");
}

// Works in three passes: the directory must list the wanted images, each image must be sound both
// by its raw bytes and as Qt decodes it, and each paletted image must look like the 32-bit one of
// its size.
void tst_resources::icon()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray data = file.readAll();

    const QVector<IconEntry> entries = iconDirectory(data);
    QCOMPARE(entries.size(), 17);

    using Image = std::tuple<int, int, int>; // width, height, bits per pixel
    // A multiset leaves the order in the file free but still notices a duplicate or a missing
    // image.
    std::multiset<Image> found;
    for (const IconEntry &e : entries)
        found.insert({e.width, e.height, e.bitCount});
    const std::multiset<Image> wanted{
        {256, 256, 4}, {256, 256, 8}, {256, 256, 32}, {16, 16, 4},  {32, 32, 4},   {48, 48, 4},
        {16, 16, 8},   {32, 32, 8},   {48, 48, 8},    {16, 16, 32}, {24, 24, 32},  {32, 32, 32},
        {48, 48, 32},  {64, 64, 32},  {72, 72, 32},   {96, 96, 32}, {128, 128, 32}};
    QVERIFY(found == wanted);

    QBuffer buffer;
    buffer.setData(data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, "ico");
    QCOMPARE(reader.imageCount(), entries.size());

    QVector<QImage> images;
    for (int i = 0; i < entries.size(); ++i) {
        const IconEntry &e = entries[i];
        const QString what = QStringLiteral("image %1 (%2x%3, %4 bpp)")
                                 .arg(i)
                                 .arg(e.width)
                                 .arg(e.height)
                                 .arg(e.bitCount);
        QVERIFY2(e.planes == 1, qPrintable(what));
        QVERIFY2(e.colourCount == (e.bitCount == 4 ? 16 : 0),
                 qPrintable(what + ": colour count field"));
        const QString problem = payloadProblem(data, e);
        QVERIFY2(problem.isEmpty(), qPrintable(what + ": " + problem));

        // Relies on the reader numbering the images as the directory does; the size check below
        // would show most mix-ups.
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
        QVERIFY2(!image.isNull(), qPrintable(what + ": " + reader.errorString()));
        QCOMPARE(image.size(), QSize(e.width, e.height));
        // The shield is square at the top and pointed at the bottom: a mask
        // that is inverted or stored top-down shows here.
        const auto alphaAt = [&](double fx, double fy) {
            // Takes fractions of the size, which must stay below 1. In a 16 x 16 image the last
            // probe, (0.2, 0.88), reads pixel (3, 14).
            return qAlpha(image.pixel(int(fx * e.width), int(fy * e.height)));
        };
        QVERIFY2(alphaAt(0.0, 0.0) == 0, qPrintable(what + ": corner not transparent"));
        QVERIFY2(alphaAt(0.5, 0.5) == 255, qPrintable(what + ": centre not opaque"));
        // The two outer probes allow some play, since a 32-bit image may have soft edges there,
        // while a 1-bit mask gives only 0 or 255.
        QVERIFY2(alphaAt(0.2, 0.2) >= 200, qPrintable(what + ": upper shield not opaque"));
        QVERIFY2(alphaAt(0.2, 0.88) <= 50, qPrintable(what + ": lower corner not transparent"));
        // Kept in directory order, so an index into entries is also valid for images in the loop
        // below.
        images.append(image);
    }

    // Each paletted image shows the same emblem as the true-colour one of its
    // size; flipped rows or a swapped palette would not.
    for (int i = 0; i < entries.size(); ++i) {
        // The nine 32-bit images serve as references; the eight paletted ones are compared with
        // them.
        if (entries[i].bitCount == 32)
            continue;
        const auto truth = std::find_if(entries.cbegin(), entries.cend(), [&](const IconEntry &e) {
            return e.bitCount == 32 && e.width == entries[i].width && e.height == entries[i].height;
        });
        // The iterator is used as an index below, so a missing reference has to stop the test
        // here.
        QVERIFY(truth != entries.cend());
        const QImage &paletted = images[i];
        const QImage &reference = images[int(truth - entries.cbegin())];
        qint64 difference = 0;
        qint64 compared = 0;
        for (int y = 0; y < paletted.height(); ++y) {
            for (int x = 0; x < paletted.width(); ++x) {
                const QRgb a = paletted.pixel(x, y);
                const QRgb b = reference.pixel(x, y);
                // Only pixels opaque in both images count. Soft edges have no match in a 1-bit
                // mask, and the colour of a transparent pixel means nothing.
                if (qAlpha(a) < 255 || qAlpha(b) < 255)
                    continue;
                difference += qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) +
                              qAbs(qBlue(a) - qBlue(b));
                compared += 3;
            }
        }
        // Prevents a division by zero and also catches two images that share no opaque pixel.
        QVERIFY(compared > 0);
        // An average of up to 20 levels leaves room for the loss of colours in a small palette.
        // The division is in whole numbers, so 20.9 still passes.
        QVERIFY2(difference / compared <= 20,
                 qPrintable(QStringLiteral("image %1 differs from image %2 by %3 per channel")
                                .arg(i)
                                .arg(truth - entries.cbegin())
                                .arg(difference / compared)));
    }
}

// The sizes are those of the widgets in the form: 941 x 508 for the window, 125 x 35 for the
// buttons and 17 x 17 for the corner labels.
void tst_resources::pngImages_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("opaque");
    const QSize button(125, 35);
    const QSize label(17, 17);
    QTest::newRow("background") << "bkng.png" << QSize(941, 508) << true;
    QTest::newRow("start disabled") << "btn_start_1_ds.png" << button << false;
    QTest::newRow("start enabled") << "btn_start_1_up.png" << button << false;
    QTest::newRow("start hover") << "btn_start_1_on.png" << button << false;
    QTest::newRow("retry") << "btn_retry_up.png" << button << false;
    QTest::newRow("retry hover") << "btn_retry_on.png" << button << false;
    QTest::newRow("focus mark") << "focus_mark.png" << button << false;
    QTest::newRow("config") << "config_button.png" << button << false;
    QTest::newRow("config hover") << "config_button_on.png" << button << false;
    QTest::newRow("minimise") << "minimize_button.png" << label << false;
    QTest::newRow("minimise hover") << "minimize_button_on.png" << label << false;
    QTest::newRow("close") << "close_button.png" << label << false;
    QTest::newRow("close hover") << "close_button_on.png" << label << false;
    // Every twin at twice the size of its image.
    for (const QString &name : skinImages) {
        // The twin's expected size is taken from the small image, whose own size is fixed by the
        // rows above.
        const QImage once(resourceDir + name);
        QTest::addRow("%s", qPrintable(twinOf(name)))
            << twinOf(name) << once.size() * 2 << (name == QLatin1String("bkng.png"));
    }
}

void tst_resources::pngImages()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, opaque);

    QImageReader reader(resourceDir + name);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    // A border image is stretched to its widget; any other size blurs it.
    QCOMPARE(image.size(), size);
    // Only the background and its twin are marked opaque, and for them every pixel is checked.
    if (opaque) {
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < argb.height(); ++y)
            for (int x = 0; x < argb.width(); ++x)
                QVERIFY2(qAlpha(argb.pixel(x, y)) == 255,
                         qPrintable(QStringLiteral("(%1, %2)").arg(x).arg(y)));
    }
}

void tst_resources::hoverVariantsAreBrighter_data()
{
    QTest::addColumn<QString>("dimmer");
    QTest::addColumn<QString>("brighter");
    // The enabled start picture appears in two rows, once as the brighter and once as the dimmer
    // one. Together they order disabled, enabled and hover, with a step between each.
    const struct
    {
        const char *tag;
        QString dimmer;
        QString brighter;
    } pairs[] = {
        {"start: disabled, enabled", "btn_start_1_ds.png", "btn_start_1_up.png"},
        {"start: enabled, hover", "btn_start_1_up.png", "btn_start_1_on.png"},
        {"retry: normal, hover", "btn_retry_up.png", "btn_retry_on.png"},
        {"config: normal, hover", "config_button.png", "config_button_on.png"},
        {"minimise: normal, hover", "minimize_button.png", "minimize_button_on.png"},
        {"close: normal, hover", "close_button.png", "close_button_on.png"},
    };
    for (const auto &pair : pairs) {
        QTest::newRow(pair.tag) << pair.dimmer << pair.brighter;
        QTest::addRow("%s, 2x", pair.tag) << twinOf(pair.dimmer) << twinOf(pair.brighter);
    }
}

void tst_resources::hoverVariantsAreBrighter()
{
    QFETCH(QString, dimmer);
    QFETCH(QString, brighter);
    // Weighs each pixel by its alpha, so the transparent surroundings don't pull the mean down: an
    // opaque pixel of 200 beside a fully transparent one gives 200, not 100. The result is -1 if
    // the image is missing or has no visible pixel.
    const auto meanLuminance = [](const QString &name) {
        const QImage image = QImage(resourceDir + name).convertToFormat(QImage::Format_ARGB32);
        qint64 sum = 0;
        qint64 weight = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                sum += qint64(luminance(c)) * qAlpha(c);
                weight += qAlpha(c);
            }
        }
        return weight ? double(sum) / weight : -1.0;
    };
    const double dim = meanLuminance(dimmer);
    const double bright = meanLuminance(brighter);
    QVERIFY2(dim >= 0 && bright >= 0, "image missing or fully transparent");
    // A visible step, not a copy of the same picture.
    QVERIFY2(bright >= dim + 8, qPrintable(QStringLiteral("%1 vs %2").arg(dim).arg(bright)));
}

void tst_resources::backgroundTracks_data()
{
    QTest::addColumn<QRect>("bar");
    QTest::addColumn<int>("scale");
    // The progress bars' geometry in the window.
    addScaledRows("file bar", QRect(316, 451, 274, 2));
    addScaledRows("total bar", QRect(316, 475, 274, 2));
}

// Checks every column of the bar, so a gap or a shift of one pixel in the painted groove is found.
// Differences are absolute: the groove may be darker or lighter than its surroundings.
void tst_resources::backgroundTracks()
{
    QFETCH(QRect, bar);
    QFETCH(int, scale);
    const QImage bg = background(scale);
    QVERIFY(!bg.isNull());
    // From here on the coordinates are image pixels. At 2x the file bar covers rows 902 to 905,
    // and the rows compared with it are 901 and 906.
    bar = scaled(bar, scale);
    // This colour gives a luminance of 78, so the 40 levels asked for below leave the groove at 38
    // or less, or at 118 or more.
    const int fill = luminance(qRgb(0x7E, 0x3F, 0x19));
    for (int x = bar.left(); x <= bar.right(); ++x) {
        const QString at = QStringLiteral("column %1").arg(x);
        const int above = luminance(bg.pixel(x, bar.top() - 1));
        const int below = luminance(bg.pixel(x, bar.bottom() + 1));
        for (int y = bar.top(); y <= bar.bottom(); ++y) {
            const int track = luminance(bg.pixel(x, y));
            // The groove stands out from both lips...
            QVERIFY2(qAbs(track - above) >= 15 && qAbs(track - below) >= 15, qPrintable(at));
            // ...and the bar's fill stands out from the groove.
            QVERIFY2(qAbs(track - fill) >= 40, qPrintable(at));
        }
    }
    // The groove ends where the bar ends.
    const int leftEnd = luminance(bg.pixel(bar.left(), bar.top()));
    const int rightEnd = luminance(bg.pixel(bar.right(), bar.top()));
    // Compares the first pixel outside each end with the last one inside, for the bars at 1x
    // columns 315 and 590. A groove longer than its bar would show no step.
    QVERIFY(qAbs(luminance(bg.pixel(bar.left() - 1, bar.top())) - leftEnd) >= 15);
    QVERIFY(qAbs(luminance(bg.pixel(bar.right() + 1, bar.top())) - rightEnd) >= 15);
}

void tst_resources::backgroundPercentageFrames_data()
{
    QTest::addColumn<QRect>("label");
    QTest::addColumn<int>("scale");
    addScaledRows("file percentage", QRect(611, 446, 26, 9));
    addScaledRows("total percentage", QRect(611, 471, 26, 9));
}

void tst_resources::backgroundPercentageFrames()
{
    QFETCH(QRect, label);
    QFETCH(int, scale);
    const QImage bg = background(scale);
    QVERIFY(!bg.isNull());
    label = scaled(label, scale);
    qint64 sum = 0;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x)
            sum += luminance(bg.pixel(x, y));
    // The frame is measured against the mean of the whole label area, so single grainy pixels
    // inside have little effect.
    const int inside = int(sum / (label.width() * label.height()));

    // A frame runs all around the label, one pixel outside it.
    const QRect ring = label.adjusted(-1, -1, 1, 1);
    // The ring lies one image pixel outside the label at both scales, so at 2x the frame must
    // touch the doubled rectangle directly.
    QVector<QPoint> border;
    // These two rows include the corners, and the columns below leave them out, so each point is
    // listed once: 2 * 28 + 2 * 9 = 74 for a label of 26 x 9.
    for (int x = ring.left(); x <= ring.right(); ++x)
        border << QPoint(x, ring.top()) << QPoint(x, ring.bottom());
    for (int y = ring.top() + 1; y < ring.bottom(); ++y)
        border << QPoint(ring.left(), y) << QPoint(ring.right(), y);
    for (const QPoint &p : border) {
        QVERIFY2(qAbs(luminance(bg.pixel(p)) - inside) >= 15,
                 qPrintable(QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y())));
    }
}

void tst_resources::backgroundTextAreasStayDark_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<int>("scale");
    // White 8-point text is drawn here.
    addScaledRows("file name", QRect(316, 438, 180, 12));
    addScaledRows("rate", QRect(529, 440, 60, 9));
    addScaledRows("file percentage", QRect(611, 446, 26, 9));
    addScaledRows("total percentage", QRect(611, 471, 26, 9));
}

void tst_resources::backgroundTextAreasStayDark()
{
    QFETCH(QRect, area);
    QFETCH(int, scale);
    const QImage bg = background(scale);
    QVERIFY(!bg.isNull());
    area = scaled(area, scale);
    // Start at the opposite ends of the range, so the first pixel sets both.
    int darkest = 255;
    int brightest = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const int l = luminance(bg.pixel(x, y));
            darkest = std::min(darkest, l);
            brightest = std::max(brightest, l);
        }
    }
    // The upper limit keeps the contrast with white text at 255.
    QVERIFY2(brightest <= 60, qPrintable(QStringLiteral("brightest %1").arg(brightest)));
    // The spread is limited separately, because a dark area can still be too uneven for small
    // text: values from 20 to 55 pass the first check but fail here with 35.
    QVERIFY2(brightest - darkest <= 30,
             qPrintable(QStringLiteral("range %1..%2").arg(darkest).arg(brightest)));
}

// Images are read as QImage only, which needs no platform plugin.
PATCHER_TEST_CLASS(tst_resources)
#include "tst_resources.moc"
