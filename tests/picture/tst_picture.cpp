#include "platform/picture/jpegpicture.h"
#include "platform/picture/picturebox.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtMath>
#include <QtTest>

namespace {

QByteArray banner()
{
    QFile file(QStringLiteral(":/banner.jpg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Offset of the first byte after marker 0xFF <marker>, or -1.
qsizetype markerPayload(const QByteArray &jpeg, uchar marker)
{
    const qsizetype at = jpeg.indexOf(QByteArray("\xff") + char(marker));
    return at < 0 ? -1 : at + 2;
}

QByteArray withSize(QByteArray jpeg, int width, int height)
{
    // frame header: length (2), precision (1), height (2), width (2)
    const qsizetype at = markerPayload(jpeg, 0xc2);
    jpeg[at + 3] = char(height >> 8);
    jpeg[at + 4] = char(height);
    jpeg[at + 5] = char(width >> 8);
    jpeg[at + 6] = char(width);
    return jpeg;
}

// A picture box at the top left of a magenta parent a little larger than it, so that whatever the
// box leaves uncovered shows magenta.
struct BoxOnMagenta
{
    const QColor background{ 255, 0, 255 };
    QWidget parent;
    PictureBox box{ &parent };

    BoxOnMagenta()
    {
        parent.resize(160, 310);
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, background);
        parent.setPalette(palette);
        parent.setAutoFillBackground(true);
        box.setGeometry(0, 0, 145, 297);
    }
};

// The mean difference per colour channel of two images over the area.
double meanDifference(const QImage &a, const QImage &b, const QRect &area)
{
    qint64 sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q))
                    + qAbs(qBlue(p) - qBlue(q));
        }
    }
    return double(sum) / (qint64(area.width()) * area.height() * 3);
}

// The banner as Debian's libjpeg decodes it with the library's default settings, made by
// tests/picture/renew-banner-reference; its second line names the banner's SHA-256.
struct Reference
{
    QImage image;
    QByteArray bannerHash;
};

Reference bannerReference()
{
    QFile file(QStringLiteral(":/banner-reference.ppm"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    const QList<QByteArray> lines = data.left(200).split('\n');
    const QByteArray prefix("# assets/banner.jpg SHA-256 ");
    if (lines.size() < 2 || !lines.at(1).startsWith(prefix))
        return {};
    return { QImage::fromData(data, "PPM"), lines.at(1).mid(prefix.size()) };
}

} // namespace

class TestPicture : public QObject
{
    Q_OBJECT

private slots:
    void bannerDecodesLikeAnIndependentDecoder();
    void damagedDataGivesNullPicture_data();
    void damagedDataGivesNullPicture();
    void pictureBoxDrawsAtNaturalSizeClipped_data();
    void pictureBoxDrawsAtNaturalSizeClipped();
    void bannerTwinIsTheSamePicture();
    void pictureBoxDrawsTheTwinOnScaledScreens_data();
    void pictureBoxDrawsTheTwinOnScaledScreens();
    void iconHasItsImages();
};

// The reference is libjpeg's own decoding with its default settings, outside Qt's image plugin (its
// source manager, colour conversion and row handling). libjpeg-turbo's accurate IDCT gives the same
// pixels in every build, with or without SIMD, so the tolerance only has to cover the plugin's
// choice of DCT method.
void TestPicture::bannerDecodesLikeAnIndependentDecoder()
{
    const QByteArray data = banner();
    QVERIFY(!data.isEmpty());
    const Reference reference = bannerReference();
    QVERIFY2(!reference.bannerHash.isEmpty(), "banner-reference.ppm has no banner hash");
    const QByteArray hash = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    if (hash != reference.bannerHash)
        QFAIL("assets/banner.jpg is not the banner that banner-reference.ppm was decoded from: "
              "renew "
              "the reference with tests/picture/renew-banner-reference and commit both");

    JpegPicture picture;
    QVERIFY(picture.loadFromData(data));
    const QImage ours = picture.image();
    QCOMPARE(ours.size(), QSize(143, 298));
    QCOMPARE(ours.format(), QImage::Format_RGB888);

    const QImage expected = reference.image.convertToFormat(QImage::Format_RGB888);
    QVERIFY(!expected.isNull());
    QCOMPARE(expected.size(), ours.size());

    int worst = 0;
    qint64 sum = 0;
    for (int y = 0; y < ours.height(); ++y) {
        const uchar *a = ours.constScanLine(y);
        const uchar *b = expected.constScanLine(y);
        for (int i = 0; i < ours.width() * 3; ++i) {
            const int diff = qAbs(int(a[i]) - int(b[i]));
            worst = qMax(worst, diff);
            sum += diff;
        }
    }
    const double mean = double(sum) / (ours.width() * ours.height() * 3);
    QVERIFY2(worst <= 2, qPrintable(QStringLiteral("largest difference %1").arg(worst)));
    QVERIFY2(mean <= 0.5, qPrintable(QStringLiteral("mean difference %1").arg(mean)));
}

void TestPicture::damagedDataGivesNullPicture_data()
{
    const QByteArray jpeg = banner();
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not a JPEG") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    QTest::newRow("text") << QByteArray("kvr1 this is a firmware file, not a picture\n");
    for (qsizetype cut : { qsizetype(2), qsizetype(21), qsizetype(400), jpeg.size() / 3,
                           jpeg.size() / 2, jpeg.size() - 200, jpeg.size() - 2 })
        QTest::addRow("truncated to %lld bytes", qlonglong(cut)) << jpeg.left(cut);
    QTest::newRow("zero width") << withSize(jpeg, 0, 298);
    QTest::newRow("absurd size") << withSize(jpeg, 16000, 16000);

    QByteArray badTable = jpeg;
    const qsizetype huffman = markerPayload(jpeg, 0xc4);
    badTable.replace(huffman + 3, 16, QByteArray(16, '\xff'));
    QTest::newRow("corrupt Huffman table") << badTable;

    QByteArray badMarker = jpeg;
    badMarker[jpeg.size() / 2] = '\xff';
    badMarker[jpeg.size() / 2 + 1] = '\xd8';
    QTest::newRow("stray marker in the scan data") << badMarker;
}

void TestPicture::damagedDataGivesNullPicture()
{
    QFETCH(QByteArray, data);

    JpegPicture picture;
    QVERIFY(!picture.loadFromData(data));
    QVERIFY(picture.isNull());

    // A failure also drops a picture decoded before.
    QVERIFY(picture.loadFromData(banner()));
    QVERIFY(!picture.loadFromData(data));
    QVERIFY(picture.image().isNull());
}

void TestPicture::pictureBoxDrawsAtNaturalSizeClipped_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("shown");

    const QByteArray jpeg = banner();
    QTest::newRow("banner") << jpeg << true;
    QTest::newRow("truncated banner") << jpeg.left(jpeg.size() / 2) << false;
    QTest::newRow("missing file") << QByteArray() << false;
}

void TestPicture::pictureBoxDrawsAtNaturalSizeClipped()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, shown);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("picture.jpg"));
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    BoxOnMagenta scene;
    const QColor background = scene.background;
    QWidget &parent = scene.parent;
    PictureBox &box = scene.box;
    box.setPictureResource(path);
    QCOMPARE(box.picture().isNull(), !shown);

    QImage target(parent.size(), QImage::Format_RGB32);
    target.fill(Qt::black);
    parent.render(&target);

    JpegPicture expected;
    expected.loadFromData(banner());
    const QImage picture = expected.image();
    for (const QPoint at : { QPoint(0, 0), QPoint(70, 150), QPoint(142, 296) }) {
        const QColor want = shown ? picture.pixelColor(at) : background;
        QCOMPARE(target.pixelColor(at), want);
    }
    // the column right of the picture and the picture's last row, cut off by the box
    for (int y : { 0, 150, 296 })
        QCOMPARE(target.pixelColor(143, y), background);
    QCOMPARE(target.pixelColor(70, 297), background);
}

// The twin for scaled screens is drawn from the same scene: halved, it shows the 1x banner, up to
// the grain each image has of its own.
void TestPicture::bannerTwinIsTheSamePicture()
{
    QFile file(QStringLiteral(":/banner@2x.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    JpegPicture twin;
    QVERIFY(twin.loadFromData(file.readAll()));
    QCOMPARE(twin.image().size(), QSize(286, 596));

    JpegPicture banner1x;
    QVERIFY(banner1x.loadFromData(banner()));
    const QImage halved =
            twin.image().scaled(143, 298, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage original = banner1x.image();
    const double mean = meanDifference(halved, original, original.rect());
    QVERIFY2(mean <= 3, qPrintable(QStringLiteral("mean difference %1").arg(mean)));
}

// On a screen at 150 % or 200 % the box draws the twin, not the 1x picture enlarged, over the same
// area as at 100 %: the same column and row stay uncovered.
void TestPicture::pictureBoxDrawsTheTwinOnScaledScreens_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<double>("tolerance");

    QTest::newRow("200 %") << 2.0 << 0.0; // the twin's own pixels, one for one
    QTest::newRow("150 %") << 1.5 << 1.5; // the twin scaled down smoothly (mean difference)
}

void TestPicture::pictureBoxDrawsTheTwinOnScaledScreens()
{
    QFETCH(qreal, ratio);
    QFETCH(double, tolerance);

    BoxOnMagenta scene;
    const QColor background = scene.background;
    QWidget &parent = scene.parent;
    PictureBox &box = scene.box;
    box.setPictureResource(QStringLiteral(":/banner.jpg"));

    QImage target(QSize(qCeil(160 * ratio), qCeil(310 * ratio)), QImage::Format_RGB32);
    target.setDevicePixelRatio(ratio);
    target.fill(Qt::black);
    parent.render(&target);

    const QImage twin = box.picture(ratio);
    QCOMPARE(twin.size(), QSize(286, 596));
    QCOMPARE(twin.devicePixelRatio(), 2.0);
    const QSize drawn(qRound(143 * ratio), qRound(298 * ratio));
    // inside the picture, away from its edges
    const QRect inner(QPoint(2, 2), QPoint(qFloor(142 * ratio) - 3, qFloor(296 * ratio) - 3));
    const double fromTwin = meanDifference(
            target, twin.scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), inner);
    const double fromEnlarged = meanDifference(
            target, box.picture().scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
            inner);
    QVERIFY2(fromTwin <= tolerance && fromTwin < fromEnlarged,
             qPrintable(QStringLiteral(
                                "mean difference %1 from the twin, %2 from the 1x picture enlarged")
                                .arg(fromTwin)
                                .arg(fromEnlarged)));
    for (int y : { 0, 150, 296 })
        QCOMPARE(target.pixelColor(qCeil(143 * ratio), qFloor(y * ratio)), background);
    QCOMPARE(target.pixelColor(qFloor(70 * ratio), qCeil(297 * ratio)), background);
}

void TestPicture::iconHasItsImages()
{
    QFile file(QStringLiteral(":/kalvora.ico"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QDataStream in(&file);
    in.setByteOrder(QDataStream::LittleEndian);
    quint16 reserved, type, count;
    in >> reserved >> type >> count;
    QCOMPARE(type, quint16(1));
    QList<QPair<int, int>> entries; // size, bits per pixel
    for (int i = 0; i < count; ++i) {
        quint8 width, height, colours, zero;
        quint16 planes, bits;
        quint32 bytes, offset;
        in >> width >> height >> colours >> zero >> planes >> bits >> bytes >> offset;
        QCOMPARE(width, height);
        entries.append({ width == 0 ? 256 : width, bits }); // 0 stands for 256
    }
    std::sort(entries.begin(), entries.end());
    // 8 and 32 bits up to 48 px; 64 px and the PNG image of 256 px with 32 bits only
    const QList<QPair<int, int>> wanted{
        { 16, 8 },  { 16, 32 }, { 24, 8 },  { 24, 32 }, { 32, 8 },
        { 32, 32 }, { 48, 8 },  { 48, 32 }, { 64, 32 }, { 256, 32 }
    };
    QCOMPARE(entries, wanted);

    QImageReader reader(QStringLiteral(":/kalvora.ico"));
    QCOMPARE(reader.imageCount(), int(wanted.size()));
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // every image is transparent in its corners (alpha or AND mask) and opaque in the middle
        QCOMPARE(qAlpha(image.pixel(0, image.height() - 1)), 0);
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() * 3 / 4)), 255);
    }
}

QTEST_MAIN(TestPicture)
#include "tst_picture.moc"
