/*
 * Draws a 265 x 16 progress bar into an image and checks its pixels. Each row of fill_data() gives
 * a style, a value and the expected result; fill() paints the bar with known colours, scans one
 * pixel row for the last filled column and for gaps between blocks, then checks the border.
 */
#include "platform/progress/segmentedprogressbar.h"

#include <QtTest>

class TestProgressBar : public QObject
{
    Q_OBJECT

private slots:
    void fill_data();
    void fill();
};

void TestProgressBar::fill_data()
{
    QTest::addColumn<bool>("smooth");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("filledTo"); // last filled column inside the border, -1 for none
    QTest::addColumn<bool>("gaps");

    // 265 x 16 as in the window: the fill area is 261 x 12 and blocks are 8 wide with 2 between
    QTest::newRow("segmented, 0") << false << 0 << -1 << false;
    QTest::newRow("smooth, 0") << true << 0 << -1 << false;
    // Any started block is drawn whole: the fill area begins at column 2, so the first block
    // covers 2 to 9, and a single block has no gap.
    QTest::newRow("segmented, 1") << false << 1 << 9 << false;
    // 1 % of 261 is 2.61, rounded to 3 columns: 2 to 4.
    QTest::newRow("smooth, 1") << true << 1 << 4 << false;
    // Blocks start every 10 columns. Half of 261 is 130.5, which reaches into the 14th block,
    // columns 132 to 139.
    QTest::newRow("segmented, 50") << false << 50 << 139 << true;
    QTest::newRow("smooth, 50") << true << 50 << 132 << false;
    // The 27th block starts at column 262, the last one inside the border, so only one column of
    // it shows.
    QTest::newRow("segmented, 100") << false << 100 << 262 << true;
    QTest::newRow("smooth, 100") << true << 100 << 262 << false;
}

void TestProgressBar::fill()
{
    QFETCH(bool, smooth);
    QFETCH(int, value);
    QFETCH(int, filledTo);
    QFETCH(bool, gaps);

    SegmentedProgressBar bar;
    QPalette palette = bar.palette();
    // Fixed colours keep the comparison independent of the desktop's own palette.
    palette.setColor(QPalette::Highlight, QColor(0, 0, 128));
    palette.setColor(QPalette::Button, QColor(212, 208, 200));
    bar.setPalette(palette);
    bar.setRange(0, 100);
    bar.resize(265, 16);
    bar.setSmooth(smooth);
    bar.setValue(value);
    const QImage image = bar.grab().toImage();

    const auto filled = [&](int x) { return image.pixelColor(x, 8) == QColor(0, 0, 128); };
    int last = -1;
    bool gapSeen = false;
    for (int x = 0; x < image.width(); ++x) {
        if (filled(x)) {
            // A gap counts only between two filled columns, so the empty rest to the right of the
            // fill is not one.
            gapSeen = gapSeen || (last >= 0 && last < x - 1);
            last = x;
        }
    }
    QCOMPARE(last, filledTo);
    QCOMPARE(gapSeen, gaps);
    if (filledTo >= 0)
        QVERIFY(filled(2));
    for (int y = 2; y < 14 && filledTo >= 0; ++y)
        QVERIFY(filled(4));

    // sunken: shadow at the top and left, light at the bottom and right
    QCOMPARE(image.pixel(0, 8), palette.color(QPalette::Dark).rgb());
    QCOMPARE(image.pixel(130, 0), palette.color(QPalette::Dark).rgb());
    QCOMPARE(image.pixel(264, 8), palette.color(QPalette::Light).rgb());
    QCOMPARE(image.pixel(130, 15), palette.color(QPalette::Light).rgb());
}

QTEST_MAIN(TestProgressBar)
#include "tst_progressbar.moc"
