#pragma once

#include <QIcon>

// The window's icon: the images of resources/default.ico. Windows reads them
// from the executable's own icon resource, which Explorer shows too, so the
// exe carries them once; elsewhere they come from the Qt resource bundle.
class ApplicationIcon
{
public:
    static QIcon load();
};
