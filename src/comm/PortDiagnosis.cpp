// SPDX-License-Identifier: MIT
#include "comm/PortDiagnosis.h"

#include "platform/core/Exceptions.h"
#include "platform/serial/NetworkLine.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <cerrno>

namespace thsensor {

namespace {

using Why = PortRefusal::Why;

// Turns the reasons a serial device or a network port would not open into sentences that say what
// is wrong and, where something can be done, what to do. Serial refusals go through
// explainOpenFailure(), which hands missing rights to explainNoAccess() and a lock's holder to
// heldBy(); network failures go through explainNetworkFailure(). Each picks its text by a switch,
// and the cases that leave the switch share the sentence after it. Nothing is kept between calls,
// though an absent device has the ports listed afresh.
QString quoted(const QString &text)
{
    return quotedInMessage(text);
}

// Why this user may not open the device `shown`, from its mode bits and the user's groups.
QString explainNoAccess(const QString &shown, const DeviceAccess &access)
{
    const QString owner = quoted(access.owner);
    // The mask drops the file type bits, and three octal digits are kept: 020660 is shown as 0660,
    // and 020060 as 0060.
    const QString mode = QStringLiteral("0%1").arg(access.mode & 0777, 3, 8, QLatin1Char('0'));
    const bool groupMayUse = (access.mode & 0060) == 0060; // the group may read and write
    // Joining a group helps only where there is a group to name, it is not root's, and its mode
    // lets it in. A user already in a group that the mode shuts out is kept for the next answer,
    // as a change of mode would help there.
    if (access.group.isEmpty() || access.group == QLatin1String("root")
        || (!groupMayUse && !access.inSession))
        return QStringLiteral("You may not open %1: only its owner, %2, may.").arg(shown, owner);
    const QString g = quoted(access.group);
    // Only a user in the group gets this far with such a mode, for instance 0640: reading alone is
    // not enough.
    if (!groupMayUse)
        return QStringLiteral("You may not open %1: you are in its group %2, but its mode, %3, "
                              "lets only its owner, %4, read and write it. Ask an administrator "
                              "to let the group %2 read and write it.")
            .arg(shown, g, mode, owner);
    // From here on the mode lets the group in, so membership is what decides. A session that has
    // it was refused by something the mode bits do not show.
    if (access.inSession)
        return QStringLiteral("You may not open %1, though you are in its group %2 and its mode, "
                              "%3, lets the group read and write it: something else refuses you "
                              "(an access list or a security module). Ask an administrator.")
            .arg(shown, g, mode);
    // A process takes its groups from its login, so a later entry in the group file does not reach
    // a session already running.
    if (access.inGroupFile)
        return QStringLiteral("You may not open %1 yet: you are in its group %2, but this "
                              "session began before you joined it. Log out and in again, or "
                              "start the program from a shell after\n"
                              "    newgrp %2")
            .arg(shown, g);
    // The user types this command, so the shell puts the right name in for $USER. In the answer
    // below an administrator types it, whose own $USER would be the wrong one, and the name is
    // written out.
    if (access.canSudo)
        return QStringLiteral("You may not open %1: it belongs to the group %2, and you are "
                              "not in it. Add yourself with\n"
                              "    sudo usermod -aG %2 \"$USER\"\n"
                              "then log out and in again.")
            .arg(shown, g);
    return QStringLiteral("You may not open %1: it belongs to the group %2, and you are not in "
                          "it. Ask an administrator to add you with\n"
                          "    usermod -aG %2 %3\n"
                          "then log out and in again.")
        .arg(shown, g, quoted(access.user));
}

QString notALockFile(const QString &file)
{
    return QStringLiteral("%1 is not a lock file: ask an administrator to remove it.")
        .arg(quoted(file));
}

} // namespace

QList<SerialDevice> serialDevices()
{
    QList<SerialDevice> devices;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        // Only what the port reports is collected, so a missing part leaves no stray separator; a
        // device that reports nothing gets an empty description.
        QStringList said;
        if (!port.description().isEmpty())
            said << port.description();
        if (!port.manufacturer().isEmpty())
            said << port.manufacturer();
        if (!port.serialNumber().isEmpty())
            said << QStringLiteral("serial ") + port.serialNumber();
        devices.append({port.systemLocation(), said.join(QStringLiteral(" · "))});
    }
    // Paths compare character by character, not by number: /dev/ttyUSB10 comes before
    // /dev/ttyUSB2.
    std::sort(devices.begin(), devices.end(),
              [](const SerialDevice &a, const SerialDevice &b) { return a.path < b.path; });
    return devices;
}

QStringList presentSerialDevices()
{
    QStringList paths;
    for (const SerialDevice &device : serialDevices())
        paths << device.path;
    return paths;
}

QString heldBy(const QString &device, const LockHolder &holder)
{
    using State = LockHolder::State;
    const QString shown = quoted(device);
    // Set only by the states of a stale lock, which leave the switch for the sentence they share;
    // the other states return their own.
    QString why;
    switch (holder.state) {
    // The empty string tells explainOpenFailure() that no holder can be named, and it falls back
    // to its general sentence.
    case State::None: return QString();
    case State::NotALockFile: return notALockFile(holder.lockFile);
    case State::ThisProgram:
        return QStringLiteral("%1 is already open in this program.").arg(shown);
    case State::Running:
        // The program's name brings its own space and brackets, so without one the text reads
        // "process 1234." with no gap.
        return QStringLiteral("%1 is in use by process %2%3. Close that program, or choose "
                              "another port.")
            .arg(shown, QString::number(holder.pid), // in one pass: a "%2" in a name stays
                 holder.program.isEmpty() ? QString()
                                          : QStringLiteral(" (%1)").arg(quoted(holder.program)));
    case State::OtherHost:
        return QStringLiteral("%1 is locked by process %2 of another host, %3, by the lock file "
                              "%4: whether that process still runs cannot be told from here. "
                              "Close that program there, or remove the file once it has ended.")
            .arg(shown, QString::number(holder.pid), quoted(holder.host),
                 quoted(holder.lockFile));
    case State::Ended: why = QStringLiteral("its process, %1, has ended").arg(holder.pid); break;
    case State::NoProcess: why = QStringLiteral("it names no process"); break;
    case State::NotWrittenHere:
        why = QStringLiteral("it names this program, which did not write it");
        break;
    }
    // Reached by Ended, NoProcess and NotWrittenHere alone. The four texts go in by one arg()
    // call, so a percent sign in a file or user name is not taken for a place marker.
    return QStringLiteral("%1 is locked by a stale lock file, %2, which the user %3 left: %4. "
                          "An administrator can remove it.")
        .arg(shown, quoted(holder.lockFile), quoted(holder.user), why);
}

QString explainOpenFailure(const PortRefusal &refusal)
{
    const QString shown = quoted(refusal.device);
    // Both templates are filled by a single arg() call with two texts, for the same reason as in
    // heldBy(): a device name may itself hold "%2".
    const QString notASerialDevice = QStringLiteral("%1 is %2, not a serial device.");
    const QString notASerialLine = QStringLiteral("%1 is %2, not a serial line.");
    switch (refusal.why) {
    case Why::None: return QString();
    case Why::ControlCharacter:
        return QStringLiteral("%1 is not a port name: it holds the control character %2.")
            .arg(shown, quoted(refusal.control));
    case Why::LinkLoop:
        return QStringLiteral("%1 is a loop of symbolic links: following them never reaches "
                              "a device.")
            .arg(shown);
    case Why::Folder: return notASerialDevice.arg(shown, QStringLiteral("a folder"));
    case Why::PlainFile: return notASerialDevice.arg(shown, QStringLiteral("a plain file"));
    case Why::NamedPipe: return notASerialDevice.arg(shown, QStringLiteral("a named pipe"));
    case Why::Socket: return notASerialDevice.arg(shown, QStringLiteral("a socket"));
    case Why::BlockDevice:
        return notASerialDevice.arg(shown, QStringLiteral("a disk or other block device"));
    case Why::OtherFile: return notASerialDevice.arg(shown, QStringLiteral("not a plain file"));
    case Why::ControllingTerminal:
        return notASerialLine.arg(shown,
                                  QStringLiteral("the terminal this program was started from"));
    case Why::Console: return notASerialLine.arg(shown, QStringLiteral("the system console"));
    case Why::PseudoTerminalMultiplexer:
        return notASerialLine.arg(shown, QStringLiteral("the pseudo-terminal multiplexer"))
            + QStringLiteral(" Each open of it makes a new pseudo-terminal: type that "
                             "pseudo-terminal's own device (/dev/pts/N) instead.");
    case Why::VirtualConsole:
        return notASerialLine.arg(shown, QStringLiteral("a virtual console"));
    case Why::NotALockFile: return notALockFile(refusal.file);
    case Why::Absent: {
        // The list is taken when the message is made, so it shows what is plugged in now, which
        // may differ from the moment the open failed.
        const QStringList present = presentSerialDevices();
        QString text = QStringLiteral("%1 does not exist.").arg(shown);
        if (present.isEmpty())
            text += QStringLiteral(" No serial device is present: is the adapter plugged in?");
        else
            text += QStringLiteral(" Serial devices present: %1.").arg(present.join(u", "));
        return text;
    }
    case Why::NoLineSettings:
        return QStringLiteral("%1 is not a serial device: it takes no line settings.").arg(shown);
    case Why::NoAccess: return explainNoAccess(shown, refusal.access);
    case Why::NoLockFolder:
        return QStringLiteral("%1 cannot be locked: there is no lock folder you may write to. "
                              "Ask an administrator.")
            .arg(shown);
    case Why::NoPrivateFolder:
        // The place in brackets gets either the system's words for the error or, for ENAMETOOLONG,
        // a reason that explains the advice of a short path.
        return QStringLiteral("%1 could not be opened: the program could make no folder of its "
                              "own in %2 to open it from (%3). Set TMPDIR to a folder you may "
                              "write to, with a short path.")
            .arg(shown, quoted(refusal.file),
                 refusal.systemError == ENAMETOOLONG
                     ? QStringLiteral("its path is too long to name a lock file after")
                     : qt_error_string(refusal.systemError));
    case Why::Held:
        // A holder that heldBy() cannot describe must not give an empty message, so that case goes
        // on to the general sentence.
        if (const QString holder = heldBy(refusal.device, refusal.holder); !holder.isEmpty())
            return holder;
        break;
    case Why::InUse: break;
    case Why::Failed:
        return QStringLiteral("%1 could not be opened: %2.").arg(shown, refusal.reason);
    }
    // For InUse, and for Held when no holder could be named: the device is known to be taken, but
    // not by whom.
    return QStringLiteral("%1 is in use by another program.").arg(shown);
}

} // namespace thsensor

namespace thsensor {

QString networkPlace(const QString &name)
{
    // The name is parsed again here, so callers pass the port's full name, not a host.
    const NetworkPortName parsed = parseNetworkPortName(name);
    return QStringLiteral("%1 port %2")
        .arg(quotedInMessage(parsed.host), QString::number(parsed.port));
}

namespace {

// What a server means by its words, where we know them: ser2net turns a client away so while
// another holds the port ("kickolduser" would give it to the newcomer), or its device.
QString meaningOf(const QString &words)
{
    // The whole text must match, capitals included; a longer message that merely contains these
    // words gets the general meaning below.
    if (words == QLatin1String("Port already in use")
        || words == QLatin1String("Port's device already in use"))
        return QStringLiteral("another client holds its port: close it, or give the server "
                              "`kickolduser`");
    return QStringLiteral("not a sensor's answer: check that this is the server's port for the "
                          "sensor's line");
}

} // namespace

QString explainNetworkFailure(const QString &name, int failure, const QString &reason)
{
    const NetworkPortName parsed = parseNetworkPortName(name);
    const QString where = networkPlace(name);
    // The number is turned back into the enumeration its caller passed as an int. None and Other
    // leave the switch for the last sentence.
    switch (NetworkFailure(failure)) {
    case NetworkFailure::BadName:
        // The reason makes up the first sentence. The "%e" in the example address stays as
        // written, since arg() replaces only a percent sign that a number follows.
        return QStringLiteral("%1. A serial device server's port is named tcp://HOST:PORT or "
                              "rfc2217://HOST:PORT, a Modbus TCP gateway modbus-tcp://HOST[:PORT], "
                              "HOST a name, an IPv4 address or an IPv6 "
                              "address in brackets ([fe80::1%eth0] for a link-local one on "
                              "eth0).")
            .arg(reason);
    case NetworkFailure::NotFound:
        // Only the host is named: the lookup failed before the port number played a part.
        return QStringLiteral("The name %1 does not resolve: check it, or give the server's "
                              "IP address.")
            .arg(quotedInMessage(parsed.host));
    case NetworkFailure::LookupTimedOut:
        // The reason stands in mid-sentence here, after a colon and before "for", so it has to
        // read as a phrase without a full stop.
        return QStringLiteral("No server was contacted: %1 for %2. Check the network's name "
                              "server, or give the server's IP address.")
            .arg(reason, quotedInMessage(parsed.host));
    case NetworkFailure::Refused:
        // A refusal is an answer, whereas a time-out is none: the advice here is about the port,
        // and in the next case about reaching the server at all.
        return QStringLiteral("nothing listens on %1: check the server's port settings")
            .arg(where);
    case NetworkFailure::TimedOut:
        return QStringLiteral("%1 gave %2: check that the server is on and reachable from "
                              "here, and that no firewall drops the connection.")
            .arg(where, reason);
    case NetworkFailure::Closed:
        return QStringLiteral("%1 closed the connection: the server may take one connection "
                              "at a time and have another, or have lost its serial port.")
            .arg(where);
    case NetworkFailure::BaudRefused:
        return QStringLiteral("The RFC 2217 server on %1 refuses the baud rate: %2. Choose a "
                              "rate it takes, or set the rate in its own configuration and "
                              "use tcp://.")
            .arg(where, reason);
    case NetworkFailure::ServerSpoke:
        // Only the words shown are cut to ServerWordsShown; meaningOf() gets them uncut, so the
        // limit does not affect what is recognised.
        return QStringLiteral("the server at %1 says: \"%2\" (%3)")
            .arg(where, quotedInMessage(reason, ServerWordsShown), meaningOf(reason));
    case NetworkFailure::None:
    case NetworkFailure::Other: break;
    }
    // The reason goes in as given, followed by a full stop from the template.
    return QStringLiteral("%1 cannot be reached: %2.").arg(where, reason);
}

} // namespace thsensor
