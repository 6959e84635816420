/*
 * Turns the dynamic properties of a .ui definition into fonts, sizes and a cancel button, and
 * narrows how the dialog closes and hands on its focus. applyDefinition() runs once the widgets
 * exist and stores the font family of each widget that has a font height; applyFaces() picks the
 * face to draw from that stored family, and does so again at the first show and at each change of
 * screen.
 */
#include "tform.h"
#include "fontsubstitutes.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QWindow>

TForm::TForm(QWidget *parent)
    : QDialog(parent,
              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
                      | Qt::WindowTitleHint)
{
    installFontSubstitutes();
}

void TForm::applyDefinition()
{
    setFixedSize(size());

    const auto applyFontHeight = [](QWidget *widget) {
        const QVariant height = widget->property("fontHeight");
        if (!height.isValid())
            return;
        QFont font = widget->font();
        font.setPixelSize(height.toInt());
        // Where a family is missing, its stand-in is sans-serif, as every family of the form is.
        font.setStyleHint(QFont::SansSerif);
        // The family is saved before applyFaces() replaces it, so a later screen change starts
        // from the definition's name and not from the face chosen last.
        widget->setProperty("definitionFamily", font.family());
        widget->setFont(font);
    };
    applyFontHeight(this);
    const auto children = findChildren<QWidget *>();
    for (QWidget *child : children)
        applyFontHeight(child);
    applyFaces();

    // Labels size themselves to their text, as the definition's widths assume.
    for (QLabel *label : findChildren<QLabel *>())
        label->adjustSize();

    for (QPushButton *button : findChildren<QPushButton *>()) {
        if (button->property("cancelButton").toBool())
            m_cancelButton = button;
    }
}

void TForm::applyFaces()
{
    const qreal ratio = devicePixelRatioF();
    QList<QWidget *> widgets = findChildren<QWidget *>();
    widgets.prepend(this);
    for (QWidget *widget : std::as_const(widgets)) {
        const QVariant family = widget->property("definitionFamily");
        if (!family.isValid())
            continue;
        QFont font = widget->font();
        const QString drawing = drawingFamily(family.toString(), ratio);
        if (font.family() == drawing)
            continue;
        font.setFamily(drawing);
        widget->setFont(font);
    }
}

void TForm::showEvent(QShowEvent *event)
{
    // The native window that reports screen changes may not exist before the first show. The flag
    // keeps later shows from connecting the signal again.
    if (!m_watchingScreen && windowHandle()) {
        m_watchingScreen = true;
        connect(windowHandle(), &QWindow::screenChanged, this, &TForm::applyFaces);
        applyFaces();
    }
    QDialog::showEvent(event);
}

void TForm::reject()
{
    if (m_cancelButton && m_cancelButton->isVisible() && m_cancelButton->isEnabled())
        m_cancelButton->click();
}

void TForm::closeEvent(QCloseEvent *event)
{
    // A dialog would route the close through reject(); this window simply closes.
    event->accept();
}

bool TForm::focusNextPrevChild(bool next)
{
    QWidget *current = focusWidget();
    // With Tab the current control is normally still visible and enabled, so the usual order
    // applies. Returning true tells Qt that the focus has found its place.
    if (current && current != this && (!current->isVisible() || !current->isEnabled())) {
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    return QDialog::focusNextPrevChild(next);
}
