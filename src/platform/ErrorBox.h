#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// The one place where errors raised by handlers are shown: a modal error box titled with the
// program's name, opened from the event loop, its text always plain. One box at a time: while
// it is open, a repeat of its text is dropped and a different text waits its turn, once, so a
// repeating fault cannot stack boxes and a rare one is not lost behind it.
class ErrorReporter : public QObject
{
    Q_OBJECT

public:
    static ErrorReporter &Instance();

    void SetParentWindow(QWidget *window) { m_parent = window; }
    void Report(const QString &message);
    bool BoxOpen() const { return m_box != nullptr || m_showQueued; }
    // Texts reported while a box was open, to be shown after it in this order.
    const QStringList &Waiting() const { return m_waiting; }

    // The text as the box shows it: a full stop is added when the last character sorts
    // after ".".
    static QString BoxText(const QString &message);

private:
    void queueShow(const QString &message);
    void showQueued();
    void boxClosed();

    QPointer<QWidget> m_parent;
    QPointer<QMessageBox> m_box;
    QString m_message; // the text of the box that is open or about to open
    QStringList m_waiting;
    bool m_showQueued = false;
};

// Runs an event handler; an error it raises ends it and goes to the reporter. Every handler
// is bound through this, so no exception reaches Qt. False when the handler raised.
bool RunHandler(const std::function<void()> &handler) noexcept;
