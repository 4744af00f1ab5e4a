// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <exception>

namespace thsensor {

// Errors travel as exceptions from where they are found to the one place that shows them.
class Exception : public std::exception
{
public:
    // The detail, when there is one, says why and what to do about it, beside the message.
    explicit Exception(QString message, QString detail = QString())
        : m_message(std::move(message))
        , m_detail(std::move(detail))
        , m_utf8(m_message.toUtf8())
    {
    }

    const QString &Message() const noexcept { return m_message; }
    const QString &Detail() const noexcept { return m_detail; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QString m_detail;
    QByteArray m_utf8;
};

// A typed text as a message quotes it: whole up to MessageQuoteLength characters, else cut
// there with "…", so that a pasted page cannot make a box wider than the screen.
constexpr qsizetype MessageQuoteLength = 60;
inline QString QuotedInMessage(const QString &typed)
{
    if (typed.size() <= MessageQuoteLength)
        return typed;
    qsizetype kept = MessageQuoteLength;
    if (typed.at(kept - 1).isHighSurrogate())
        --kept; // never half a character
    return typed.left(kept) + QChar(0x2026);
}

// A text that should have been a number, an address or a baud rate but is not.
class EConvertError : public Exception
{
public:
    using Exception::Exception;
};

} // namespace thsensor
