/*
 * Checks the conversion of a byte count into a whole percentage. A table fixes exact results for
 * the public function and its integer emulation, random counts compare the emulation with native
 * extended precision, and a sweep over large files checks that the value never falls or passes
 * 100.
 */
#include "transfer/progress.h"

#include <QRandomGenerator>
#include <QTest>

class TestProgress : public QObject
{
    Q_OBJECT

private slots:
    void percent_data();
    void percent();
    void emulationMatchesExtendedPrecision();
    void risesMonotonicallyForLargeFiles_data();
    void risesMonotonicallyForLargeFiles();
};

void TestProgress::percent_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("expected");
    QTest::newRow("nothing sent") << qint64(0) << qint64(1048579) << 0;
    QTest::newRow("999 of 1000") << qint64(999) << qint64(1000) << 99;
    QTest::newRow("2 of 3") << qint64(2) << qint64(3) << 66;
    QTest::newRow("1 of 3") << qint64(1) << qint64(3) << 33;
    QTest::newRow("all sent") << qint64(1048579) << qint64(1048579) << 100;
    // The exact value is 39846000/1048579, about 0.0000019 below 38. Single-precision numbers are
    // about 0.0000038 apart there and 38 is the nearest, so truncation gives 38, not 37.
    QTest::newRow("single precision rounds up to 38") << qint64(398460) << qint64(1048579) << 38;
    QTest::newRow("one byte less stays at 37") << qint64(398459) << qint64(1048579) << 37;
    QTest::newRow("1 of 4 bytes") << qint64(1) << qint64(4) << 25;
    QTest::newRow("half of 2 GiB") << qint64(1) << qint64(2) << 50;
    const qint64 twoGiB = qint64(1) << 31, fourGiB = qint64(1) << 32;
    QTest::newRow("2 GiB file, half sent") << twoGiB / 2 << twoGiB << 50;
    // Only 0.00000005 below 100, far less than the spacing of single-precision numbers there, so
    // it becomes 100 before the last byte is sent. At 200 bytes short the gap is 0.0000093, which
    // survives the rounding and gives 99.
    QTest::newRow("2 GiB file, all but one byte rounds to 100") << twoGiB - 1 << twoGiB << 100;
    QTest::newRow("2 GiB file, 200 bytes short") << twoGiB - 200 << twoGiB << 99;
    QTest::newRow("2 GiB file, all sent") << twoGiB << twoGiB << 100;
    QTest::newRow("4 GiB file, past 2 GiB") << twoGiB + 1 << fourGiB << 50;
    QTest::newRow("4 GiB file, three quarters") << 3 * (fourGiB / 4) << fourGiB << 75;
    QTest::newRow("4 GiB file, all sent") << fourGiB << fourGiB << 100;
    // An empty file counts as complete; there is no quotient to take.
    QTest::newRow("total 0") << qint64(0) << qint64(0) << 100;
    QTest::newRow("more sent than the total") << qint64(11) << qint64(10) << 100;
}

void TestProgress::percent()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, total);
    QFETCH(int, expected);
    QCOMPARE(progressPercent(sent, total), expected);
    // Checked against the same table, so the emulation is covered even where the native comparison
    // is skipped.
    QCOMPARE(progressPercentEmulated(sent, total), expected);
}

// The integer emulation must agree with the x87 extended-precision arithmetic step for step,
// including where the single-precision rounding decides, over counts of every size.
void TestProgress::emulationMatchesExtendedPrecision()
{
    if (!hasNativeExtendedPrecision())
        QSKIP("long double is not the x87 extended format on this compiler");
    // A fixed seed makes a reported mismatch repeatable.
    QRandomGenerator random(20261214);
    for (int i = 0; i < 400000; ++i) {
        const int bits = 1 + int(random.bounded(62));
        // Keeps the top 1 to 62 random bits, so small and huge totals are equally likely; the
        // largest is 2^62, which still fits qint64.
        const qint64 total = 1 + qint64(random.generate64() >> (64 - bits));
        // The upper bound is exclusive; the added 1 lets sent equal total.
        qint64 sent = qint64(random.bounded(quint64(total) + 1));
        if (i % 4 == 0) {
            // Counts right below a whole percent, where the rounding to single precision decides.
            const qint64 percent = 1 + qint64(random.bounded(99));
            // The smallest count that reaches the percentage, rounded up: 38 % of 1048579 gives
            // 398461, and the next line picks 398459 to 398461. The product can exceed 64 bits,
            // hence __int128.
            const qint64 boundary = qint64((__int128(total) * percent + 99) / 100);
            // A total of 1 has boundary 1, and taking 2 off would give -1 without the lower limit.
            sent = qBound<qint64>(0, boundary - qint64(random.bounded(3)), total);
        }
        const int native = progressPercentNative(sent, total);
        const int emulated = progressPercentEmulated(sent, total);
        if (native != emulated)
            QFAIL(qPrintable(
                    u"%1 of %2: extended %3, emulated %4"_qs.arg(sent).arg(total).arg(native).arg(
                            emulated)));
    }
}

void TestProgress::risesMonotonicallyForLargeFiles_data()
{
    QTest::addColumn<qint64>("total");
    QTest::newRow("1 MiB + 3") << qint64(1048579);
    QTest::newRow("2 GiB") << (qint64(1) << 31);
    QTest::newRow("4 GiB + 7") << (qint64(1) << 32) + 7;
    QTest::newRow("1 TiB") << (qint64(1) << 40);
}

void TestProgress::risesMonotonicallyForLargeFiles()
{
    QFETCH(qint64, total);
    int last = 0;
    // Gives roughly 100000 steps at each size, for example 10 bytes for 1 MiB + 3.
    const qint64 step = qMax<qint64>(1, total / 100003);
    for (qint64 sent = 0; sent <= total; sent += step) {
        const int percent = progressPercent(sent, total);
        QVERIFY2(percent >= last && percent <= 100, qPrintable(QString::number(sent)));
        last = percent;
    }
    // The steps may jump over the total itself, so the end is checked separately.
    QCOMPARE(progressPercent(total, total), 100);
}

QTEST_APPLESS_MAIN(TestProgress)
#include "tst_progress.moc"
