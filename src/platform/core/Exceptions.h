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

// A text from outside (typed, read from a file or a device) as a message quotes it: control,
// bidirectional-format, zero-width and non-ASCII space characters written visibly ("\0",
// "\u202E"), so that the quote reads as what it holds and cannot turn the message around;
// whole up to `length` characters as shown, else cut there with "…". A message box wraps at
// blanks only, so an unbroken quote widens it: 80 characters keep a by-id device path whole
// and the box on a small screen; a pasted page is cut. Defined with the text conversions.
constexpr qsizetype MessageQuoteLength = 80;
QString quotedInMessage(const QString &outside, qsizetype length = MessageQuoteLength);

// A text that should have been a number, an address or a baud rate but is not.
class EConvertError : public Exception
{
public:
    using Exception::Exception;
};

} // namespace thsensor
