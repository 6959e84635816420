#include "tests/guisupport/wizardfixture.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QTest>

// The faces that draw the families the window definition asks for: metric twins where the system
// lacks a family (Linux; Qt's offscreen platform on Windows), a scalable face in place of Windows'
// raster "System", also where a "System" is there (the Windows tests' font folder has Wine's). No
// face is a raster one, so every text scales with the screen.
class TestFonts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void controlsDrawnWithScalableFaces_data();
    void controlsDrawnWithScalableFaces();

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

    QTest::newRow("edit in System") << u"FirmwareFile"_qs << u"DejaVu Sans"_qs;
    QTest::newRow("label in System") << u"Label5"_qs << u"DejaVu Sans"_qs;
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
    QVERIFY(QFontDatabase::isSmoothlyScalable(drawn.family(), drawn.styleName()));
}

QTEST_MAIN(TestFonts)
#include "tst_fonts.moc"
