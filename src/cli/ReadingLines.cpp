// SPDX-License-Identifier: MIT
#include "cli/ReadingLines.h"

#include "protocol/Reply.h"
#include "protocol/Sensor.h"
#include "protocol/Words.h"

#include <QLocale>
#include <QStringList>

namespace thsensor {

namespace {

// A field that holds a separator, a quote or a line break goes in quotes, its quotes doubled.
QString csvField(const QString &text)
{
    // Most texts leave here unquoted; quotes are added for the characters that would otherwise
    // split a field or a row.
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n')
        && !text.contains(u'\r'))
        return text;
    QString doubled = text;
    // The inner quotes are doubled before the outer ones go on, or the outer pair would be doubled
    // too: say "no", stop becomes "say ""no"", stop".
    doubled.replace(u'"', QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

QString jsonString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += QLatin1Char('\\') + c;
        else if (c.unicode() < 0x20 || c.unicode() == 0x2028 || c.unicode() == 0x2029)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

// Always one decimal, a full stop before it: "64.0", "-0.1".
QString tenths(std::int32_t value)
{
    // Widened to 64 bits before the sign is turned, as the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    const std::int64_t magnitude = value < 0 ? -std::int64_t(value) : value;
    // The sign is written apart because the division would lose it: -1 gives "-", 0 and 1, so
    // "-0.1", while 640 gives "64.0".
    return QStringLiteral("%1%2.%3")
        .arg(value < 0 ? "-" : "")
        .arg(magnitude / 10)
        .arg(magnitude % 10);
}

QString timeText(const QDateTime &time)
{
    // The text follows the time's own zone, so a time in UTC ends in Z; a local time would carry
    // no such mark.
    return time.toString(Qt::ISODateWithMs);
}

} // namespace

QString endingName(Ending ending)
{
    // No default case, so a compiler can warn when an ending is added without a word here. The
    // words go into the CSV and JSON output as they stand.
    switch (ending) {
    case Ending::Answered: return QStringLiteral("answered");
    case Ending::Rejected: return QStringLiteral("rejected");
    case Ending::NoReply: return QStringLiteral("no-reply");
    case Ending::WentNowhere: return QStringLiteral("went-nowhere");
    case Ending::PortLost: return QStringLiteral("port-lost");
    case Ending::Stopped: return QStringLiteral("stopped");
    }
    return QString();
}

QString readingHeader(OutputFormat format)
{
    if (format != OutputFormat::Csv)
        return QString();
    // These columns must keep the order in which the CSV branch of readingLine() fills its fields.
    QStringList names {QStringLiteral("time"), QStringLiteral("address")};
    // The same table is walked for the values, so header and rows stay equally wide.
    for (const RegisterRow &row : ReadRegisters)
        names << QLatin1String(row.name);
    names << QStringLiteral("outcome") << QStringLiteral("round_trip_ms")
          << QStringLiteral("reason");
    return names.join(u',');
}

QString heardHeader(OutputFormat format)
{
    const QString header = readingHeader(format);
    // Without the test, text and JSON output would begin with a lone ",registers".
    return header.isEmpty() ? header : header + QStringLiteral(",registers");
}

namespace {

// "16-17", "16" for one.
QString registersText(const HeardRegisters &registers)
{
    // A count of 0 is written like 1, as the first register alone; without this it would give a
    // range running backwards.
    if (registers.count <= 1)
        return QString::number(registers.first);
    return QStringLiteral("%1-%2").arg(registers.first).arg(registers.first + registers.count - 1);
}

} // namespace

QString readingLine(OutputFormat format, const ReadingLine &line, const HeardRegisters *heard)
{
    // Null both when nothing was heard from another master and when the sensor's own registers
    // were read, so one test serves below.
    const HeardRegisters *others = heard && heard->others ? heard : nullptr;
    // A read of other registers brings its reading with it, or none if the sensor's were not among
    // them; the outcome's own is not used then.
    const std::optional<Reading> reading = others ? others->reading : line.outcome.reading();
    const QString reason = describeEnding(line.outcome);
    switch (format) {
    case OutputFormat::Text: {
        QString text = QStringLiteral("%1 address %2").arg(timeText(line.sentAt)).arg(line.address);
        if (others)
            text += QStringLiteral(", registers ") + registersText(*others);
        text += QStringLiteral(": ");
        if (reading)
            text += describeReading(*reading, tenths) + QStringLiteral(", ");
        else if (line.outcome.failedNow())
            text += QStringLiteral("failed, ");
        return text + reason;
    }
    case OutputFormat::Csv: {
        QStringList fields {timeText(line.sentAt), QString::number(line.address)};
        // Without a reading the columns stay, left empty, so that the fields after them keep their
        // places.
        for (std::size_t i = 0; i < ReadRegisters.size(); ++i)
            fields << (reading ? tenths(reading->tenths[i]) : QString());
        // A round trip is given only when received bytes ended the request. Only the reason is
        // free text that may hold a comma, so it alone is quoted.
        fields << endingName(line.outcome.ending)
               << (line.outcome.endedByBurst() ? QString::number(line.outcome.roundTrip.count())
                                               : QString())
               << csvField(reason);
        // Tests `heard`, not `others`: a row under heardHeader() needs the last field even when it
        // is empty.
        if (heard)
            fields << (others ? registersText(*others) : QString());
        return fields.join(u',');
    }
    case OutputFormat::Json: {
        QStringList members {QStringLiteral("\"time\":") + jsonString(timeText(line.sentAt)),
                             QStringLiteral("\"address\":%1").arg(line.address)};
        // A value that is missing is written as null, so each object has the same register
        // members.
        for (std::size_t i = 0; i < ReadRegisters.size(); ++i)
            members << jsonString(QLatin1String(ReadRegisters[i].name)) + QLatin1Char(':')
                    + (reading ? tenths(reading->tenths[i]) : QStringLiteral("null"));
        members << QStringLiteral("\"outcome\":") + jsonString(endingName(line.outcome.ending))
                << QStringLiteral("\"round_trip_ms\":")
                + (line.outcome.endedByBurst() ? QString::number(line.outcome.roundTrip.count())
                                               : QStringLiteral("null"))
                << QStringLiteral("\"reason\":") + jsonString(reason);
        // Unlike the CSV column, this member is left out when the line names no other registers.
        if (others)
            members << QStringLiteral("\"registers\":") + jsonString(registersText(*others));
        return QLatin1Char('{') + members.join(u',') + QLatin1Char('}');
    }
    }
    return QString();
}

namespace {

// What kind of answer made a device found.
QString answerName(ReplyCheck check)
{
    switch (check) {
    case ReplyCheck::Valid: return QStringLiteral("reading");
    case ReplyCheck::ExceptionReply: return QStringLiteral("refused");
    case ReplyCheck::BadCrc: return QStringLiteral("bad-crc");
    default: break;
    }
    return QStringLiteral("other");
}

QString seconds(std::chrono::milliseconds ms)
{
    // Cut to tenths, not rounded: 2370 ms gives 23 tenths, "2.3".
    return tenths(std::int32_t(ms.count() / 100));
}

} // namespace

QString searchHeader(OutputFormat format)
{
    if (format != OutputFormat::Csv)
        return QString();
    // The order here must match the CSV branch of searchLine().
    QStringList names {QStringLiteral("address"), QStringLiteral("baud")};
    for (const RegisterRow &row : ReadRegisters)
        names << QLatin1String(row.name);
    names << QStringLiteral("answer") << QStringLiteral("reason") << QStringLiteral("after_ms");
    return names.join(u',');
}

QString searchLine(OutputFormat format, const SearchHit &hit)
{
    // A device counts as found with other answers too; then there are no values to show and the
    // reason stands for them.
    const bool reading = hit.verdict.check == ReplyCheck::Valid;
    const QString reason = describeVerdict(hit.verdict);
    switch (format) {
    case OutputFormat::Text: {
        const QString where = QStringLiteral("address %1 at %2 baud: ");
        QString text = where.arg(hit.address).arg(hit.baudRate);
        if (reading)
            text += describeReading(hit.verdict.reading, tenths);
        else
            text += reason;
        // Text gives seconds with one decimal; CSV and JSON give the same time in whole
        // milliseconds.
        return text + QStringLiteral(", after %1 s").arg(seconds(hit.after));
    }
    case OutputFormat::Csv: {
        QStringList fields {QString::number(hit.address), QString::number(hit.baudRate)};
        // As in readingLine(), empty fields keep the later columns in place when the answer held
        // no reading.
        for (std::size_t i = 0; i < ReadRegisters.size(); ++i)
            fields << (reading ? tenths(hit.verdict.reading.tenths[i]) : QString());
        fields << answerName(hit.verdict.check) << csvField(reason)
               << QString::number(hit.after.count());
        return fields.join(u',');
    }
    case OutputFormat::Json: {
        QStringList members {QStringLiteral("\"address\":%1").arg(hit.address),
                             QStringLiteral("\"baud\":%1").arg(hit.baudRate)};
        for (std::size_t i = 0; i < ReadRegisters.size(); ++i)
            members << jsonString(QLatin1String(ReadRegisters[i].name)) + QLatin1Char(':')
                    + (reading ? tenths(hit.verdict.reading.tenths[i]) : QStringLiteral("null"));
        members << QStringLiteral("\"answer\":") + jsonString(answerName(hit.verdict.check))
                << QStringLiteral("\"reason\":") + jsonString(reason)
                << QStringLiteral("\"after_ms\":%1").arg(hit.after.count());
        return QLatin1Char('{') + members.join(u',') + QLatin1Char('}');
    }
    }
    return QString();
}

QString requestSummary(int requests, int failed)
{
    return QStringLiteral("%1, %2 failed").arg(plural(requests, "request", "requests")).arg(failed);
}

} // namespace thsensor
