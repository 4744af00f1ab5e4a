#pragma once

#include <QString>

#include <exception>

// Errors travel as exceptions from where they are found to the one place that shows them.
class Exception : public std::exception
{
public:
    explicit Exception(QString message)
        : m_message(std::move(message))
        , m_utf8(m_message.toUtf8())
    {
    }

    const QString &Message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// A text that should have been a number, an address or a baud rate but is not.
class EConvertError : public Exception
{
public:
    using Exception::Exception;
};
