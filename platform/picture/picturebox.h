#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// Shows a JPEG resource at its natural size from the top-left corner, clipped to the widget. It has
// no background of its own, so the parent shows wherever the picture does not reach. On a screen
// scaled beyond 100 % it draws the resource's twice-as-large twin ("banner@2x.jpg" beside
// "banner.jpg") at the same place and size, where there is one.
class PictureBox : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString pictureResource READ pictureResource WRITE setPictureResource)

public:
    explicit PictureBox(QWidget *parent = nullptr);

    QString pictureResource() const { return m_pictureResource; }
    // The file is read and decoded when the picture is first needed (drawn or asked for), not
    // while the window is built; a missing or damaged file leaves the box empty.
    void setPictureResource(const QString &path);

    // The picture for a device pixel ratio: the twin (its ratio 2) above 1, where it decodes.
    QImage picture(qreal devicePixelRatio = 1) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_pictureResource;
    mutable QImage m_picture;
    mutable QImage m_picture2x;
    mutable bool m_decoded = true;
    mutable bool m_decoded2x = true;
};
