#pragma once

// Makes the families the window definition names resolve to scalable faces of their metrics.
void installFontSubstitutes();
