#pragma once

#include <QProgressBar>

// A horizontal progress bar drawn like the classic Windows control: a thin sunken border, no text,
// and a highlight-coloured fill that is either a row of blocks with small gaps or, when smooth,
// one continuous bar.
class SegmentedProgressBar : public QProgressBar
{
    Q_OBJECT
    Q_PROPERTY(bool smooth READ smooth WRITE setSmooth)

public:
    explicit SegmentedProgressBar(QWidget *parent = nullptr);

    bool smooth() const { return m_smooth; }
    void setSmooth(bool smooth);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_smooth = false;
};
