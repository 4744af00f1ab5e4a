// SPDX-License-Identifier: MIT
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace thsensor {

// The one place where errors raised by handlers are shown: a modal error box titled with the
// program's name, opened from the event loop, its text always plain. One box at a time: while
// it is open, a repeat of its text is dropped and a different text waits its turn, once, so a
// repeating fault cannot stack boxes and a rare one is not lost behind it.
class ErrorReporter : public QObject
{
    Q_OBJECT

public:
    static ErrorReporter &instance();

    void setParentWindow(QWidget *window) { m_parent = window; }
    // The detail goes under the message, as plain as the message.
    void report(const QString &message, const QString &detail = QString());
    bool boxOpen() const { return m_box != nullptr || m_showQueued; }
    // Texts reported while a box was open, to be shown after it in this order.
    QStringList waiting() const;
    // Errors reported so far this run, shown or not.
    int reportCount() const { return m_reports; }

    // The text as the box shows it: a full stop is added when the last character sorts
    // after ".".
    static QString boxText(const QString &message);

private:
    struct Entry
    {
        QString message;
        QString detail;
        bool operator==(const Entry &other) const
        {
            return message == other.message && detail == other.detail;
        }
    };
    void queueShow(const Entry &report);
    void showQueued();
    void boxClosed();

    QPointer<QWidget> m_parent;
    QPointer<QMessageBox> m_box;
    Entry m_shown; // what the box that is open or about to open says
    QList<Entry> m_waiting;
    bool m_showQueued = false;
    int m_reports = 0;
};

// Runs an event handler; an error it raises ends it and goes to the reporter, so no exception
// reaches Qt. False when the handler raised.
bool runHandler(const std::function<void()> &handler) noexcept;

// Binds a signal to an event handler that runs through runHandler. Every handler is bound
// with one of these two, so each error a handler raises reaches the error box.
template<typename Sender, typename Signal, typename Receiver, typename R, typename... Args>
QMetaObject::Connection connectHandler(Sender *sender, Signal signal, Receiver *receiver,
                                       R (Receiver::*handler)(Args...))
{
    return QObject::connect(sender, signal, receiver, [receiver, handler](Args... args) {
        runHandler([&] { (receiver->*handler)(args...); });
    });
}

template<typename Sender, typename Signal, typename Handler>
QMetaObject::Connection connectHandler(Sender *sender, Signal signal, QObject *context,
                                       Handler handler)
{
    return QObject::connect(sender, signal, context,
                            [handler](auto &&...args) { runHandler([&] { handler(args...); }); });
}

} // namespace thsensor
