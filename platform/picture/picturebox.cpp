#include "picturebox.h"

#include "jpegpicture.h"

#include <QFile>
#include <QPainter>

PictureBox::PictureBox(QWidget *parent) : QWidget(parent) { }

void PictureBox::setPictureResource(const QString &path)
{
    m_pictureResource = path;
    m_picture = QImage();
    m_decoded = false;
    update();
}

QImage PictureBox::picture() const
{
    if (!m_decoded) {
        m_decoded = true;
        QFile file(m_pictureResource);
        if (file.open(QIODevice::ReadOnly)) {
            JpegPicture jpeg;
            if (jpeg.loadFromData(file.readAll()))
                m_picture = jpeg.image();
        }
    }
    return m_picture;
}

void PictureBox::paintEvent(QPaintEvent *)
{
    const QImage image = picture();
    if (image.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, image);
}
