#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// Shows a JPEG resource at its natural size from the top-left corner, clipped to the widget. It has
// no background of its own, so the parent shows wherever the picture does not reach.
class PictureBox : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString pictureResource READ pictureResource WRITE setPictureResource)

public:
    explicit PictureBox(QWidget *parent = nullptr);

    QString pictureResource() const { return m_pictureResource; }
    // Reads and decodes the file now; a missing or damaged file leaves the box empty.
    void setPictureResource(const QString &path);

    QImage picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_pictureResource;
    QImage m_picture;
};
