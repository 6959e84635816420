#pragma once

#include <QByteArray>
#include <QImage>

// A JPEG picture decoded through Qt's image reader at full size into 24-bit RGB. A file that ends
// before the picture does, or that the decoder refuses, leaves the picture null: a damaged file
// never shows half a picture.
class JpegPicture
{
public:
    // Larger pictures are refused before any pixel memory is allocated.
    static constexpr int MaxSide = 16384;
    static constexpr qint64 MaxPixels = 64LL * 1024 * 1024;

    bool loadFromData(const QByteArray &data);
    QImage image() const { return m_image; }
    bool isNull() const { return m_image.isNull(); }

private:
    QImage m_image;
};
