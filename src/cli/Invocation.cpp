// SPDX-License-Identifier: MIT
#include "cli/Invocation.h"

#include "platform/core/Conversions.h"

#include <QCoreApplication>

#include <initializer_list>

namespace thsensor {

namespace {

const QString GeneralHelp = QStringLiteral(
    "Usage: th-sensor-cli COMMAND --port PORT [options]\n"
    "Reads, configures and finds a temperature-and-humidity sensor on a serial line\n"
    "(Modbus RTU).\n"
    "\n"
    "Commands:\n"
    "  read       read the temperature and humidity, once or as often as asked\n"
    "  configure  give the sensor a new address and baud rate\n"
    "  find       look for the sensor at every address and baud rate\n"
    "\n"
    "  th-sensor-cli COMMAND --help   the options of one command\n"
    "  th-sensor-cli --version        the version\n"
    "\n"
    "Exit status: 0 every request answered, the configuration confirmed or a sensor found;\n"
    "1 the sensor failed (no reply, refused, bad reply); 2 wrong usage; 3 the port could not\n"
    "be opened or was lost.\n"
    "PORT may also be a serial device server's port: tcp://HOST:PORT (the frames as they are)\n"
    "or rfc2217://HOST:PORT (the baud rate set through RFC 2217), unencrypted; every command\n"
    "then takes --connect-timeout MS (default 3000).\n");

const QString ReadHelp = QStringLiteral(
    "Usage: th-sensor-cli read --port PORT [--baud 9600] [--address 1]\n"
    "                          [--count N | --watch] [--format text|csv|json]\n"
    "Polls the sensor once a second and prints one line per request: the time (UTC), the\n"
    "address, the temperature in degrees C and the humidity in %RH, and the outcome with\n"
    "its reason.\n"
    "\n"
    "  --port PORT       the serial port: COM1, ttyUSB0, /dev/ttyUSB0\n"
    "  --baud RATE       the line's baud rate (default 9600)\n"
    "  --address N       the sensor's address, 0 to 255 (default 1)\n"
    "  --count N         this many requests, one a second (default 1)\n"
    "  --watch           poll until interrupted; a summary goes to standard error\n"
    "  --format FORMAT   text (default), csv (with a header line) or json (one object a "
    "line)\n");

const QString ConfigureHelp = QStringLiteral(
    "Usage: th-sensor-cli configure --port PORT [--baud 9600] --address OLD\n"
    "                               --new-address NEW --new-baud RATE [--verify]\n"
    "Sends the sensor's address-and-baud frame and says what came back.\n"
    "\n"
    "  --port PORT         the serial port\n"
    "  --baud RATE         the rate the sensor answers at now (default 9600)\n"
    "  --address OLD       the address it answers to now\n"
    "  --new-address NEW   the address it is to take, 0 to 255\n"
    "  --new-baud RATE     the rate it is to take: 1200, 2400, 4800, 9600 or 19200\n"
    "  --verify            then reopen the port at the new rate and read the sensor at its\n"
    "                      new address; succeed only if it answers there\n");

const QString FindHelp = QStringLiteral(
    "Usage: th-sensor-cli find --port PORT [--all] [--allowance MS] [--format text|csv|json]\n"
    "Tries every baud rate and address until a sensor answers; progress goes to standard\n"
    "error when it is a terminal, what was found to standard output.\n"
    "\n"
    "  --port PORT       the serial port\n"
    "  --all             keep looking after the first sensor found\n"
    "  --allowance MS    how long a sensor may take to begin its answer (default 50)\n"
    "  --format FORMAT   text (default), csv or json\n");

struct CommandRow
{
    const char *name;
    Command command;
    std::initializer_list<const char *> valued; // options that take a value
    std::initializer_list<const char *> flags;
    const QString &help;
};

const CommandRow Commands[] = {
    {"read",
     Command::Read,
     {"port", "baud", "address", "count", "format", "connect-timeout"},
     {"watch"},
     ReadHelp},
    {"configure",
     Command::Configure,
     {"port", "baud", "address", "new-address", "new-baud", "connect-timeout"},
     {"verify"},
     ConfigureHelp},
    {"find", Command::Find, {"port", "allowance", "format", "connect-timeout"}, {"all"}, FindHelp},
};

bool listed(std::initializer_list<const char *> names, const QString &name)
{
    for (const char *n : names) {
        if (name == QLatin1String(n))
            return true;
    }
    return false;
}

QString quoted(const QString &typed)
{
    return QLatin1Char('\'') + quotedInMessage(typed) + QLatin1Char('\'');
}

OutputFormat formatOf(const QString &text)
{
    if (text == u"text")
        return OutputFormat::Text;
    if (text == u"csv")
        return OutputFormat::Csv;
    if (text == u"json")
        return OutputFormat::Json;
    throw UsageError(QStringLiteral("%1 is not a format: text, csv or json").arg(quoted(text)));
}

// A whole number within [min, max], in the platform's conversion and its words.
int numberOf(const QString &option, const QString &text, int min, int max)
{
    std::int32_t value = 0;
    try {
        value = StrToInt(text);
    } catch (const EConvertError &error) {
        throw UsageError(QStringLiteral("--%1: %2").arg(option, error.Message()));
    }
    if (value < min || value > max)
        throw UsageError(QStringLiteral("--%1 takes %2 to %3, not %4")
                             .arg(option)
                             .arg(min)
                             .arg(max)
                             .arg(quoted(text)));
    return value;
}

} // namespace

ParsedCommandLine parseCommandLine(const QStringList &arguments)
{
    ParsedCommandLine parsed;
    const QStringList args = arguments.mid(1);
    if (args.isEmpty())
        throw UsageError(QStringLiteral("a command is needed: read, configure or find"));
    const QString first = args.first();
    if (first == u"--help" || first == u"-h" || first == u"help") {
        parsed.printAndLeave = GeneralHelp;
        return parsed;
    }
    if (first == u"--version") {
        parsed.printAndLeave = QCoreApplication::applicationName() + QLatin1Char(' ')
            + QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return parsed;
    }
    const CommandRow *row = nullptr;
    for (const CommandRow &candidate : Commands) {
        if (first == QLatin1String(candidate.name))
            row = &candidate;
    }
    if (!row)
        throw UsageError(QStringLiteral("%1 is not a command").arg(quoted(first)));

    Invocation &inv = parsed.invocation;
    inv.command = row->command;
    bool countGiven = false;
    QStringList given;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString arg = args.at(i);
        if (arg == u"--help" || arg == u"-h") {
            parsed.printAndLeave = row->help;
            return parsed;
        }
        if (!arg.startsWith(u"--"))
            throw UsageError(QStringLiteral("unexpected argument %1").arg(quoted(arg)));
        QString name = arg.mid(2);
        QString value;
        bool hasValue = false;
        if (const qsizetype equals = name.indexOf(u'='); equals >= 0) {
            value = name.mid(equals + 1);
            name.truncate(equals);
            hasValue = true;
        }
        if (listed(row->flags, name)) {
            if (hasValue)
                throw UsageError(QStringLiteral("--%1 takes no value").arg(name));
        } else if (listed(row->valued, name)) {
            if (!hasValue) {
                if (i + 1 >= args.size())
                    throw UsageError(QStringLiteral("--%1 needs a value").arg(name));
                value = args.at(++i);
            }
        } else {
            throw UsageError(QStringLiteral("%1 is not an option of %2")
                                 .arg(quoted(arg.section(u'=', 0, 0)), QLatin1String(row->name)));
        }
        if (given.contains(name))
            throw UsageError(QStringLiteral("--%1 is given twice").arg(name));
        given << name;

        if (name == u"port") {
            if (value.isEmpty())
                throw UsageError(QStringLiteral("--port needs a port name"));
            inv.port = value;
        } else if (name == u"baud") {
            inv.baudText = value;
        } else if (name == u"address") {
            inv.addressText = value;
        } else if (name == u"count") {
            inv.count = numberOf(name, value, 1, 1'000'000'000);
            countGiven = true;
        } else if (name == u"watch") {
            inv.watch = true;
        } else if (name == u"format") {
            inv.format = formatOf(value);
        } else if (name == u"new-address") {
            inv.newAddressText = value;
        } else if (name == u"new-baud") {
            inv.newBaudText = value;
        } else if (name == u"verify") {
            inv.verify = true;
        } else if (name == u"all") {
            inv.all = true;
        } else if (name == u"allowance") {
            inv.allowance = std::chrono::milliseconds(numberOf(name, value, 1, 10'000));
        } else if (name == u"connect-timeout") {
            inv.connectTimeout = std::chrono::milliseconds(numberOf(name, value, 1, 600'000));
        }
    }
    const auto require = [&](const char *option) {
        if (!given.contains(QLatin1String(option)))
            throw UsageError(QStringLiteral("%1 needs --%2")
                                 .arg(QLatin1String(row->name), QLatin1String(option)));
    };
    require("port");
    if (inv.command == Command::Configure) {
        require("address");
        require("new-address");
        require("new-baud");
    }
    if (countGiven && inv.watch)
        throw UsageError(QStringLiteral("--count and --watch exclude each other"));
    return parsed;
}

} // namespace thsensor
