#include "platform/widgets/fontsubstitutes.h"
#include "tests/guisupport/wizardfixture.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QTest>

// The faces that draw the families the window definition asks for: metric twins where the system
// lacks a family (Linux; Qt's offscreen platform on Windows). Windows' raster "System" draws at
// 96 dpi, as the form was designed (the Windows tests' font folder has Wine's); a scalable face takes
// its place on a scaled screen. Every other face is scalable, and every family falls back to a
// sans-serif face.
class TestFonts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void controlsDrawnWithScalableFaces_data();
    void controlsDrawnWithScalableFaces();
    void systemFaceByRatio_data();
    void systemFaceByRatio();

private:
    std::unique_ptr<TSDIAppForm> m_form;
};

void TestFonts::initTestCase()
{
    m_form = openLocalWizard();
    QVERIFY(m_form);
}

void TestFonts::controlsDrawnWithScalableFaces_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("face");

#ifdef Q_OS_WIN
    const QString system = u"System"_qs;
#else
    const QString system = u"DejaVu Sans"_qs;
#endif
    QTest::newRow("edit in System") << u"FirmwareFile"_qs << system;
    QTest::newRow("label in System") << u"Label5"_qs << system;
    QTest::newRow("heading in Arial bold") << u"Label1"_qs << u"Liberation Sans"_qs;
    QTest::newRow("text in Arial") << u"Memo1"_qs << u"Liberation Sans"_qs;
    QTest::newRow("button in Tahoma") << u"OKBtn"_qs << u"Tahoma"_qs;
}

void TestFonts::controlsDrawnWithScalableFaces()
{
    QFETCH(QString, control);
    QFETCH(QString, face);

    auto *widget = m_form->findChild<QWidget *>(control);
    QVERIFY(widget);
    const QFontInfo drawn(widget->font());
    QCOMPARE(drawn.family(), face);
    QCOMPARE(drawn.bold(), widget->font().bold());
    QCOMPARE(drawn.pixelSize(), widget->font().pixelSize());
    QCOMPARE(widget->font().styleHint(), QFont::SansSerif);
    if (drawn.family() != u"System")
        QVERIFY(QFontDatabase::isSmoothlyScalable(drawn.family(), drawn.styleName()));
}

void TestFonts::systemFaceByRatio_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QString>("drawing");

    // Elsewhere the family stays as it is: fontconfig gives it its face by name (packaging/fontconfig).
    const auto row = [](const char *tag, const QString &family, qreal ratio,
                        const QString &onWindows) {
#ifdef Q_OS_WIN
        QTest::newRow(tag) << family << ratio << onWindows;
#else
        Q_UNUSED(onWindows);
        QTest::newRow(tag) << family << ratio << family;
#endif
    };
    row("System at 96 dpi", u"System"_qs, 1.0, u"System"_qs);
    row("System at 150 %", u"System"_qs, 1.5, u"DejaVu Sans"_qs);
    row("system at 200 %", u"system"_qs, 2.0, u"DejaVu Sans"_qs);
    row("System at 125 %", u"System"_qs, 1.25, u"DejaVu Sans"_qs);
    row("Tahoma at 150 %", u"Tahoma"_qs, 1.5, u"Tahoma"_qs);
}

// The fixture's font folder (Windows) has a "System", as every PC has.
void TestFonts::systemFaceByRatio()
{
    QFETCH(QString, family);
    QFETCH(qreal, ratio);
    QFETCH(QString, drawing);

    QCOMPARE(drawingFamily(family, ratio), drawing);
}

QTEST_MAIN(TestFonts)
#include "tst_fonts.moc"
