// SPDX-License-Identifier: MIT
#include "Fixtures.h"

#include "protocol/Frames.h"

#include <QFile>

#include <sys/resource.h>

using namespace thsensor;

QByteArray readRequest(std::uint8_t address)
{
    // The builder writes into this local buffer, so the frame is returned as a byte array rather
    // than as a view that would dangle.
    FrameBuffer buffer {};
    return BuildReadRequest(address, buffer).toByteArray();
}

QByteArray readingReply(std::uint8_t address, const std::array<std::int32_t, RegisterCount> &tenths)
{
    return buildReadingReply(address, tenths);
}

QByteArray configurationRequest(std::uint8_t oldAddress, std::uint8_t newAddress,
                                std::int32_t baudRate)
{
    FrameBuffer buffer {};
    return BuildAddressBaudRequest(QString::number(oldAddress), QString::number(newAddress),
                                   QString::number(baudRate), buffer)
        .toByteArray();
}

QByteArray exceptionReply(std::uint8_t address, std::uint8_t functionCode,
                          std::uint8_t exceptionCode)
{
    return buildExceptionReply(address, functionCode, exceptionCode);
}

QByteArray withBadCrc(QByteArray frame)
{
    // XOR with a non-zero constant changes the byte whatever it was, so the CRC can't match by
    // chance. `frame` must not be empty. It is taken by value, so the caller's copy stays good.
    frame[frame.size() - 1] = char(frame[frame.size() - 1] ^ 0x5A);
    return frame;
}

double processCpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds become milliseconds by 1000 and microseconds by 1/1000: 1 s and 250000 µs make
    // 1250.0.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

qint64 residentKb(qint64 pid)
{
    QFile status(pid == 0 ? QStringLiteral("/proc/self/status")
                          : QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // From "VmRSS:   5120 kB" this takes 5120: the six characters of the label go, then the
        // unit.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    // A process that ended but is not yet reaped still has a status file, though without a VmRSS
    // line, and so lands here.
    return -1;
}

bool hasEnded(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("State:"))
            return line.mid(6).trimmed().startsWith('Z'); // ended, not yet reaped
    }
    // The process can vanish between the open and the read, which leaves no State line; that
    // counts as ended too.
    return true;
}

bool catchesSignal(qint64 pid, int signalNumber)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM, 15, is bit 14, so
        // a mask of 4000 gives true.
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1;
    }
    return false;
}
