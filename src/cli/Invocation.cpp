// SPDX-License-Identifier: MIT
#include "cli/Invocation.h"

#include "platform/core/Conversions.h"
#include "protocol/Sensor.h"

#include <QCoreApplication>

#include <initializer_list>

namespace thsensor {

namespace {

// Handed out through printAndLeave when the first word is --help, -h or help. The defaults and
// exit codes are plain text here, not built from the code, so a change to either has to be made in
// both places.
const QString GeneralHelp = QStringLiteral(
    "Usage: th-sensor-cli COMMAND --port PORT [options]\n"
    "Reads, configures and finds a temperature-and-humidity sensor on a serial line\n"
    "(Modbus RTU).\n"
    "\n"
    "Commands:\n"
    "  read       read the temperature and humidity, once or as often as asked\n"
    "  configure  give the sensor a new address and baud rate\n"
    "  find       look for the sensor at every address and baud rate\n"
    "  listen     hear another master poll the sensor, sending nothing\n"
    "\n"
    "  th-sensor-cli COMMAND --help   the options of one command\n"
    "  th-sensor-cli --version        the version\n"
    "\n"
    "Exit status: 0 every request answered, the configuration confirmed or a sensor found;\n"
    "1 the sensor failed (no reply, refused, bad reply); 2 wrong usage; 3 the port could not\n"
    "be opened or was lost; 4 standard output could not be written; 5 interrupted by a signal\n"
    "before the outcome was known; 6 configure: answered, not confirmed; 7 configure --verify:\n"
    "the sensor still answers at its old place, it did not take the change.\n"
    "PORT may also be a serial device server's port: tcp://HOST:PORT (the frames as they are)\n"
    "or rfc2217://HOST:PORT (the baud rate set through RFC 2217), or a Modbus TCP gateway:\n"
    "modbus-tcp://HOST[:PORT] (port 502 when left out; the address is the gateway's unit id,\n"
    "the rate the gateway's own), all unencrypted; every command then takes\n"
    "--connect-timeout MS (default 3000).\n");

// --connect-timeout is accepted by all four commands but described only in GeneralHelp. The upper
// limits that numberOf enforces, such as 1,000,000,000 for --count, are not in this text; a person
// meets them in the error message.
const QString ReadHelp = QStringLiteral(
    "Usage: th-sensor-cli read -p PORT [-b 9600] [-a 1] [-c N | --watch] [-l 1000] [-t 500]\n"
    "                          [--byte-timeout 50] [-f text|csv|json]\n"
    "Polls the sensor, or each of several in turn, once an interval and prints one line per\n"
    "request: the time (UTC), the address, the temperature in degrees C and the humidity in\n"
    "%RH, the outcome, the round trip in milliseconds and the reason.\n"
    "\n"
    "  -p, --port PORT      the serial port: COM1, ttyUSB0, /dev/ttyUSB0\n"
    "  -b, --baud RATE      the line's rate: 1200, 2400, 4800, 9600 (default) or 19200\n"
    "  -a, --address LIST   the sensors' addresses, 1 to 247: 1 (default), 1,2,7 or 1-5\n"
    "  -c, --count N        this many requests to each address (default 1)\n"
    "      --watch          poll until interrupted; a summary goes to standard error\n"
    "  -l, --interval MS    from one round of requests to the next (default 1000)\n"
    "  -t, --timeout MS     the wait for a reply's first byte (default 500)\n"
    "      --byte-timeout MS\n"
    "                       the silence within a reply that ends it short (default 50)\n"
    "  -f, --format FORMAT  text (default), csv (with a header line) or json (one object a "
    "line)\n");

// The three options shown without brackets besides --port are the ones the require calls at the
// end of parseCommandLine insist on; move one in or out of brackets only together with its call.
const QString ConfigureHelp = QStringLiteral(
    "Usage: th-sensor-cli configure -p PORT [-b 9600] -a OLD --new-address NEW\n"
    "                               --new-baud RATE [--verify] [-t 500]\n"
    "                               [--byte-timeout 50]\n"
    "Sends the sensor's address-and-baud frame and says what came back.\n"
    "\n"
    "  -p, --port PORT        the serial port\n"
    "  -b, --baud RATE        the rate the sensor answers at now (default 9600)\n"
    "  -a, --address OLD      the address it answers to now\n"
    "      --new-address NEW  the address it is to take, 1 to 247\n"
    "      --new-baud RATE    the rate it is to take: 1200, 2400, 4800, 9600 or 19200\n"
    "      --verify           then read the sensor at its new address and rate; when it is\n"
    "                         silent there, at its old place too, and say which\n"
    "  -t, --timeout MS       the wait for a reply's first byte (default 500)\n"
    "      --byte-timeout MS  the silence within a reply that ends it short (default 50)\n");

// --timeout and --allowance set the same field for this command, which is why giving both is
// refused.
const QString FindHelp = QStringLiteral(
    "Usage: th-sensor-cli find -p PORT [--all] [--allowance MS] [-f text|csv|json]\n"
    "Tries every baud rate and address until a sensor answers; progress goes to standard\n"
    "error when it is a terminal, what was found to standard output.\n"
    "\n"
    "  -p, --port PORT      the serial port\n"
    "      --all            keep looking after the first sensor found\n"
    "      --allowance MS   how long a sensor may take to begin its answer (default 50)\n"
    "  -t, --timeout MS     the same wait, under the name the other commands give it\n"
    "      --byte-timeout MS\n"
    "                       the silence within an answer that ends it short (default 50)\n"
    "  -f, --format FORMAT  text (default), csv or json\n");

// The 500 ms is a fixed figure to the person: the command's row in Commands lists no --timeout, so
// typing one is a usage error.
const QString ListenHelp = QStringLiteral(
    "Usage: th-sensor-cli listen -p PORT [-b RATE|auto] [-a LIST] [-f text|csv|json]\n"
    "Hears a bus that another master (a PLC, a controller, a logger) polls, and never sends a\n"
    "byte: one line per exchange heard, with the same fields as read's, and the registers\n"
    "asked for when they are not the sensor's two. A request with no reply within 500 ms is\n"
    "a failed exchange. Bytes that form no frame are counted on standard error, at most once\n"
    "a second. Interrupted, it sums up on standard error: exchanges, failed, per address.\n"
    "\n"
    "  -p, --port PORT      the serial port, or a tap on the bus\n"
    "  -b, --baud RATE      the bus's rate: 1200, 2400, 4800, 9600 (default) or 19200; auto\n"
    "                       listens at each in turn, 9600 and 19200 first, 3 s each, until\n"
    "                       frames with right checksums are heard, and says which\n"
    "  -a, --address LIST   keep only these addresses: 1, 1,2,7 or 1-5 (default all)\n"
    "  -f, --format FORMAT  text (default), csv (with a header line) or json (one object a "
    "line)\n"
    "Exit status: 0 ended by a signal; 1 --baud auto heard no frame with a right checksum at\n"
    "any rate; 2 wrong usage; 3 the port could not be opened or was lost; 4 standard output\n"
    "could not be written.\n");

// One command's grammar. The two lists decide which option names the command accepts and whether a
// value follows; what an option then does is decided by name in parseCommandLine, for all commands
// alike.
struct CommandRow
{
    const char *name;
    Command command;
    // Names without their dashes. An initializer_list does not own its elements: they last as long
    // as the table because its rows are brace-initialized at namespace scope. A row filled by
    // assignment or through a constructor would be left pointing at a dead array.
    std::initializer_list<const char *> valued; // options that take a value
    std::initializer_list<const char *> flags;
    // A reference to one of the texts above, not a copy, so it has to name an object that lives as
    // long as the program.
    const QString &help;
};

// A new option needs its name here and a branch in parseCommandLine's chain: a name listed without
// a branch would be accepted and have no effect. A name missing from a row is refused for that
// command alone, as --baud is for find.
const CommandRow Commands[] = {
    {"read",
     Command::Read,
     {"port", "baud", "address", "count", "interval", "timeout", "byte-timeout", "format",
      "connect-timeout"},
     {"watch"},
     ReadHelp},
    {"configure",
     Command::Configure,
     {"port", "baud", "address", "new-address", "new-baud", "timeout", "byte-timeout",
      "connect-timeout"},
     {"verify"},
     ConfigureHelp},
    {"find",
     Command::Find,
     {"port", "allowance", "timeout", "byte-timeout", "format", "connect-timeout"},
     {"all"},
     FindHelp},
    {"listen",
     Command::Listen,
     {"port", "baud", "address", "format", "connect-timeout"},
     {},
     ListenHelp},
};

// The short options, as a Modbus master's command line has them.
const struct
{
    // The letters hold for every command. Whether the command takes the option is checked after
    // the translation, so "configure -c 5" is refused as '--count'. Each must stand for an option
    // with a value, since withLongOptions passes on what is joined to the letter as the next
    // argument.
    char letter;
    const char *name;
} ShortOptions[] = {{'p', "port"},    {'b', "baud"},     {'a', "address"}, {'c', "count"},
                    {'t', "timeout"}, {'l', "interval"}, {'f', "format"}};

// Whole names, case included: "--addr" does not pass for "--address", so adding an option can't
// make an accepted spelling ambiguous.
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

// Compared exactly, with no trimming or change of case: "CSV" is refused, where baudOf would
// forgive a space around its rate.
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
    // A failed conversion becomes a UsageError that names the option, so the caller has one kind
    // of exception to handle for anything typed wrong.
    try {
        value = StrToInt(text);
    } catch (const EConvertError &error) {
        throw UsageError(QStringLiteral("--%1: %2").arg(option, error.Message()));
    }
    // Both ends are allowed. "--count 0" ends here with "--count takes 1 to 1000000000, not '0'".
    if (value < min || value > max)
        throw UsageError(QStringLiteral("--%1 takes %2 to %3, not %4")
                             .arg(option, QString::number(min), QString::number(max),
                                  quoted(text)));
    return value;
}

// Only the wording: the check itself uses Invocation::FirstAddress and LastAddress, so the numbers
// here must follow those two.
const QString AddressRange = QStringLiteral(
    "1 to 247 (0 is the broadcast address, which no sensor answers; 248 to 255 are reserved)");

// numberOf's steps with another refusal, one that says why 0 and the addresses above 247 are out.
// addressListOf narrows the result to eight bits and counts on this range check having come first.
int addressOf(const QString &option, const QString &text)
{
    std::int32_t value = 0;
    try {
        value = StrToInt(text);
    } catch (const EConvertError &error) {
        throw UsageError(QStringLiteral("--%1: %2").arg(option, error.Message()));
    }
    if (value < Invocation::FirstAddress || value > Invocation::LastAddress)
        throw UsageError(
            QStringLiteral("--%1 takes %2, not %3").arg(option, AddressRange, quoted(text)));
    return value;
}

// "1", "1,2,7", "1-4", "1-3,9": each address once, in the order given.
QList<std::uint8_t> addressListOf(const QString &option, const QString &text)
{
    QList<std::uint8_t> addresses;
    // The split keeps empty parts, so "1,,2" hands an empty item to addressOf rather than passing
    // over it.
    for (const QString &item : text.split(u',')) {
        // The search starts at the second character, so a leading minus stays with its number:
        // "-3" goes whole to addressOf, while "1-5" is cut into "1" and "5".
        const qsizetype dash = item.indexOf(u'-', 1);
        const int first = addressOf(option, dash < 0 ? item : item.left(dash));
        const int last = dash < 0 ? first : addressOf(option, item.mid(dash + 1));
        if (last < first)
            throw UsageError(QStringLiteral("--%1: %2 runs backwards").arg(option, quoted(item)));
        // Counted in an int and narrowed only for the list. A range such as "4-4" is allowed and
        // gives one address.
        for (int address = first; address <= last; ++address) {
            // Overlaps count as repeats too: "1-3,2" throws at the second 2.
            if (addresses.contains(std::uint8_t(address)))
                throw UsageError(
                    QStringLiteral("--%1: address %2 is listed twice").arg(option).arg(address));
            addresses << std::uint8_t(address);
        }
    }
    return addresses;
}

// One of the sensor's rates, the only ones it can be asked at or moved to.
QString baudOf(const QString &option, const QString &text)
{
    // Compared as text, not as numbers, so "09600" is no rate. The message below takes the last
    // entry apart from the others, which needs a list that is not empty.
    const QStringList rates = sensorBaudTexts();
    if (!rates.contains(text.trimmed()))
        throw UsageError(QStringLiteral("--%1 takes one of the sensor's rates: %2 or %3, not %4")
                             .arg(option, rates.mid(0, rates.size() - 1).join(u", "), rates.last(),
                                  quoted(text)));
    return text.trimmed();
}

// "-p PORT", "-pPORT" as "--port PORT"; anything else as it is.
QStringList withLongOptions(const QStringList &args)
{
    QStringList out;
    for (const QString &arg : args) {
        // The size test must come first, since at(1) needs two characters. "-h" keeps its form
        // because parseCommandLine looks for it as it stands.
        if (arg.size() < 2 || arg.at(0) != u'-' || arg.at(1) == u'-' || arg == u"-h") {
            out << arg;
            continue;
        }
        bool known = false;
        for (const auto &option : ShortOptions) {
            if (arg.at(1) == QLatin1Char(option.letter)) {
                // One argument may become two: "-b9600" goes out as "--baud" and "9600", just as
                // "-b 9600" does.
                out << QStringLiteral("--") + QLatin1String(option.name);
                if (arg.size() > 2)
                    out << arg.mid(2);
                known = true;
                break;
            }
        }
        // An unknown letter is not refused here, because the argument may be a value: in
        // "--address -5" the "-5" has to reach addressOf. Standing where an option should, it is
        // refused later as unexpected.
        if (!known)
            out << arg;
    }
    return out;
}

} // namespace

// Takes the program's arguments with its name first. The first word picks a row of Commands; the
// rest is put into long form and read left to right, each option checked against the row, then for
// repeats, then for its value. Rules that span several options wait until all are read. A request
// for help or the version returns early with printAndLeave set and the invocation not to be relied
// on; wrong usage throws UsageError, so no half-read invocation gets out.
ParsedCommandLine parseCommandLine(const QStringList &arguments)
{
    ParsedCommandLine parsed;
    const QStringList typed = arguments.mid(1);
    if (typed.isEmpty())
        throw UsageError(QStringLiteral("a command is needed: read, configure, find or listen"));
    const QString first = typed.first();
    if (first == u"--help" || first == u"-h" || first == u"help") {
        parsed.printAndLeave = GeneralHelp;
        return parsed;
    }
    if (first == u"--version") {
        // Name and version come from QCoreApplication, so they must be set before this call.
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

    // A value never starts a short option of its own: "-p" is read before its value is.
    const QStringList args = QStringList {first} + withLongOptions(typed.mid(1));
    Invocation &inv = parsed.invocation;
    inv.command = row->command;
    // Needed beside inv.count, since a typed "--count 1" equals the default in the help and still
    // has to clash with --watch.
    bool countGiven = false;
    // Long names without dashes, so "-p A --port B" is seen as the same option twice.
    QStringList given;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString arg = args.at(i);
        // Help wins over required options not yet given, but an error further left is thrown
        // first. Right after an option that needs a value, "--help" is taken as that value.
        if (arg == u"--help" || arg == u"-h") {
            parsed.printAndLeave = row->help;
            return parsed;
        }
        if (!arg.startsWith(u"--"))
            throw UsageError(QStringLiteral("unexpected argument %1").arg(quoted(arg)));
        QString name = arg.mid(2);
        QString value;
        bool hasValue = false;
        // Cut at the first equals sign only: "--port=a=b" gives the value "a=b". "--port=" counts
        // as having a value, an empty one, so the next argument is not taken in its place.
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
                // Steps over the value, so the loop does not read it as an option.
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
            if (inv.command == Command::Listen && value.trimmed() == u"auto")
                inv.autoBaud = true;
            else
                inv.baudText = baudOf(name, value);
        } else if (name == u"address") {
            // The address a sensor has now may be any the frame carries; those it is given
            // and those read are ones a master reaches.
            if (inv.command == Command::Read || inv.command == Command::Listen)
                inv.addresses = addressListOf(name, value);
            // Kept as typed. For configure this is the one record of the old address, and nothing
            // has checked it here.
            inv.addressText = value;
        } else if (name == u"count") {
            inv.count = numberOf(name, value, 1, 1'000'000'000);
            countGiven = true;
        } else if (name == u"watch") {
            inv.watch = true;
        } else if (name == u"format") {
            inv.format = formatOf(value);
        } else if (name == u"new-address") {
            // Parsed and written out again, so the text kept is the plain decimal number whatever
            // the typed form.
            inv.newAddressText = QString::number(addressOf(name, value));
        } else if (name == u"new-baud") {
            inv.newBaudText = baudOf(name, value);
        } else if (name == u"verify") {
            inv.verify = true;
        } else if (name == u"all") {
            inv.all = true;
        } else if (name == u"allowance") {
            inv.allowance = std::chrono::milliseconds(numberOf(name, value, 1, 10'000));
        } else if (name == u"timeout") {
            inv.timeout = std::chrono::milliseconds(numberOf(name, value, 1, 60'000));
            if (inv.command == Command::Find)
                inv.allowance = inv.timeout;
        } else if (name == u"byte-timeout") {
            inv.byteTimeout = std::chrono::milliseconds(numberOf(name, value, 1, 10'000));
        } else if (name == u"interval") {
            inv.interval = std::chrono::milliseconds(numberOf(name, value, 1, 3'600'000));
        } else if (name == u"connect-timeout") {
            inv.connectTimeout = std::chrono::milliseconds(numberOf(name, value, 1, 600'000));
        }
    }
    // Asks what was typed, not what the fields hold, since a field may carry a default.
    const auto require = [&](const char *option) {
        if (!given.contains(QLatin1String(option)))
            throw UsageError(QStringLiteral("%1 needs --%2")
                                 .arg(QLatin1String(row->name), QLatin1String(option)));
    };
    require("port");
    if (inv.command == Command::Listen && !given.contains(QStringLiteral("address")))
        inv.addresses.clear(); // every address heard
    if (inv.command == Command::Configure) {
        require("address");
        require("new-address");
        require("new-baud");
    }
    // Only find lists both names, and there each writes inv.allowance: without this the later one
    // would silently win.
    if (given.contains(QStringLiteral("timeout")) && given.contains(QStringLiteral("allowance")))
        throw UsageError(QStringLiteral("--timeout and --allowance are the same wait: give one"));
    if (countGiven && inv.watch)
        throw UsageError(QStringLiteral("--count and --watch exclude each other"));
    return parsed;
}

} // namespace thsensor
