#pragma once

#include <QDialog>

class QPushButton;

// Base of the wizard window: a fixed-size dialog frame whose definition (.ui) marks the default
// button (QPushButton "default") and the cancel button (dynamic property "cancelButton"), and whose
// fonts are given by character height in pixels (dynamic property "fontHeight").
class TForm : public QDialog
{
    Q_OBJECT
public:
    explicit TForm(QWidget *parent = nullptr);

    QPushButton *cancelButton() const { return m_cancelButton; }

    // Esc activates the cancel button when it is visible and enabled, nothing else.
    void reject() override;

protected:
    // Called by the derived window right after setupUi().
    void applyDefinition();

    void closeEvent(QCloseEvent *event) override;
    // On another screen, "System" may be drawn by another face (see drawingFamily).
    void showEvent(QShowEvent *event) override;
    // When the control that has the focus is hidden or disabled, the window keeps the focus itself
    // instead of passing it on: Enter then reaches the default button, never the one that follows.
    bool focusNextPrevChild(bool next) override;

private:
    void applyFaces();

    QPushButton *m_cancelButton = nullptr;
    bool m_watchingScreen = false;
};
