/*
 * Gives two label classes a button interface through a factory that Qt asks whenever it needs an
 * accessible interface. The factory picks by class name, and a press requested through the
 * interface is turned into the label's own signal, so whatever is connected to that signal runs.
 */
#include "app/titlebarlabelaccessible.h"

#include "app/label_exit.h"
#include "app/label_minimize.h"

namespace {

QAccessibleInterface *titleBarLabelFactory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    // Null tells Qt that this factory does not serve the object, which leaves other widgets to
    // their usual interface.
    if (className != QLatin1String("label_exit") && className != QLatin1String("label_minimize"))
        return nullptr;
    return new TitleBarLabelAccessible(static_cast<QWidget *>(object));
}

} // namespace

TitleBarLabelAccessible::TitleBarLabelAccessible(QWidget *label)
    : QAccessibleWidget(label, QAccessible::Button)
{}

void TitleBarLabelAccessible::install()
{
    static const bool installed = [] {
        QAccessible::installFactory(titleBarLabelFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

QStringList TitleBarLabelAccessible::actionNames() const
{
    return {pressAction()};
}

void TitleBarLabelAccessible::doAction(const QString &actionName)
{
    if (actionName != pressAction())
        return;
    if (auto *exit = qobject_cast<label_exit *>(widget()))
        emit exit->Mouse_Pressed_Exit();
    else if (auto *minimize = qobject_cast<label_minimize *>(widget()))
        emit minimize->Mouse_Pressed_Minimize();
}
