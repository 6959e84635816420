#pragma once

// Makes the texts of Qt's own widgets German (file dialog, context menus, standard buttons)
// whatever the system's language, from Qt's German catalogue: first from a "translations" folder
// beside the program (the Windows build ships it there), else from Qt's installed translations.
// Call once, after the application object exists. False when no catalogue was found; the texts then
// stay Qt's.
bool installGermanToolkitTexts();
