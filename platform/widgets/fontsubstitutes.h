#pragma once

#include <QString>

// Makes the families the window definition names resolve to scalable faces of their metrics.
void installFontSubstitutes();

// The family that draws `family` of the window definition on a screen of that device pixel ratio: on
// Windows a scalable face takes the place of the raster "System" where the screen is scaled or the
// PC has no "System"; elsewhere the family itself.
QString drawingFamily(const QString &family, qreal devicePixelRatio);
