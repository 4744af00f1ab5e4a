// SPDX-License-Identifier: MIT
// th-sensor-sim: a virtual temperature-and-humidity sensor on a pseudo-terminal.
#include "ModbusTcpGateway.h"
#include "VirtualSensor.h"
#include "platform/core/BuildInfo.h"
#include "platform/core/TerminationSignals.h"
#include "protocol/Sensor.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <type_traits>

#include <unistd.h>

using namespace thsensor;

namespace {

// "bad-crc on": a fault switched while the sensor runs. The reply says what it did.
QString switchFault(VirtualSensor::Options &o, const QString &line)
{
    // Leading, trailing and repeated white space vanishes here, a carriage return included, so "
    // bad-crc   on " gives exactly the two words "bad-crc" and "on".
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    // A blank line returns a null string, which the caller takes as nothing to print.
    if (words.isEmpty())
        return QString();
    // Each row pairs a command word with a pointer to the bool it sets, so one loop serves all the
    // switches. A new switch needs a row here, and its word in the reply at the end of this
    // function and in the help of "commands".
    const struct
    {
        const char *name;
        bool VirtualSensor::Options::*flag;
    } faults[] = {{"bad-crc", &VirtualSensor::Options::badCrc},
                  {"no-reply", &VirtualSensor::Options::noReply},
                  {"exception", &VirtualSensor::Options::exceptionReply},
                  {"echo", &VirtualSensor::Options::echo},
                  {"wrong-address", &VirtualSensor::Options::wrongAddress},
                  {"ignore-config", &VirtualSensor::Options::ignoreConfiguration},
                  {"silent-config", &VirtualSensor::Options::silentConfiguration}};
    // Exactly two words are accepted, and the comparison respects case: "echo", "echo maybe" and
    // "Echo on" all fall through to the reply at the end.
    if (words.size() == 2 && (words[1] == u"on" || words[1] == u"off")) {
        for (const auto &fault : faults) {
            if (words[0] == QLatin1String(fault.name)) {
                // The parameter is a non-const reference, so this writes straight into the options
                // the caller handed over; no further step applies the change.
                o.*fault.flag = words[1] == u"on";
                return QStringLiteral("%1 %2").arg(words[0], words[1]);
            }
        }
    }
    return QStringLiteral("unknown command '%1': bad-crc, no-reply, exception, echo, "
                          "wrong-address, ignore-config or silent-config, then on or off")
        .arg(line.simplified());
}

[[noreturn]] void fail(const QString &message)
{
    // The temporary stream flushes when it is destroyed at the end of this statement, so the
    // message is out before the exit below. Callers need no return after fail() and may rely on
    // the checked condition from there on.
    QTextStream(stderr) << "th-sensor-sim: " << message << '\n' << "Try 'th-sensor-sim --help'.\n";
    std::exit(2);
}

// The option's value as a number within [min, max]; a clear error otherwise.
template<typename T>
T numberOption(const QCommandLineParser &parser, const QString &name, T min, T max)
{
    bool ok = false;
    const QString text = parser.value(name);
    // Both branches are compiled for either T, hence the casts. With T = int, "9.5", "12x" and an
    // empty text all leave ok false; with T = double, "9.5" is read as it stands.
    const T value = std::is_integral_v<T> ? T(text.toInt(&ok)) : T(text.toDouble(&ok));
    // Both bounds are allowed values. The message fills its places with one arg() call, so a "%1"
    // inside the text the user typed is shown as typed and not replaced in its turn.
    if (!ok || value < min || value > max)
        fail(QStringLiteral("--%1 takes %2 from %3 to %4, not '%5'")
                 .arg(name,
                      std::is_integral_v<T> ? QStringLiteral("a whole number")
                                            : QStringLiteral("a number"),
                      QString::number(min), QString::number(max), text));
    return value;
}

int intOption(const QCommandLineParser &parser, const QString &name, int min, int max)
{
    return numberOption(parser, name, min, max);
}

// "25.3" -> 253 tenths.
int tenthsOption(const QCommandLineParser &parser, const QString &name, double min, double max)
{
    // Rounds to the nearest tenth where a plain cast would cut off: 25.36 becomes 253.6 and then
    // 254, not 253. The range is checked in whole units, before the scaling. The double parameters
    // also let a caller pass 0 with 6553.5, which would leave the template unable to settle on one
    // T.
    return int(std::lround(numberOption(parser, name, min, max) * 10));
}

} // namespace

int main(int argc, char *argv[])
{
    takeControlAtStart();
    QCoreApplication app(argc, argv);
    // The name and the version are set before the parser is used, since showVersion() prints both.
    QCoreApplication::setApplicationName(QStringLiteral("th-sensor-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TH_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A virtual temperature-and-humidity sensor (Modbus RTU) on a pseudo-terminal.\n"
        "Type the device path it prints into th-sensor-test's \"Port:\" box."));
    parser.addHelpOption();
    parser.addVersionOption();
    // An entry's fields are name, help text, value name and default. Without a value name it is a
    // plain switch, asked for with isSet(). With a default, such as "address", it can be read at
    // any time; without one, such as "late", it must be read only after isSet(), because the empty
    // text would fail the number check.
    const QList<QCommandLineOption> options = {
        {"address", "Bus address the sensor answers to (1-247, default 1).", "n", "1"},
        {"baud", "Baud rate it listens at (1200, 2400, 4800, 9600, 19200; default 9600).", "rate",
         "9600"},
        {"temperature", "Fixed temperature in degrees C (default: drifts around 25.3).", "c"},
        {"humidity", "Fixed humidity in %RH (default: drifts around 62.5).", "rh"},
        {"turnaround", "Milliseconds between a request and its reply (default 5).", "ms", "5"},
        {"no-pacing", "Send replies at once instead of at the line's character time."},
        {"any-baud", "Answer whatever line speed the program set."},
        {"link", "Also make a symbolic link to the device at this path.", "path"},
        {"modbus-tcp",
         "Also serve the same sensor as a Modbus TCP gateway on 127.0.0.1 at this port "
         "(0: any free port, printed).",
         "port"},
        {"no-reply", "Fault: never answer."},
        {"late", "Fault: answer this many milliseconds late.", "ms"},
        {"bad-crc", "Fault: spoil the CRC of every reply."},
        {"split", "Fault: split every reply with a gap of this many milliseconds.", "ms"},
        {"pieces",
         "Send every reply in this many pieces, as a USB adapter hands them over (2-256).", "n"},
        {"piece-gap", "With --pieces: milliseconds between the pieces (default 16).", "ms", "16"},
        {"noise-after", "Fault: follow every reply with this many random bytes.", "n"},
        {"exception", "Fault: answer every request with a Modbus exception."},
        {"echo", "Fault: echo every request before the reply, as some RS485 adapters do."},
        {"flood", "Fault: send random bytes at line speed all the time."},
        {"wrong-address", "Fault: answer with the next address in the reply."},
        {"ignore-config",
         "Fault: confirm a new address and baud rate, but keep answering at the old ones."},
        {"silent-config", "Take a new address and baud rate at once, without confirming them."},
        {"late-config",
         "Confirm a new address and baud rate this many milliseconds later than a read is "
         "answered; they are taken at once.",
         "ms"},
        {"temperature-step", "Add this many tenths of a degree after every reading.", "n", "0"},
        {"commands",
         "Read fault switches from standard input while running, one a line: "
         "bad-crc, no-reply, exception, echo, wrong-address, ignore-config or silent-config, "
         "then on or off."},
        {"verbose", "Print every frame received and sent, in hex, with a time stamp."},
        {"monotonic", "With --verbose: stamp frames with the system's monotonic clock."},
        {"tap",
         "Also make a second pseudo-terminal that hears both directions of the line, for a "
         "listener; at another rate than the line's it hears garbage. Its device is printed."},
        {"also",
         "Another device on the same line, answering reads: ADDRESS[:BAUD][:exception|:bad-crc] "
         "(BAUD defaults to --baud). May be given more than once.",
         "device"},
    };
    parser.addOptions(options);
    // parse() only reports an error, where process() would print and exit by itself. That keeps
    // the message and status 2 of fail(), but leaves help and version to be handled by hand below.
    if (!parser.parse(app.arguments()))
        fail(parser.errorText());
    // showHelp() and showVersion() end the program. They come before the values are checked, so
    // "--help --address 999" still prints the help.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    VirtualSensor::Options o;
    o.address = intOption(parser, "address", 1, 247);
    o.baudRate = intOption(parser, "baud", 1200, 19200);
    // The range check above lets through numbers that are no listed rate, such as 5000; this
    // second check is there for them.
    if (!BaudCode(QString::number(o.baudRate)))
        fail(QStringLiteral("--baud takes %1").arg(sensorBaudTexts().join(u", ")));
    // Left alone when the option is absent, so that the sensor keeps its own default and not a
    // fixed value.
    if (parser.isSet("temperature"))
        o.temperature = tenthsOption(parser, "temperature", -3276.7, 3276.8);
    // The upper bound 6553.5 becomes 65535 tenths, the largest number that fits 16 bits.
    if (parser.isSet("humidity"))
        o.humidity = tenthsOption(parser, "humidity", 0, 6553.5);
    o.turnaround = std::chrono::milliseconds(intOption(parser, "turnaround", 0, 10000));
    o.pacing = !parser.isSet("no-pacing");
    o.checkBaud = !parser.isSet("any-baud");
    o.noReply = parser.isSet("no-reply");
    if (parser.isSet("late"))
        o.lateBy = std::chrono::milliseconds(intOption(parser, "late", 0, 60000));
    o.badCrc = parser.isSet("bad-crc");
    if (parser.isSet("split"))
        o.splitGap = std::chrono::milliseconds(intOption(parser, "split", 1, 60000));
    if (parser.isSet("pieces"))
        o.pieces = intOption(parser, "pieces", 2, 256);
    // Read even without --pieces, thanks to its default of 16, so a bad --piece-gap is refused
    // either way.
    o.pieceGap = std::chrono::milliseconds(intOption(parser, "piece-gap", 0, 60000));
    if (parser.isSet("noise-after"))
        o.noiseAfter = intOption(parser, "noise-after", 1, 2048);
    o.exceptionReply = parser.isSet("exception");
    o.echo = parser.isSet("echo");
    o.flood = parser.isSet("flood");
    o.wrongAddress = parser.isSet("wrong-address");
    o.ignoreConfiguration = parser.isSet("ignore-config");
    o.silentConfiguration = parser.isSet("silent-config");
    if (parser.isSet("late-config"))
        o.configurationLateBy
            = std::chrono::milliseconds(intOption(parser, "late-config", 0, 60000));
    o.verbose = parser.isSet("verbose");
    o.monotonicStamps = parser.isSet("monotonic");
    o.tap = parser.isSet("tap");
    o.temperatureStep = intOption(parser, "temperature-step", -1000, 1000);

    for (const QString &text : parser.values("also")) {
        // "12", "12:4800", "12:9600:exception", "5:bad-crc"
        const QStringList parts = text.split(u':');
        VirtualSensor::Neighbour n;
        // Starts from the main sensor's rate, so o.baudRate must be settled before this loop; a
        // rate among the parts below replaces it.
        n.baudRate = o.baudRate;
        bool ok = false;
        n.address = parts.value(0).toInt(&ok);
        // A text with no address, such as ":4800", has an empty first part, fails toInt() and ends
        // here too.
        if (!ok || n.address < 1 || n.address > 247 || n.address == o.address)
            fail(QStringLiteral("--also takes an address 1-247 other than --address, not '%1'")
                     .arg(text));
        // The parts after the address may come in any order: "12:exception:4800" means the same as
        // "12:4800:exception". If two rates are given, the last one counts.
        for (const QString &part : parts.mid(1)) {
            if (part == QLatin1String("exception"))
                n.exceptionReply = true;
            else if (part == QLatin1String("bad-crc"))
                n.badCrc = true;
            else if (BaudCode(part))
                n.baudRate = part.toInt();
            else
                fail(QStringLiteral("--also: '%1' is neither a baud rate (%2), exception nor "
                                    "bad-crc")
                         .arg(part, sensorBaudTexts().join(u", ")));
        }
        o.neighbours.push_back(n);
    }

    // The options are handed over here, so every field, the neighbours included, has to be filled
    // in before this line.
    VirtualSensor sensor(o);
    if (!sensor.isValid())
        fail(QStringLiteral("cannot create a pseudo-terminal: %1").arg(sensor.errorString()));

    // All normal output goes through this one stream. Qt::endl flushes as well as ending the line,
    // so a program reading through a pipe gets each line at once.
    QTextStream out(stdout);
    QObject::connect(&sensor, &VirtualSensor::message, &sensor,
                     [&out](const QString &text) { out << text << Qt::endl; });

    if (parser.isSet("commands")) {
        // The notifier has the event loop watch standard input, so waiting for a command blocks
        // nothing else. The application owns it as its parent.
        auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        // Holds bytes between activations. This block is left before the event loop starts, so a
        // plain local would be gone by then; the lambda's copy of the pointer keeps the buffer
        // alive.
        auto pending = std::make_shared<QByteArray>();
        QObject::connect(
            input, &QSocketNotifier::activated, &sensor, [&sensor, &out, input, pending] {
                char chunk[256];
                // One read for each activation: there is something to read, so it does not wait,
                // and input beyond 256 bytes raises the notifier again.
                const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
                // At the end of the input the descriptor stays readable, so an enabled notifier
                // would fire without pause.
                if (n <= 0) {
                    input->setEnabled(false); // the end of the input: the faults stay as they are
                    return;
                }
                pending->append(chunk, n);
                // A read can stop inside a command or bring several. After "echo on\nbad-c" the
                // first line is carried out and "bad-c" waits for the rest; a command takes effect
                // only once its newline has come.
                for (qsizetype end; (end = pending->indexOf('\n')) >= 0;) {
                    const QString line = QString::fromUtf8(pending->left(end));
                    pending->remove(0, end + 1);
                    const QString said = switchFault(sensor.options(), line);
                    if (!said.isEmpty())
                        out << said << Qt::endl;
                }
            });
    }

    const QString link = parser.value("link");
    if (!link.isEmpty()) {
        // Replace an old link of ours, but never a file that is not a link.
        const QFileInfo info(link);
        // exists() follows a link, so one whose device is gone counts as not existing and passes
        // on to be replaced.
        if (info.exists() && !info.isSymLink())
            fail(QStringLiteral("--link: %1 exists and is not a symbolic link").arg(link));
        ::unlink(QFile::encodeName(link).constData());
        // symlink() refuses a path that is taken, which is why the old link is removed first. The
        // result of that removal needs no check: anything still in the way makes this call fail
        // and be reported.
        if (::symlink(QFile::encodeName(sensor.devicePath()).constData(),
                      QFile::encodeName(link).constData())
            != 0)
            fail(QStringLiteral("--link: cannot create %1: %2").arg(link, qt_error_string()));
    }

    // Printed after the link is made, so whoever waits for the "Port:" line can open the link at
    // once.
    out << "th-sensor-sim: sensor at address " << o.address << ", " << o.baudRate << " baud\n"
        << "Port: " << sensor.devicePath() << Qt::endl;
    if (o.tap) {
        out << "Tap: " << sensor.tapPath() << Qt::endl;
        // The listener is to send nothing: say so when it does.
        QObject::connect(
            &sensor, &VirtualSensor::tapWritten, &sensor, [&out](const QByteArray &bytes) {
                out << "th-sensor-sim: " << bytes.size() << " bytes written to the tap" << Qt::endl;
            });
    }
    // Built from the sensor and declared after it, so it is destroyed first. Without --modbus-tcp
    // it is never told to listen.
    ModbusTcpGateway gateway(sensor);
    if (parser.isSet("modbus-tcp")) {
        // The range check comes before the cast, so the port always fits 16 bits.
        if (!gateway.listen(std::uint16_t(intOption(parser, "modbus-tcp", 0, 65535))))
            fail(QStringLiteral("--modbus-tcp: cannot listen: %1").arg(gateway.errorString()));
        // Asks the gateway for the port instead of repeating the option, since with 0 the system
        // picks it.
        out << "Modbus TCP: modbus-tcp://127.0.0.1:" << gateway.port() << Qt::endl;
    }
    for (const VirtualSensor::Neighbour &n : o.neighbours)
        out << "th-sensor-sim: also a device at address " << n.address << ", " << n.baudRate
            << " baud" << (n.exceptionReply ? ", refusing reads" : "")
            << (n.badCrc ? ", with a bad CRC" : "") << Qt::endl;

    // Ended from outside: leave the event loop, so that the link goes and the status is 0.
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &app, &QCoreApplication::quit);
    // The notifier for standard input first fires in here, so commands piped in beforehand are
    // carried out after the lines above are printed.
    const int status = app.exec();
    if (!link.isEmpty())
        ::unlink(QFile::encodeName(link).constData());
    return status;
}
