#include "picturebox.h"

#include "jpegpicture.h"

#include <QFile>
#include <QPainter>

PictureBox::PictureBox(QWidget *parent) : QWidget(parent) { }

void PictureBox::setPictureResource(const QString &path)
{
    m_pictureResource = path;
    m_picture = QImage();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        JpegPicture jpeg;
        if (jpeg.loadFromData(file.readAll()))
            m_picture = jpeg.image();
    }
    update();
}

void PictureBox::paintEvent(QPaintEvent *)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, m_picture);
}
