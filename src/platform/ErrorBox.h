#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

// The one place where errors raised by handlers are shown: a modal error box titled with the
// program's name, opened from the event loop. While a box is open, further errors are not
// shown, so a repeating fault cannot stack boxes without end.
class ErrorReporter : public QObject
{
    Q_OBJECT

public:
    static ErrorReporter &Instance();

    void SetParentWindow(QWidget *window) { m_parent = window; }
    void Report(const QString &message);
    bool BoxOpen() const { return m_box != nullptr || m_showQueued; }

    // The text as the box shows it: a full stop is added when the last character sorts
    // after ".".
    static QString BoxText(const QString &message);

private:
    void showQueued();

    QPointer<QWidget> m_parent;
    QPointer<QMessageBox> m_box;
    QString m_message;
    bool m_showQueued = false;
};

// Runs an event handler; an error it raises ends it and goes to the reporter. Every handler
// is bound through this, so no exception reaches Qt. False when the handler raised.
bool RunHandler(const std::function<void()> &handler) noexcept;
