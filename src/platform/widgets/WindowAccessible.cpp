// SPDX-License-Identifier: MIT
#include "platform/widgets/WindowAccessible.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace thsensor {

namespace {

QAccessibleInterface *windowInterface(const QString &className, QObject *object)
{
    // Asked once for each class from the object's own up: answer for the plain widget only, so
    // dialogs, menus and the like keep the interface of their own class.
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget || className != QLatin1String("QWidget") || !widget->isWindow()
        || (widget->windowType() != Qt::Window && widget->windowType() != Qt::Widget))
        return nullptr;
    // A plain widget's interface names a window by its title, as it does for dialogs.
    return new QAccessibleWidget(widget, QAccessible::Window);
}

} // namespace

void installWindowAccessibility()
{
    static const bool installed = (QAccessible::installFactory(windowInterface), true);
    Q_UNUSED(installed);
}

} // namespace thsensor
