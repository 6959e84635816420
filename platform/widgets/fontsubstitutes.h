#pragma once

// Makes the families the window definition names resolve on systems that lack them.
void installFontSubstitutes();
