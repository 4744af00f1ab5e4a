// SPDX-License-Identifier: MIT
// th-sensor-cli as a shell runs it, against the virtual sensor on a pseudo-terminal: what it
// prints, on which stream, its exit status, and what went out on the line.
#include "VirtualSensor.h"
#include "cli/ReadingLines.h"
#include "protocol/Crc.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"
#include "support/SharedNames.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

using namespace thsensor;
using namespace std::chrono_literals;

namespace {

// Starts the command-line program as a child process and judges it from outside: what it wrote to
// standard output and standard error, its exit status, and the frames that reached the line. The
// far end of that line is played in this same process, by a virtual sensor configured through its
// options, or by a bare pseudo-terminal or TCP server where a test writes the bytes itself. The
// in-process sensor answers from this event loop, so the tests wait for the child with signal
// spies and polling macros that keep the loop turning; a blocking wait for the end would leave
// requests unanswered. Tests that need no contact with the running child go through one helper
// that returns the collected result, while those that send signals, hang up the line or close a
// pipe hold the process object themselves. The data tables are built before a sensor exists, so
// they carry a placeholder for the device that is filled in just before the start.
enum class Fault { None, NoReply, Refuses, BadCrc, Echo };
using Frames = QList<QByteArray>;

// A line of text output, as the shell sees it: time, address, reading or failure, reason.
const QString Stamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
// Fits a sensor set to the raw values 253 and 625, which are tenths: 25.3 °C and 62.5 %RH. It is a
// pattern, so its dots are escaped and the round trip, which varies, is left as digits. The
// newline is part of it, so two readings are matched by writing it twice in a row. Stamp has to
// stay defined above it, as constants of one source file are initialised in their order.
const QString Answered253
    = Stamp + QStringLiteral(" address 1: 25\\.3 °C · 62\\.5 %RH, round trip \\d+ ms\\n");

// What one finished run left behind. A default-constructed one stands for a run that did not
// finish in time.
struct Run
{
    // No status of a normal end is negative, so -1 cannot be mistaken for one that a test expects.
    int exitCode = -1;
    QString out;
    QString err;
};

// The program in a region with a decimal comma: what it prints for programs must not care.
void prepare(QProcess &process, const QStringList &arguments)
{
    // Starts from the environment of the test so that the child keeps its search path and the
    // rest. LC_ALL alone is enough for the region, as it outranks LANG and the single LC_
    // variables.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    process.setProcessEnvironment(env);
    process.setProgram(QStringLiteral(TH_SENSOR_CLI));
    process.setArguments(arguments);
}

// Runs it to its end, the event loop turning meanwhile so that an in-process sensor answers.
Run runCli(const QStringList &arguments, const QString &program = QStringLiteral(TH_SENSOR_CLI),
           const QStringList &prefix = {})
{
    // Declared here so that leaving the function disposes of the child too: the destructor of
    // QProcess kills a process that still runs.
    QProcess process;
    prepare(process, arguments);
    // With a prefix another program is started and this one becomes its argument. The prefix
    // {"setpriv", "--reuid=65534"} with the arguments {"read"} gives setpriv the list:
    // --reuid=65534, the program's path, read.
    if (!prefix.isEmpty()) {
        process.setProgram(prefix.first());
        process.setArguments(prefix.mid(1) + QStringList {program} + arguments);
    }
    // Set up before the start, so that even a very short run cannot end unseen. Its wait turns the
    // event loop, which is what lets a sensor in this process answer; waitForFinished would block
    // it.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    // A child that hangs for 15 s, or that could not be started and so sends no finished signal,
    // gives the default result, whose -1 fails the caller's check of the status.
    if (!finished.wait(15000))
        return {};
    // After a crash QProcess has no meaningful exit code, so -1 stands in for it. The output is
    // read as UTF-8 because the readings hold "°" and "·".
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// Fills the sensor's device into a row of a data table; the path is known only once the sensor has
// opened its pseudo-terminal. The match respects case, so "PORT" is replaced while the option
// "--port" stays as it is. The list is taken by value, so the row's own copy is not changed.
QStringList withPort(QStringList arguments, const QString &port)
{
    arguments.replaceInStrings(QStringLiteral("PORT"), port);
    return arguments;
}

// The whole text has to fit the pattern, not a part of it: a missing last newline or one extra
// line fails, and an empty pattern demands empty output. A failure here marks the test as failed
// but returns only from this helper, so the caller goes on to its next check.
void expectMatch(const QString &text, const QString &pattern)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    QVERIFY2(re.match(text).hasMatch(),
             qPrintable(QStringLiteral("%1\ndoes not match\n%2").arg(text, pattern)));
}

// The lock file Qt SerialPort made for the device in the process, where it could make one.
QString lockFileOf(const QString &device, qint64 pid)
{
    // Drops "/dev/" and flattens the rest: /dev/pts/3 becomes pts/3, then pts_3, and the file
    // looked for is LCK..pts_3.
    QString name = device.mid(5);
    name.replace(u'/', u'_');
    for (const char *directory :
         {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp", "/run/lock"}) {
        QFile lock(QDir(QLatin1String(directory)).filePath(QStringLiteral("LCK..") + name));
        // The first line of the file holds the owner's process number, perhaps padded with blanks.
        // Comparing it keeps a lock left by another process on the same device name from being
        // taken for this one. Text that is no number converts to 0, which is no child's number.
        if (lock.open(QIODevice::ReadOnly) && lock.readLine().trimmed().toLongLong() == pid)
            return lock.fileName();
    }
    // Empty means that this process holds no lock that could be found. Callers that check its
    // removal skip that check then, while signalJustAfterStart expects just this answer once the
    // program has ended.
    return QString();
}

// The sensor in this process sends a reply paced byte by byte from this event loop, which the
// test's own work may hold up past the 3.5 characters that end a frame: each part goes whole.
VirtualSensor::Options wholeReplies()
{
    VirtualSensor::Options o;
    o.pacing = false;
    return o;
}

} // namespace

// Lets Fault travel through a data table, whose cells are kept as QVariant. It stands outside the
// unnamed namespace because the macro specialises a template of Qt's own.
Q_DECLARE_METATYPE(Fault)

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    // QtTest finds these slots by name. One that ends in _data fills the table for the slot of the
    // same name without the suffix, which then runs once for each row; renaming one of a pair
    // without the other cuts the test off from its rows.
    void command_data();
    void command();

    void formatsParseBack_data();
    void formatsParseBack();

    void replyTiming_data();
    void replyTiming();
    void replyInPieces_data();
    void replyInPieces();
    void severalAddresses();
    void repliesInAnAdaptersPieces_data();
    void repliesInAnAdaptersPieces();

    void configurationAcknowledged_data();
    void configurationAcknowledged();
    void portWithoutPermission();
    void portLostDuringWatch();

    void signalEndsWatchCleanly_data();
    void signalEndsWatchCleanly();

    void find_data();
    void find();
    void findEndsOnSignal();

    void csvFieldsAreQuoted();

    void outputThatCannotBeWritten_data();
    void outputThatCannotBeWritten();
    void closedReaderEndsQuietly_data();
    void closedReaderEndsQuietly();
    void stalledReaderDoesNotHoldTheEnd_data();
    void stalledReaderDoesNotHoldTheEnd();
    void signalWhileWaiting_data();
    void signalWhileWaiting();
    void signalJustAfterStart_data();
    void signalJustAfterStart();
    void floodIsBounded_data();
    void floodIsBounded();
    void strayLinesAreOneASecond();
};

// The statuses in these rows: 0 for success, 1 for a request that failed, 2 for arguments that
// were refused, 3 for a port that could not be opened, 6 for a configuration answered but not
// confirmed, 7 for a sensor shown to have stayed where it was. The other tests add 4, output that
// could not be delivered, and 5, stopped by a signal before the work was done. Values in a row
// must follow the order and types of the columns below.
void TestCli::command_data()
{
    QTest::addColumn<QStringList>("arguments"); // PORT: the sensor's device
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // regular expressions, whole
    QTest::addColumn<QString>("err");
    QTest::addColumn<Frames>("line"); // what the sensor received
    QTest::addColumn<int>("addressAfter");
    QTest::addColumn<int>("baudAfter");

    const QString cli = QStringLiteral("th-sensor-cli: ");
    // An empty list is a demand too: not one frame may have reached the sensor. The rows with
    // refused arguments use it to show that the check comes before the line is touched.
    const Frames nothing;
    const QString absent = "/dev/" + thisRunsName("th-sensor-absent");
    const QStringList read {"read", "--port", "PORT"};
    const QStringList configure {"configure", "--port", "PORT", "--address", "1"};

    // Neither address nor rate is given, so the row also pins the defaults: the request goes to
    // address 1. A single reading leaves standard error empty, without the summary that longer
    // runs print.
    QTest::newRow("read: answered") << read << Fault::None << 0 << Answered253 << QString()
                                    << Frames {ReadRequest1} << 1 << 9600;
    // The readings go to standard output and the summary to standard error, so a program that
    // reads the output meets nothing but readings.
    QTest::newRow("read --count 2: two lines a second apart, a summary")
        << read + QStringList {"--count", "2"} << Fault::None << 0 << Answered253 + Answered253
        << cli + "2 requests, 0 failed\\n"
        << Frames {ReadRequest1, ReadRequest1} << 1 << 9600;
    const QString tryHelp = QStringLiteral("\\nTry 'th-sensor-cli --help'\\.\\n");
    // Goes into patterns as it stands, hence the escaped parentheses; unescaped they would form a
    // group and the literal ones in the message would not match.
    const QString addresses = QStringLiteral(
        "1 to 247 \\(0 is the broadcast address, which no sensor answers; 248 to 255 are "
        "reserved\\)");
    const QString rates = QStringLiteral("one of the sensor's rates: 1200, 2400, 4800, 9600 or "
                                         "19200");
    // The rate is written together with its option, "-b9600", and the others are separate words,
    // so both spellings of a short option are covered.
    QTest::newRow("read -p PORT -b 9600 -a 1 -t 500 -l 1000 -f text: short options")
        << QStringList {"read", "-p",  "PORT", "-b9600", "-a", "1",
                        "-t",   "500", "-l",   "1000",   "-f", "text"}
        << Fault::None << 0 << Answered253 << QString() << Frames {ReadRequest1} << 1 << 9600;
    QTest::newRow("read --address x")
        << read + QStringList {"--address", "x"} << Fault::None << 2 << QString()
        << cli + "--address: 'x' is not a valid integer value" + tryHelp << nothing << 1 << 9600;
    // Each pair is the list as typed and the address that the message has to name. In "1,0" that
    // is the 0, and in "2-250" the upper end of the range, 250. One bad entry refuses the list as
    // a whole: the good address 1 in "1,0" is not asked either.
    const std::pair<const char *, const char *> badAddresses[]
        = {{"0", "0"}, {"248", "248"}, {"300", "300"}, {"1,0", "0"}, {"2-250", "250"}};
    for (const auto &[list, bad] : badAddresses) {
        QTest::addRow("read --address %s", list)
            << read + QStringList {"--address", list} << Fault::None << 2 << QString()
            << cli + "--address takes " + addresses + ", not '" + bad + "'" + tryHelp << nothing
            << 1 << 9600;
    }
    QTest::newRow("read --address 1,1")
        << read + QStringList {"--address", "1,1"} << Fault::None << 2 << QString()
        << cli + "--address: address 1 is listed twice" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("read --address 3-1")
        << read + QStringList {"--address", "3-1"} << Fault::None << 2 << QString()
        << cli + "--address: '3-1' runs backwards" + tryHelp << nothing << 1 << 9600;
    // "x" is expected to get the same list of rates as a wrong number does, unlike --address x,
    // which is told that it is not an integer.
    for (const char *baud : {"0", "1234", "38400", "x"}) {
        QTest::addRow("read --baud %s", baud)
            << read + QStringList {"--baud", baud} << Fault::None << 2 << QString()
            << cli + "--baud takes " + rates + ", not '" + baud + "'" + tryHelp << nothing << 1
            << 9600;
    }
    const QStringList listen {"listen", "--port", "PORT"};
    QTest::newRow("listen --baud 38400")
        << listen + QStringList {"--baud", "38400"} << Fault::None << 2 << QString()
        << cli + "--baud takes " + rates + ", not '38400'" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("listen --count 2: listening sends nothing to count")
        << listen + QStringList {"--count", "2"} << Fault::None << 2 << QString()
        << cli + "'--count' is not an option of listen" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("listen --address 0")
        << listen + QStringList {"--address", "0"} << Fault::None << 2 << QString()
        << cli + "--address takes " + addresses + ", not '0'" + tryHelp << nothing << 1 << 9600;
    // The text after the first sentence is left open, since only the name of the port and the fact
    // that it is absent are fixed here.
    QTest::newRow("listen: an absent port, in this program's words")
        << QStringList {"listen", "--port", absent} << Fault::None << 3 << QString()
        << cli + absent + " does not exist\\. [^\\n]+\\n"
        << nothing << 1 << 9600;
    QTest::newRow("read --timeout 0")
        << read + QStringList {"--timeout", "0"} << Fault::None << 2 << QString()
        << cli + "--timeout takes 1 to 60000, not '0'" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("read --byte-timeout 0")
        << read + QStringList {"--byte-timeout", "0"} << Fault::None << 2 << QString()
        << cli + "--byte-timeout takes 1 to 10000, not '0'" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("read -l 0") << read + QStringList {"-l", "0"} << Fault::None << 2 << QString()
                               << cli + "--interval takes 1 to 3600000, not '0'" + tryHelp
                               << nothing << 1 << 9600;
    QTest::newRow("read: an absent port, in this program's words")
        << QStringList {"read", "--port", absent} << Fault::None << 3 << QString()
        << cli + absent + " does not exist\\. [^\\n]+\\n"
        << nothing << 1 << 9600;
    // Not /dev/null: every process holds it open, and a port in use is told first.
    QTest::newRow("read: a plain file, in this program's words")
        << QStringList {"read", "--port", QStringLiteral(TH_SENSOR_CLI)} << Fault::None << 3
        << QString()
        << cli + QRegularExpression::escape(QStringLiteral(TH_SENSOR_CLI))
            + " is a plain file, not a serial device\\.\\n"
        << nothing << 1 << 9600;
    // The sensor's list still holds the request once. The echo is something the program hears and
    // has to skip, not a second request on the line.
    QTest::newRow("read: an adapter's echo ahead of the answer")
        << read << Fault::Echo << 0 << Answered253 << QString() << Frames {ReadRequest1} << 1
        << 9600;
    // A failure is told twice: as a dated line on standard output, so that the record has no hole,
    // and as a plain message on standard error. The 500 ms are the default timeout, as none is
    // given.
    QTest::newRow("read: a sensor that does not answer")
        << read << Fault::NoReply << 1 << Stamp + " address 1: failed, no reply within 500 ms\\n"
        << cli + "address 1: no reply within 500 ms\\n"
        << Frames {ReadRequest1} << 1 << 9600;
    // The sensor reports the frame for address 10 although it does not answer it, so the list
    // shows what was sent and not what was accepted.
    QTest::newRow("read: another address gets no reply")
        << read + QStringList {"--address", "10"} << Fault::None << 1
        << Stamp + " address 10: failed, no reply within 500 ms\\n"
        << cli + "address 10: no reply within 500 ms\\n"
        << Frames {readRequest(10)} << 1 << 9600;
    QTest::newRow("read: a sensor that refuses")
        << read << Fault::Refuses << 1
        << Stamp + " address 1: failed, refused: exception 2, illegal data address\\n"
        << cli + "address 1: refused: exception 2, illegal data address\\n"
        << Frames {ReadRequest1} << 1 << 9600;
    // Five characters from hex digits and blanks are two bytes as printed, such as "AA DD". The
    // values depend on the reply, so the pattern fixes their form alone.
    QTest::newRow("read: a bad CRC")
        << read << Fault::BadCrc << 1
        << Stamp + " address 1: failed, wrong CRC: received [0-9A-F ]{5}, computed [0-9A-F ]{5}\\n"
        << cli + "address 1: wrong CRC: received [0-9A-F ]{5}, computed [0-9A-F ]{5}\\n"
        << Frames {ReadRequest1} << 1 << 9600;

    // Without --verify the copy of the request is enough, and no read follows it. The last two
    // columns show that the sensor itself has moved to address 9 and 4800 baud.
    QTest::newRow("configure: confirmed")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800"} << Fault::None << 0
        << "configured address 1 to 9 at 4800 baud: the sensor sent its copy of the request, "
           "round trip \\d+ ms\\n"
        << QString() << Frames {configurationRequest(1, 9, 4800)} << 9 << 4800;
    // The second frame is a read of address 9, the new address. Its result is printed as an
    // ordinary dated reading behind the words that name the new rate.
    QTest::newRow("configure --verify: the sensor answers at its new address and rate")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800", "--verify"}
        << Fault::None << 0
        << "configured address 1 to 9 at 4800 baud: the sensor sent its copy of the request, "
           "round trip \\d+ ms\\nverified at 4800 baud: "
            + Stamp + " address 9: 25\\.3 °C · 62\\.5 %RH, round trip \\d+ ms\\n"
        << QString() << Frames {configurationRequest(1, 9, 4800), readRequest(9)} << 9 << 4800;
    // A spoiled copy still counts as the sensor's answer, as in the window, but confirms
    // nothing; it did not move.
    const QString notACopy = QStringLiteral(
        "configured address 1 to 9 at 4800 baud: 11 bytes that are not a copy of the "
        "request: [0-9A-F ]+, round trip \\d+ ms\\n");
    // Status 6 keeps "answered, but not confirmed" apart from a failed request, which is 1. What
    // was received goes to standard output, the advice to standard error.
    QTest::newRow("configure: answered, not confirmed")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800"} << Fault::BadCrc
        << 6 << notACopy
        << cli
            + "the answer does not confirm the change; --verify reads the sensor at address 9, "
              "4800 baud\\n"
        << Frames {configurationRequest(1, 9, 4800)} << 1 << 9600;
    // The order of the frames is the check: the change, then a read at the new place, then one at
    // the old place once the new one stayed silent. An answer at the old place gives status 7, as
    // the sensor is known not to have moved.
    QTest::newRow("configure --verify: the sensor stays where it was")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800", "--verify"}
        << Fault::BadCrc << 7 << notACopy
        << cli
            + "not answering at address 9, 4800 baud \\(no reply within 500 ms\\); still "
              "answering at address 1, 9600 baud: it did not take the change\\n"
        << Frames {configurationRequest(1, 9, 4800), readRequest(9), readRequest(1)} << 1 << 9600;
    // Silence to the change itself does not end the run when --verify is given: both places are
    // still read. With neither answering, the status is 1, not 7, because nothing is known about
    // where the sensor is.
    QTest::newRow("configure --verify: answering at neither")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800", "--verify"}
        << Fault::NoReply << 1 << QString()
        << cli + "configuring address 1 to 9 at 4800 baud failed: no reply within 500 ms\\n" + cli
            + "not answering at address 9, 4800 baud \\(no reply within 500 ms\\), nor "
              "at address 1, 9600 baud \\(no reply within 500 ms\\): answering at "
              "neither: check the wiring, or th-sensor-cli find\\n"
        << Frames {configurationRequest(1, 9, 4800), readRequest(9), readRequest(1)} << 1 << 9600;
    // A refusal settles the matter, so --verify sends no reads after it and the line carries one
    // frame. The exception here is 3, while the same fault gives 2 for a read.
    QTest::newRow("configure: refused")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800", "--verify"}
        << Fault::Refuses << 1 << QString()
        << cli
            + "configuring address 1 to 9 at 4800 baud failed: refused: exception 3, illegal "
              "data value\\n"
        << Frames {configurationRequest(1, 9, 4800)} << 1 << 9600;
    QTest::newRow("configure: no reply")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800"} << Fault::NoReply
        << 1 << QString()
        << cli + "configuring address 1 to 9 at 4800 baud failed: no reply within 500 ms\\n"
        << Frames {configurationRequest(1, 9, 4800)} << 1 << 9600;
    QTest::newRow("configure --new-address x")
        << configure + QStringList {"--new-address", "x", "--new-baud", "4800"} << Fault::None << 2
        << QString() << cli + "--new-address: 'x' is not a valid integer value" + tryHelp << nothing
        << 1 << 9600;
    for (const char *address : {"0", "248", "250", "300"}) {
        QTest::addRow("configure --new-address %s", address)
            << configure + QStringList {"--new-address", address, "--new-baud", "4800"}
            << Fault::None << 2 << QString()
            << cli + "--new-address takes " + addresses + ", not '" + address + "'" + tryHelp
            << nothing << 1 << 9600;
    }
    // For the present address configure names a wider range, 0 to 255, than the 1 to 247 that read
    // accepts. The message comes without the pointer to --help that the other refused arguments
    // get, though the status is 2 all the same.
    QTest::newRow("configure --address 300: the frame's own check")
        << QStringList {"configure",     "--port", "PORT",       "--address", "300",
                        "--new-address", "9",      "--new-baud", "4800"}
        << Fault::None << 2 << QString() << cli + "'300' is not a valid address \\(0 to 255\\)\\n"
        << nothing << 1 << 9600;
    QTest::newRow("configure --new-baud 300")
        << configure + QStringList {"--new-address", "9", "--new-baud", "300"} << Fault::None << 2
        << QString() << cli + "--new-baud takes " + rates + ", not '300'" + tryHelp << nothing << 1
        << 9600;
    QTest::newRow("configure --baud 0")
        << configure + QStringList {"--new-address", "9", "--new-baud", "4800", "--baud", "0"}
        << Fault::None << 2 << QString() << cli + "--baud takes " + rates + ", not '0'" + tryHelp
        << nothing << 1 << 9600;
    QTest::newRow("configure: an absent port")
        << QStringList {"configure",     "--port", absent,       "--address", "1",
                        "--new-address", "9",      "--new-baud", "4800"}
        << Fault::None << 3 << QString() << cli + absent + " does not exist\\. [^\\n]+\\n"
        << nothing << 1 << 9600;

    // The pattern fixes the first two commands and leaves the rest of the list open, so a new
    // command does not break this row.
    QTest::newRow("no command") << QStringList {} << Fault::None << 2 << QString()
                                << cli + "a command is needed: read, configure[^\\n]*" + tryHelp
                                << nothing << 1 << 9600;
    QTest::newRow("an unknown command")
        << QStringList {"reed", "--port", "PORT"} << Fault::None << 2 << QString()
        << cli + "'reed' is not a command" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("read without --port")
        << QStringList {"read"} << Fault::None << 2 << QString()
        << cli + "read needs --port" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("read --count 0")
        << read + QStringList {"--count", "0"} << Fault::None << 2 << QString()
        << cli + "--count takes 1 to 1000000000, not '0'" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("read --count with --watch")
        << read + QStringList {"--count", "2", "--watch"} << Fault::None << 2 << QString()
        << cli + "--count and --watch exclude each other" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("read --format xml")
        << read + QStringList {"--format", "xml"} << Fault::None << 2 << QString()
        << cli + "'xml' is not a format: text, csv or json" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("an option of another command")
        << read + QStringList {"--verify"} << Fault::None << 2 << QString()
        << cli + "'--verify' is not an option of read" + tryHelp << nothing << 1 << 9600;
    QTest::newRow("configure without --new-baud")
        << configure + QStringList {"--new-address", "9"} << Fault::None << 2 << QString()
        << cli + "configure needs --new-baud" + tryHelp << nothing << 1 << 9600;
    // Two numbers with a dot between them are required and the rest of the line is free, so the
    // row holds across releases.
    QTest::newRow("--version") << QStringList {"--version"} << Fault::None << 0
                               << "th-sensor-cli \\d+\\.\\d+[^\\n]*\\n"
                               << QString() << nothing << 1 << 9600;
}

// Plays one row: a sensor with at most one fault, one run of the program, then the texts, the
// status, the frames in their order, and where the sensor stands afterwards.
void TestCli::command()
{
    QFETCH(QStringList, arguments);
    QFETCH(Fault, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(Frames, line);
    QFETCH(int, addressAfter);
    QFETCH(int, baudAfter);

    VirtualSensor::Options o = wholeReplies();
    // Values are in tenths: 253 is the 25.3 °C and 625 the 62.5 %RH that the rows expect in the
    // output.
    o.temperature = 253;
    o.humidity = 625;
    o.noReply = fault == Fault::NoReply;
    o.exceptionReply = fault == Fault::Refuses;
    o.badCrc = fault == Fault::BadCrc;
    o.echo = fault == Fault::Echo;
    VirtualSensor sensor(o);
    QVERIFY2(sensor.isValid(), qPrintable(sensor.errorString()));
    Frames received;
    // Connected before the program starts, so that the first frame is in the list too. Frames are
    // added while runCli turns the event loop.
    connect(&sensor, &VirtualSensor::frameReceived, this,
            [&](const QByteArray &frame) { received << frame; });

    const Run run = runCli(withPort(arguments, sensor.devicePath()));
    expectMatch(run.out, out);
    expectMatch(run.err, err);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(received, line);
    // Asked of the sensor and not read from the program's output, so a claim to have configured it
    // cannot pass for the change itself.
    QCOMPARE(sensor.address(), addressAfter);
    QCOMPARE(sensor.baudRate(), baudAfter);
}

void TestCli::formatsParseBack_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("json") << "json";
    QTest::newRow("csv") << "csv";
}

// Reads the output back as a consumer would, in CSV and in JSON, and holds both to the same names
// and values. Two readings are asked for so that the header is seen to come once and each reading
// to have a line to itself.
void TestCli::formatsParseBack()
{
    QFETCH(QString, format);
    VirtualSensor::Options o = wholeReplies();
    o.temperature = -1; // -0.1 °C: a sign and a fraction, in a region with a decimal comma
    o.humidity = 640; // a whole number, with its decimal all the same: "64.0"
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());

    const Run run
        = runCli({"read", "--port", sensor.devicePath(), "--count", "2", "--format", format});
    QCOMPARE(run.exitCode, 0);
    // Splitting "a\nb\n" gives "a", "b" and an empty last part. That last part is taken off next;
    // if it were not empty, the final line would lack its newline.
    QStringList lines = run.out.split(u'\n');
    QCOMPARE(lines.takeLast(), QString()); // every line ends
    if (format == u"csv") {
        // The header names the register table's values; a plain split is the CSV reader for
        // fields that hold no quotes (the reason's quoting is checked on its own).
        QCOMPARE(lines.takeFirst(),
                 QStringLiteral("time,address,temperature,humidity,outcome,round_trip_ms,"
                                "reason"));
        QCOMPARE(lines.size(), 2);
        for (const QString &line : lines) {
            const QStringList fields = line.split(u',');
            // Also catches a decimal comma from the region: -0,1 and 64,0 in place of -0.1 and
            // 64.0 would make nine fields out of seven.
            QCOMPARE(fields.size(), 7);
            QVERIFY(QDateTime::fromString(fields[0], Qt::ISODateWithMs).isValid());
            QCOMPARE(fields.mid(1, 4), (QStringList {"1", "-0.1", "64.0", "answered"}));
            bool number = false;
            // Has to lie under 500, the default timeout, since an answered request cannot have
            // taken longer. The same number must then come back in the reason.
            const int roundTrip = fields[5].toInt(&number);
            QVERIFY2(number && roundTrip >= 0 && roundTrip < 500, qPrintable(fields[5]));
            QCOMPARE(fields[6], QStringLiteral("round trip %1 ms").arg(roundTrip));
        }
    } else {
        QCOMPARE(lines.size(), 2);
        for (const QString &line : lines) {
            // Looked for in the raw text because parsing loses the difference: 64 and 64.0 become
            // the same number. The comma behind it makes sure that the value ends there.
            QVERIFY2(line.contains(u"\"humidity\":64.0,"), qPrintable(line));
            QJsonParseError error {};
            // A line that does not parse gives an empty object, which is why the error is checked
            // before the values. QJsonObject hands out its keys sorted, so the list of names
            // further down is in alphabetical order and not in that of the output.
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8(), &error).object();
            QCOMPARE(error.error, QJsonParseError::NoError);
            QVERIFY(QDateTime::fromString(object["time"].toString(), Qt::ISODateWithMs).isValid());
            QCOMPARE(object["address"].toInt(), 1);
            // QCOMPARE allows doubles a tiny relative difference, so -0.1, which has no exact
            // binary form, can be compared directly.
            QCOMPARE(object["temperature"].toDouble(), -0.1);
            QCOMPARE(object["humidity"].toDouble(), 64.0);
            QCOMPARE(object["outcome"].toString(), QStringLiteral("answered"));
            // The CSV header's names, no more and no fewer.
            QCOMPARE(object.keys(),
                     (QStringList {"address", "humidity", "outcome", "reason", "round_trip_ms",
                                   "temperature", "time"}));
            // Checked before the conversion that follows, because toInt gives 0 for a value that
            // is a string or null and would hide the wrong type.
            QVERIFY(object["round_trip_ms"].isDouble());
            QCOMPARE(object["reason"].toString(),
                     QStringLiteral("round trip %1 ms").arg(object["round_trip_ms"].toInt()));
        }
    }
}

// The expected result comes from the two numbers. Of the eight rows only 600 ms late against a
// timeout of 500 goes unanswered; the same 600 ms are in time for 1000. The row with 490 against
// 500 leaves just 10 ms between the two.
void TestCli::replyTiming_data()
{
    QTest::addColumn<int>("lateMs"); // from the request's end to the reply's first byte
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("answered");
    for (const int timeout : {500, 1000}) {
        for (const int late : {10, 300, 490, 600})
            QTest::addRow("%d ms late, --timeout %d", late, timeout)
                << late << timeout << (late < timeout);
    }
}

// One line and one outcome a request, the true round trip; a reply after the timeout is
// late bytes on standard error, never a second outcome.
void TestCli::replyTiming()
{
    QFETCH(int, lateMs);
    QFETCH(int, timeoutMs);
    QFETCH(bool, answered);
    VirtualSensor::Options o = wholeReplies();
    // With no turnaround of its own the sensor's delay is what lateBy says, so the measured round
    // trip can be held against it.
    o.turnaround = 0ms;
    o.lateBy = std::chrono::milliseconds(lateMs);
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());

    const Run run = runCli({"read", "-p", sensor.devicePath(), "-c", "2", "-l", "1000", "-t",
                            QString::number(timeoutMs), "-f", "json"});
    const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    for (const QString &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        QCOMPARE(object["outcome"].toString(), answered ? "answered" : "no-reply");
        if (answered) {
            // The request's 8.3 ms on the line are counted, which a pseudo-terminal does not
            // take; the sensor's own frame gap is on top.
            const int roundTrip = object["round_trip_ms"].toInt();
            // Eight bytes of ten bits at 9600 baud are 8.3 ms, rounded up to 9 for the lower
            // bound. The upper one leaves 150 ms for a busy machine. For a reply 300 ms late, 291
            // to 450 ms are accepted.
            QVERIFY2(roundTrip >= lateMs - 9 && roundTrip <= lateMs + 150, qPrintable(line));
        } else {
            // No reply has no round trip. It must be null and not 0, which would read as an
            // instant answer.
            QVERIFY(object["round_trip_ms"].isNull());
        }
    }
    QCOMPARE(run.exitCode, answered ? 0 : 1);
    // In the pattern for the failed run the seventeen characters after "01 03 04" are the six
    // bytes left of the nine-byte reply: twelve digits and five blanks. The second line about late
    // bytes is optional, as the run may end before the second reply arrives.
    if (answered) {
        QCOMPARE(run.err, QStringLiteral("th-sensor-cli: 2 requests, 0 failed\n"));
    } else {
        // The first reply comes before the second request, which waits for the line's
        // silence after it.
        expectMatch(run.err,
                    QStringLiteral("th-sensor-cli: address 1: no reply within %1 ms\n"
                                   "th-sensor-cli: late bytes, \\d+ ms after the request was "
                                   "given up, ignored: 01 03 04 [0-9A-F ]{17}\n"
                                   "th-sensor-cli: address 1: no reply within %1 ms\n"
                                   "(th-sensor-cli: late bytes[^\n]*\n)?"
                                   "th-sensor-cli: 2 requests, 2 failed\n")
                        .arg(timeoutMs));
    }
}

void TestCli::replyInPieces_data()
{
    QTest::addColumn<int>("gapMs"); // between the reply's 4th and 5th byte, at 2400 baud
    QTest::addColumn<int>("byteTimeoutMs"); // 0: the default, 50
    QTest::addColumn<bool>("answered");
    // 3.5 characters at 2400 baud are 14.6 ms: a USB adapter's pieces come further apart.
    QTest::newRow("a gap under 3.5 characters: one reply") << 5 << 0 << true;
    QTest::newRow("a gap over 3.5 characters, under the byte allowance: one reply")
        << 30 << 0 << true;
    // The first four bytes come, then nothing for 70 ms against an allowance of 20. So those four
    // are judged as the reply and found too short, and the five that follow belong to no request.
    QTest::newRow("a gap over --byte-timeout: a short reply, then stray bytes")
        << 70 << 20 << false;
}

// Cuts a reply in two at its fourth byte and checks how long the program waits for the rest. The
// same two requests are made in each row; the expected lines differ with whether the gap fits the
// allowance.
void TestCli::replyInPieces()
{
    QFETCH(int, gapMs);
    QFETCH(int, byteTimeoutMs);
    QFETCH(bool, answered);
    VirtualSensor::Options o = wholeReplies();
    o.baudRate = 2400;
    o.temperature = 253;
    o.humidity = 625;
    o.splitGap = std::chrono::milliseconds(gapMs);
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());

    QStringList arguments {"read", "-p", sensor.devicePath(), "-b", "2400", "-c", "2", "-l", "300",
                           "-f",   "csv"};
    // Left out when the row says 0, so that the first two rows run with the program's default and
    // not with a value given here.
    if (byteTimeoutMs > 0)
        arguments << "--byte-timeout" << QString::number(byteTimeoutMs);
    const Run run = runCli(arguments);
    QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    // The header and one line for each of the two requests. The pieces of a split reply must not
    // become lines of their own.
    QCOMPARE(lines.size(), 3);
    lines.removeFirst();
    for (const QString &line : std::as_const(lines)) {
        // A rejected reply leaves temperature and humidity empty, hence the three commas in a row,
        // but it still has a round trip, unlike a request without an answer.
        if (answered)
            expectMatch(line,
                        Stamp
                            + QStringLiteral(",1,25\\.3,62\\.5,answered,\\d+,round "
                                             "trip \\d+ ms"));
        else
            expectMatch(line,
                        Stamp
                            + QStringLiteral(",1,,,rejected,\\d+,a reply too short: 4 "
                                             "bytes"));
    }
    QCOMPARE(run.exitCode, answered ? 0 : 1);
    // For the failed run there are two lines about short replies and one or two about stray bytes,
    // since the end may cut off the last; that makes the three to four repeats. Fourteen
    // characters are the five stray bytes: ten digits and four blanks.
    if (answered)
        QCOMPARE(run.err, QStringLiteral("th-sensor-cli: 2 requests, 0 failed\n"));
    else
        expectMatch(run.err,
                    QStringLiteral("(th-sensor-cli: (address 1: a reply too short: 4 bytes|stray "
                                   "bytes that no request waited for, ignored: [0-9A-F ]{14})\n)"
                                   "{3,4}th-sensor-cli: 2 requests, 2 failed\n"));
    // The pattern above accepts its two kinds of line in any mixture, so the presence of a line
    // about stray bytes has to be asked for on its own.
    if (!answered)
        QVERIFY2(run.err.contains(u"stray bytes that no request waited for, ignored: "),
                 qPrintable(run.err));
}

// Each address in turn within each interval, one line each; one silent address fails the
// run and only its own lines.
void TestCli::severalAddresses()
{
    VirtualSensor::Options o = wholeReplies();
    o.temperature = 253;
    o.humidity = 625;
    // Together with the sensor itself at address 1 these leave 3 as the one silent address in
    // "1-3,7".
    o.neighbours = {VirtualSensor::Neighbour {2, 9600}, VirtualSensor::Neighbour {7, 9600}};
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    Frames received;
    connect(&sensor, &VirtualSensor::frameReceived, this,
            [&](const QByteArray &frame) { received << frame; });

    const Run run = runCli(
        {"read", "--port", sensor.devicePath(), "--address", "1-3,7", "--count", "2", "-f", "csv"});
    QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    // The header and two rounds of four addresses.
    QCOMPARE(lines.size(), 9);
    lines.removeFirst();
    QStringList seen;
    for (const QString &line : std::as_const(lines)) {
        const QStringList fields = line.split(u',');
        // Joins the address and the outcome, as in "3:no-reply". A plain split is enough because
        // both stand ahead of the reason, the last field and the one that may hold commas.
        seen << fields[1] + u':' + fields[4];
    }
    QCOMPARE(seen,
             (QStringList {"1:answered", "2:answered", "3:no-reply", "7:answered", "1:answered",
                           "2:answered", "3:no-reply", "7:answered"}));
    // Both rounds start an interval apart.
    const auto at = [&](int i) {
        // The first field of the line, the time of the reading, with its milliseconds.
        return QDateTime::fromString(lines[i].section(u',', 0, 0), Qt::ISODateWithMs);
    };
    QVERIFY(qAbs(at(0).msecsTo(at(4)) - 1000) < 100);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err,
             QStringLiteral("th-sensor-cli: address 3: no reply within 500 ms\n"
                            "th-sensor-cli: address 3: no reply within 500 ms\n"
                            "th-sensor-cli: 8 requests, 2 failed\n"));
    // The silent address is asked again in the second round and in its place: one failure does not
    // drop it from the list.
    QCOMPARE(received,
             (Frames {readRequest(1), readRequest(2), readRequest(3), readRequest(7),
                      readRequest(1), readRequest(2), readRequest(3), readRequest(7)}));
}

void TestCli::repliesInAnAdaptersPieces_data()
{
    QTest::addColumn<QString>("addresses");
    QTest::addColumn<int>("count");
    QTest::newRow("read -c 3, one sensor") << "1" << 3;
    QTest::newRow("read -a 1-5 -c 2, five sensors on the line") << "1-5" << 2;
}

// Replies in three pieces 16 ms apart, as a USB adapter hands them over: each is one reply,
// and no request goes on the line while one is coming.
void TestCli::repliesInAnAdaptersPieces()
{
    QFETCH(QString, addresses);
    QFETCH(int, count);
    VirtualSensor::Options o = wholeReplies();
    o.pieces = 3;
    // At 9600 baud 3.5 characters take 3.6 ms, so a reader that ended a reply at such a gap would
    // cut this one in three. The 16 ms stay well under the default byte allowance of 50.
    o.pieceGap = 16ms;
    // The line has all five devices in both rows. In the row for one sensor the other four are
    // simply not asked.
    for (int address = 2; address <= 5; ++address)
        o.neighbours.push_back(VirtualSensor::Neighbour {address, 9600});
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    // Moments in nanoseconds: one for each request the sensor received, and the first and last
    // byte of each reply. The run goes by first, and the two lists are compared afterwards.
    QList<qint64> requestsAt;
    QList<std::pair<qint64, qint64>> replies;
    connect(&sensor, &VirtualSensor::frameReceived, this,
            [&](const QByteArray &, qint64 ns) { requestsAt << ns; });
    connect(&sensor, &VirtualSensor::replyOnLine, this,
            [&](const QByteArray &, qint64 firstNs, qint64 lastNs) {
                replies << std::pair {firstNs, lastNs};
            });

    const Run run = runCli({"read", "-p", sensor.devicePath(), "-a", addresses, "-c",
                            QString::number(count), "-f", "csv"});
    // Three requests for the row with one address, ten for five addresses read twice.
    const int requests = (addresses == u"1" ? 1 : 5) * count;
    QCOMPARE(run.exitCode, 0);
    QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), requests + 1);
    lines.removeFirst();
    for (const QString &line : std::as_const(lines))
        QCOMPARE(line.section(u',', 4, 4), QStringLiteral("answered"));
    QCOMPARE(run.err, QStringLiteral("th-sensor-cli: %1 requests, 0 failed\n").arg(requests));
    // Both lists have to be complete, or the comparison below could pass with nothing to compare.
    QCOMPARE(requestsAt.size(), requests);
    QCOMPARE(replies.size(), requests);
    // Each request is held against each reply, not just against the one before it. A request at
    // the very first or last moment of a reply counts as inside it. The message turns nanoseconds
    // into milliseconds.
    for (const qint64 at : std::as_const(requestsAt)) {
        for (const auto &[from, to] : std::as_const(replies))
            QVERIFY2(at < from || at > to,
                     qPrintable(QStringLiteral("a request came %1 ms into a reply of %2 ms")
                                    .arg((at - from) / 1e6)
                                    .arg((to - from) / 1e6)));
    }
}

void TestCli::configurationAcknowledged_data()
{
    QTest::addColumn<bool>("rightCrc");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("an acknowledgement with a right CRC confirms") << true << 0;
    QTest::newRow("one with a wrong CRC does not") << false << 6;
}

// A device that acknowledges a write as Modbus writes are acknowledged: the request's first
// six bytes and their CRC.
void TestCli::configurationAcknowledged()
{
    QFETCH(bool, rightCrc);
    QFETCH(int, exitCode);
    // A bare pseudo-terminal, because the answer wanted here is not the copy of the request that
    // the virtual sensor gives in the other tests. The bytes are written by hand.
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    QProcess process;
    prepare(process,
            {"configure", "-p", pty.slavePath(), "-a", "1", "--new-address", "9", "--new-baud",
             "4800"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    const QByteArray request = configurationRequest(1, 9, 4800);
    // The request is awaited in full before the answer is written; bytes sent earlier would reach
    // the program before there was a request to answer.
    QCOMPARE(pty.awaitBytes(int(request.size()), 5s), request);
    // Six bytes and a CRC of two make eight, against the eleven of the request, so the program has
    // to tell this answer from a copy by more than its first bytes.
    const QByteArray acknowledgement = withCrc(request.first(6));
    pty.write(rightCrc ? acknowledgement : withBadCrc(acknowledgement));
    QVERIFY(finished.wait(5000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // A wrong CRC makes it eight bytes of no known meaning, printed as they came: sixteen digits
    // and seven blanks are the 23 characters of the pattern.
    if (rightCrc)
        expectMatch(out,
                    QStringLiteral("configured address 1 to 9 at 4800 baud: the sensor "
                                   "acknowledged the request, round trip \\d+ ms\n"));
    else
        expectMatch(out,
                    QStringLiteral("configured address 1 to 9 at 4800 baud: 8 bytes: "
                                   "[0-9A-F ]{23} \\(a sensor answering at its new rate looks "
                                   "like this\\), round trip \\d+ ms\n"));
}

void TestCli::portWithoutPermission()
{
    // Changing the device's group and running the program as another user both need root, so
    // elsewhere the test is skipped and not failed.
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run it as a user without rights to the port");
    VirtualSensor sensor(VirtualSensor::Options {});
    QVERIFY(sensor.isValid());
    const QString device = sensor.devicePath();
    // Has to stay 0: the program is turned away when it opens the port, so no request can have
    // gone out.
    int frames = 0;
    connect(&sensor, &VirtualSensor::frameReceived, this, [&] { ++frames; });
    // A serial device as Debian has them: root's, read-write for the group dialout.
    QVERIFY(QProcess::execute("chgrp", {"dialout", device}) == 0);
    QVERIFY(QFile::setPermissions(
        device, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup));
    // Run from a folder that user may enter, wherever the build is.
    QTemporaryDir shared;
    // The build folder may lie where the other user may not go, and a temporary folder is open to
    // its owner alone. So the program is copied, and the folder and the copy are then opened for
    // reading and execution by everyone.
    const QString copy = shared.filePath("th-sensor-cli");
    QVERIFY(QFile::copy(TH_SENSOR_CLI, copy));
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(shared.path(), everyone));
    QVERIFY(QFile::setPermissions(copy, everyone));

    // The user and group are both 65534, and the supplementary groups are cleared. Without that
    // last step the child could keep a membership of root's that opens the port, and the refusal
    // would not come.
    const Run run = runCli({"read", "--port", device}, copy,
                           {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    QCOMPARE(run.err,
             QStringLiteral("th-sensor-cli: You may not open %1: it "
                            "belongs to the group dialout, and you are not in it. Ask an "
                            "administrator to add you with usermod -aG dialout nobody then log "
                            "out and in again.\n")
                 .arg(device));
    QCOMPARE(run.out, QString());
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(frames, 0);
}

// Gives the program one good reading and then takes the line away. The loss must end a watch that
// would otherwise run on, with the status of a port that cannot be used.
void TestCli::portLostDuringWatch()
{
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    QProcess process;
    prepare(process, {"read", "--port", pty.slavePath(), "--watch"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QCOMPARE(pty.awaitBytes(int(ReadRequest1.size()), 5s), ReadRequest1);
    pty.write(Reply253_625);
    // The reading has to be out before the line is cut. Otherwise the output would be empty and
    // the summary would not count one request without a failure.
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 3000);
    pty.hangUp();
    QVERIFY(finished.wait(5000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 3);
    expectMatch(QString::fromUtf8(process.readAllStandardOutput()), Answered253);
    // The line's far end gone reads as either, as the kernel has it.
    expectMatch(QString::fromUtf8(process.readAllStandardError()),
                QStringLiteral("th-sensor-cli: serial port %1 was lost \\((the device is gone|"
                               "reading from it failed)\\)\n"
                               "th-sensor-cli: 1 request, 0 failed\n")
                    .arg(QRegularExpression::escape(pty.slavePath())));
}

void TestCli::signalEndsWatchCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// Signals a watch after its first reading. It must leave as if it had finished: a normal exit, the
// summary, status 0, and the port free for the next run.
void TestCli::signalEndsWatchCleanly()
{
    QFETCH(int, signalNumber);
    VirtualSensor::Options o = wholeReplies();
    o.temperature = 253;
    o.humidity = 625;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    QProcess process;
    prepare(process, {"read", "--port", sensor.devicePath(), "--watch", "--format", "json"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 3000);
    // Qt SerialPort locks the device where it may; the lock must go with the port.
    const QString lock = lockFileOf(sensor.devicePath(), process.processId());
    // Where the lock folder can be written to, a lock must have been found. Otherwise the check
    // for its removal further down would be skipped and the test would pass without having looked.
    if (QFileInfo(QStringLiteral("/var/lock/")).isWritable())
        QVERIFY(!lock.isEmpty());
    ::kill(pid_t(process.processId()), signalNumber);
    QVERIFY(finished.wait(5000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // One or two requests, as the signal may come before or after the second one has been
    // answered.
    expectMatch(QString::fromUtf8(process.readAllStandardError()),
                QStringLiteral("th-sensor-cli: [12] requests?, 0 failed\\n"));
    // A watch has no end of its own, so being stopped between requests counts as success. Stopped
    // while a reply is awaited it is 5, as signalWhileWaiting checks.
    QCOMPARE(process.exitCode(), 0);
    if (!lock.isEmpty())
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
    // The port is free again: a second run opens it.
    QCOMPARE(runCli({"read", "--port", sensor.devicePath()}).exitCode, 0);
}

void TestCli::find_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("baudRate"); // the sensor's, at address 1
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    // The time a search took differs from run to run, so whole seconds and seconds with one
    // decimal both fit.
    const QString after = QStringLiteral(", after \\d+(\\.\\d)? s\\n");
    const QStringList find {"find", "--port", "PORT"};
    const QString absent = "/dev/" + thisRunsName("th-sensor-absent");
    // No rate is given, and the sensor is not at 9600: it has to be found by trying.
    QTest::newRow("find: the sensor at 4800 baud")
        << find << 4800 << Fault::None << 0
        << "address 1 at 4800 baud: 25\\.3 °C · 62\\.5 %RH" + after << QString();
    // The braces are escaped because a pattern reads them as a repeat count. The order of the
    // names is fixed by this pattern, unlike in formatsParseBack, where the parsed object does not
    // keep it.
    QTest::newRow("find --format json")
        << find + QStringList {"--format", "json"} << 4800 << Fault::None << 0
        << QStringLiteral(
               "\\{\"address\":1,\"baud\":4800,\"temperature\":25\\.3,\"humidity\":62\\.5,"
               "\"answer\":\"reading\",\"reason\":\"answered\",\"after_ms\":\\d+\\}\\n")
        << QString();
    QTest::newRow("find --format csv")
        << find + QStringList {"--format", "csv"} << 2400 << Fault::None << 0
        << QStringLiteral("address,baud,temperature,humidity,answer,reason,after_ms\\n"
                          "1,2400,25\\.3,62\\.5,reading,answered,\\d+\\n")
        << QString();
    // A refusal is an answer and proves that a device is there, so the search succeeds with status
    // 0. The same reply fails a read with status 1.
    QTest::newRow("find: a device that refuses reads is found")
        << find << 9600 << Fault::Refuses << 0
        << "address 1 at 9600 baud: refused: exception 2, illegal data address" + after
        << QString();
    QTest::newRow("find --allowance 0")
        << find + QStringList {"--allowance", "0"} << 9600 << Fault::None << 2 << QString()
        << QStringLiteral("th-sensor-cli: --allowance takes 1 to 10000, not '0'\\n"
                          "Try 'th-sensor-cli --help'\\.\\n");
    QTest::newRow("find -t 0") << find + QStringList {"-t", "0"} << 9600 << Fault::None << 2
                               << QString()
                               << QStringLiteral(
                                      "th-sensor-cli: --timeout takes 1 to 60000, not '0'\\n"
                                      "Try 'th-sensor-cli --help'\\.\\n");
    // For find both options set one and the same wait, so giving both is refused, even with equal
    // values as here.
    QTest::newRow("find --timeout with --allowance")
        << find + QStringList {"--timeout", "80", "--allowance", "80"} << 9600 << Fault::None << 2
        << QString()
        << QStringLiteral("th-sensor-cli: --timeout and --allowance are the same wait: give one\\n"
                          "Try 'th-sensor-cli --help'\\.\\n");
    QTest::newRow("find -t 100 -f csv: the timeout is the allowance")
        << find + QStringList {"-t", "100", "-f", "csv"} << 19200 << Fault::None << 0
        << QStringLiteral("address,baud,temperature,humidity,answer,reason,after_ms\\n"
                          "1,19200,25\\.3,62\\.5,reading,answered,\\d+\\n")
        << QString();
    QTest::newRow("find: an absent port")
        << QStringList {"find", "--port", absent} << 9600 << Fault::None << 3 << QString()
        << "th-sensor-cli: " + absent + " does not exist\\. [^\\n]+\\n";
}

void TestCli::find()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, baudRate);
    QFETCH(Fault, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    VirtualSensor::Options o = wholeReplies();
    o.baudRate = baudRate;
    o.temperature = 253;
    o.humidity = 625;
    o.exceptionReply = fault == Fault::Refuses;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    // Each frame is compared below with a read request built from its own first byte, the address.
    // So a write or a damaged frame would show, while the order in which the search tries
    // addresses stays free.
    Frames received;
    connect(&sensor, &VirtualSensor::frameReceived, this,
            [&](const QByteArray &frame) { received << frame; });

    const Run run = runCli(withPort(arguments, sensor.devicePath()));
    expectMatch(run.out, out);
    expectMatch(run.err, err);
    QCOMPARE(run.exitCode, exitCode);
    // A search only ever reads; the sensor keeps its address and rate.
    for (const QByteArray &frame : std::as_const(received))
        QCOMPARE(frame, readRequest(std::uint8_t(frame.at(0))));
    QCOMPARE(sensor.address(), 1);
    QCOMPARE(sensor.baudRate(), baudRate);
}

void TestCli::findEndsOnSignal()
{
    VirtualSensor::Options o = wholeReplies();
    // A silent line keeps the search busy, so it is still under way when the signal comes.
    o.noReply = true;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    int frames = 0;
    connect(&sensor, &VirtualSensor::frameReceived, this, [&] { ++frames; });
    QProcess process;
    prepare(process, {"find", "--port", sensor.devicePath()});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    // Three requests on the line show that the search is running, not merely that the program has
    // started.
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 3, 5000);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(finished.wait(5000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Status 5 says that the search did not reach its end. Finding nothing must not look like a
    // completed search.
    QCOMPARE(process.exitCode(), 5);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    expectMatch(err,
                QStringLiteral("th-sensor-cli: stopped after \\d+ requests in \\d+(\\.\\d)? s; 0 "
                               "found\\n"));
    // Nothing after the signal: the line has what it said it sent, and no more. A request
    // written just before the signal reaches the sensor after the program has ended: the
    // sensor reads it, and closes its frame, in this event loop.
    const int sent = err.section(u' ', 3, 3).toInt();
    // The count is the fourth word of the message: "th-sensor-cli: stopped after 7 requests" gives
    // 7. A word that is no number would give 0 and fail here, before the comparison with the
    // frames.
    QVERIFY(sent >= 3);
    QTRY_COMPARE_WITH_TIMEOUT(frames, sent, 2000);
    // The counts are equal by now. The extra 300 ms give a request sent after the signal the time
    // to arrive and be noticed.
    QTest::qWait(300);
    QCOMPARE(frames, sent);
}

// Calls the formatting function directly, without a child or a line, since the outcome can be
// built by hand.
void TestCli::csvFieldsAreQuoted()
{
    RequestOutcome outcome;
    outcome.ending = Ending::Rejected;
    outcome.verdict.check = ReplyCheck::BadCrc;
    outcome.verdict.receivedCrc = {0xAA, 0xDD};
    outcome.verdict.computedCrc = {0xAA, 0x87};
    const ReadingLine line {QDateTime(QDate(2026, 12, 23), QTime(8, 30), Qt::UTC), 1, outcome};
    // The reason holds a comma, so it has to stand in quotes to remain one field. The empty
    // temperature and humidity keep their places, the round trip that was not set prints as 0, and
    // the time gets its milliseconds although none were given.
    QCOMPARE(readingLine(OutputFormat::Csv, line),
             QStringLiteral("2026-12-23T08:30:00.000Z,1,,,rejected,0,"
                            "\"wrong CRC: received AA DD, computed AA 87\""));
}

void TestCli::floodIsBounded_data()
{
    QTest::addColumn<bool>("network");
    QTest::newRow("a serial line that never falls silent") << false;
    QTest::newRow("tcp://, a raw peer sending as fast as it can") << true;
}

// Whatever the line sends, memory stays where it was, a line a second at most tells of it,
// and a signal ends the program at once.
void TestCli::floodIsBounded()
{
    QFETCH(bool, network);
    VirtualSensor::Options o = wholeReplies();
    o.flood = true;
    // Undoes the setting of wholeReplies for this test: the serial flood is to run with the
    // sensor's pacing on.
    o.pacing = true;
    // Created only in the serial row; in the network row the flood comes from the TCP server.
    std::unique_ptr<VirtualSensor> sensor;
    QTcpServer server;
    QList<QTcpSocket *> peers;
    const QByteArray chunk(64 * 1024, '\x55');
    qint64 flooded = 0;
    QString port;
    if (network) {
        // Port 0 lets the system choose a free one, which is read back for the address below, so
        // that runs side by side do not collide.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *peer = server.nextPendingConnection();
            peers << peer;
            // Tops the socket up until four chunks, 256 KiB, are waiting. The sender is thus never
            // short of data, and yet the queue in this process stays small however slowly the
            // program reads.
            const auto more = [&, peer] {
                while (peer->bytesToWrite() < 4 * chunk.size()) {
                    peer->write(chunk);
                    flooded += chunk.size();
                }
            };
            connect(peer, &QTcpSocket::bytesWritten, peer, more);
            // The first call has to be made by hand, since bytesWritten comes only after something
            // has been written.
            more();
        });
        port = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
    } else {
        sensor = std::make_unique<VirtualSensor>(o);
        QVERIFY(sensor->isValid());
        port = sensor->devicePath();
    }
    QProcess process;
    prepare(process, {"read", "--port", port, "--watch", "-t", "300", "-f", "csv"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(process.waitForStarted());
    // The base is taken after the program has started, with its libraries loaded and its buffers
    // in use. Taken earlier, the growth of an ordinary start would count as a leak.
    QTest::qWait(800);
    const qint64 idle = residentKb(process.processId());
    QVERIFY(idle > 0);
    QElapsedTimer run;
    run.start();
    // Keeps the highest of some thirty samples, one each 100 ms; a single sample at the end would
    // miss a peak that had gone down again.
    qint64 most = idle;
    while (run.elapsed() < 3000) {
        QTest::qWait(100);
        most = std::max(most, residentKb(process.processId()));
    }
    // The figures are in kB, so growth has to stay under 16 MB. In the network row more than 20 MB
    // were queued for the program, so one that kept what it received could go past the limit.
    QVERIFY2(most - idle < 16 * 1024,
             qPrintable(QStringLiteral("%1 kB, then %2 kB").arg(idle).arg(most)));
    if (network)
        QVERIFY(flooded > 20 * 1024 * 1024); // the peer did flood it
    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(finished.wait(1000));
    QVERIFY2(ending.elapsed() < 1000, qPrintable(QString::number(ending.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);

    const QStringList err = QString::fromUtf8(process.readAllStandardError()).split(u'\n');
    int strayLines = 0;
    for (const QString &line : err) {
        if (line.contains(u"stray bytes") || line.contains(u"late bytes")) {
            ++strayLines;
            // The line may show part of the bytes but not the whole flood; one that printed them
            // in full would grow with what was received.
            QVERIFY2(line.size() < 1000, qPrintable(line.left(200)));
        }
    }
    // The run lasted the 0.8 s before and 3 s of measuring, and its end adds one.
    QVERIFY2(strayLines >= 2 && strayLines <= 6, qPrintable(err.join(u'\n')));
    QVERIFY2(err.join(u'\n').contains(u"the line never fell silent"), qPrintable(err.join(u'\n')));
    qDeleteAll(peers);
}

// Noise in short bursts, ten a second, with silences between them: told a line a second at
// most, each with the bytes that came since the line before counted.
void TestCli::strayLinesAreOneASecond()
{
    PseudoTerminal line;
    QVERIFY(line.isValid());
    QTimer noise;
    int bursts = 0;
    connect(&noise, &QTimer::timeout, this, [&] {
        // Three bytes to a burst. The sums at the end rest on this number.
        line.write(QByteArray::fromHex("55aa01"));
        ++bursts;
    });
    QProcess process;
    // With 60 s between requests just one goes out in this test, and its 50 ms timeout has run out
    // before the first burst at 100 ms. So none of the noise can be taken for a reply.
    prepare(process, {"read", "--port", line.slavePath(), "--watch", "-l", "60000", "-t", "50"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(process.waitForStarted());
    QCOMPARE(line.awaitBytes(8, 3000ms), ReadRequest1); // its port is open
    noise.start(100);
    QElapsedTimer run;
    run.start();
    QTest::qWait(2500);
    noise.stop();
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(finished.wait(2000));
    // Rounded up to full seconds: a run of 2600 ms counts as 3, and up to 4 lines are then
    // accepted.
    const qint64 seconds = run.elapsed() / 1000 + 1;

    const QStringList err = QString::fromUtf8(process.readAllStandardError()).split(u'\n');
    // Late, the first: they come after the request was given up.
    const QStringList stray = err.filter(QRegularExpression(QStringLiteral("(stray|late) bytes")));
    QVERIFY2(!stray.isEmpty() && stray.size() <= seconds + 1, qPrintable(err.join(u'\n')));
    qsizetype told = 0;
    // A line that covers more bytes than it shows ends with their total, "(30 bytes in all)". One
    // without this ending shows the bytes in full.
    const QRegularExpression inAll(QStringLiteral("\\((\\d+) bytes in all\\)$"));
    for (const QString &text : std::as_const(stray)) {
        const QRegularExpressionMatch m = inAll.match(text);
        // Without a total the bytes are counted as printed. Behind the second colon of
        // "th-sensor-cli: stray bytes ..., ignored: 55 AA 01" stand three words, so three bytes.
        told += m.hasMatch() ? m.captured(1).toLongLong()
                             : text.section(u':', 2).split(u' ', Qt::SkipEmptyParts).size();
    }
    // Every burst is counted, the last perhaps cut off by the end.
    QVERIFY2(told >= 3 * (bursts - 1) && told <= 3 * bursts,
             qPrintable(QStringLiteral("%1 bytes told of %2 sent").arg(told).arg(3 * bursts)));
}

// A main with an event loop but without a display, which these tests do not need. The moc include
// that follows is required because the class with Q_OBJECT is declared in a source file; the slots
// defined after it are members like the rest.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"

void TestCli::outputThatCannotBeWritten_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("closed"); // descriptors 0 and 1 closed, else output to /dev/full
    QTest::addColumn<QString>("err");
    // In the words of the region the program runs in, where the system has it.
    const locale_t region = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0));
    // Gives the system's text for an error in the region the child is told to use. Where that
    // locale is not installed newlocale returns null, and the text comes from this process's own
    // locale. The text is copied into a QString at once, so it outlives the freelocale below.
    const auto said = [region](int error) {
        return QString::fromUtf8(region ? strerror_l(error, region) : std::strerror(error));
    };
    // ENOSPC is what a write to /dev/full gives, EBADF what a write to a closed descriptor gives.
    const QString full = said(ENOSPC);
    const QString closed = said(EBADF);
    if (region)
        freelocale(region);
    QTest::newRow("read > /dev/full") << QStringList {"read", "--port", "PORT"} << false
                                      << "th-sensor-cli: cannot write the readings: " + full + "\n";
    // Five readings are asked for and one request is counted: the first failed write ends the run,
    // as further readings would have nowhere to go.
    QTest::newRow("read --count 5 <&- >&-")
        << QStringList {"read", "--port", "PORT", "--count", "5"} << true
        << "th-sensor-cli: cannot write the readings: " + closed
            + "\nth-sensor-cli: 1 request, 0 failed\n";
    QTest::newRow("--help > /dev/full") << QStringList {"--help"} << false
                                        << "th-sensor-cli: cannot write the answer: " + full + "\n";
    QTest::newRow("--version >&-") << QStringList {"--version"} << true
                                   << "th-sensor-cli: cannot write the answer: " + closed + "\n";
}

// Starts the program with a standard output that cannot take anything and expects it to say so on
// standard error and leave with 4, not to end as if the output had arrived.
void TestCli::outputThatCannotBeWritten()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, closed);
    QFETCH(QString, err);
    VirtualSensor sensor(wholeReplies()); // whole replies: this process may be busy
    QVERIFY(sensor.isValid());
    QProcess process;
    prepare(process, withPort(arguments, sensor.devicePath()));
    // The modifier runs in the child after QProcess has set up its channels and before the program
    // is loaded, so it closes what the program would have inherited. Between fork and exec only
    // async-signal-safe calls such as close are allowed. /dev/full, in the other case, opens
    // normally and fails at the first write.
    if (closed)
        process.setChildProcessModifier([] {
            ::close(0);
            ::close(1);
        });
    else
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), err);
    QCOMPARE(process.exitCode(), 4);
}

void TestCli::closedReaderEndsQuietly_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("read --watch | head -1") << QStringList {"read", "--port", "PORT", "--watch"};
    QTest::newRow("read -c 3 | head -1") << QStringList {"read", "--port", "PORT", "-c", "3"};
    QTest::newRow("find --all | head -1") << QStringList {"find", "--port", "PORT", "--all"};
}

void TestCli::closedReaderEndsQuietly()
{
    QFETCH(QStringList, arguments);
    // One sensor: find --all has no second line to write, and searches on for a minute.
    VirtualSensor sensor(wholeReplies()); // whole replies: this process may be busy
    QVERIFY(sensor.isValid());
    int pipeFds[2];
    // Close-on-exec keeps the read end out of the child. If the program held a read end itself,
    // its pipe would still have a reader after the test has closed its own, and the loss could not
    // be noticed.
    QVERIFY(::pipe2(pipeFds, O_CLOEXEC) == 0);
    // Closes the read end if a check fails on the way. On the normal path the descriptor has been
    // replaced by -1 by then, so it is not closed twice.
    const auto closePipe = qScopeGuard([&] {
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
    });
    QProcess process;
    prepare(process, withPort(arguments, sensor.devicePath()));
    const int writeEnd = pipeFds[1];
    // Puts the pipe in the place of the standard output that QProcess has set up. The copy made by
    // dup2 is not close-on-exec, so it is the one descriptor of this pipe that the program keeps.
    process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, 1); });
    QSignalSpy finished(&process, &QProcess::finished);
    // The child has its own copy of the write end once it is forked, so this process gives up its
    // copy right after. Were it kept, a child that died early would leave the pipe open and the
    // reader waiting.
    process.start();
    ::close(pipeFds[1]);
    QVERIFY(process.waitForStarted());
    // Its first line, then the reader goes, as head does.
    QSocketNotifier readable(pipeFds[0], QSocketNotifier::Read);
    QSignalSpy ready(&readable, &QSocketNotifier::activated);
    // Waits in the event loop, which the sensor needs to answer, and not in a blocking read.
    QVERIFY(ready.wait(15000));
    char first[256];
    QVERIFY(::read(pipeFds[0], first, sizeof first) > 0);
    // Looked up while the program still runs: the lock has to be known before the end to see that
    // it has gone afterwards, and QProcess reports no process number once the child has ended.
    const QString lock = lockFileOf(sensor.devicePath(), process.processId());
    // The notifier has to stop before its descriptor is closed, or it would watch a number that is
    // no longer open or already belongs to something else.
    readable.setEnabled(false);
    QElapsedTimer clock;
    clock.start();
    ::close(std::exchange(pipeFds[0], -1));
    QVERIFY(finished.wait(5000));
    // One second is the limit even for find --all, which has no further line to write. So the
    // program has to notice the closed pipe itself and cannot wait for a write to fail.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 4);
    // Not a word more, the summary of the requests neither: the reader wanted no more.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString());
    if (!lock.isEmpty())
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
}

void TestCli::stalledReaderDoesNotHoldTheEnd_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("frames"); // requests sent before the signal
    QTest::newRow("read --watch") << QStringList {"read", "--port", "PORT", "--watch"} << 2;
    QTest::newRow("--help") << QStringList {"--help"} << 0;
}

// Standard output a pipe that is full and that nobody reads: the end does not wait for it.
void TestCli::stalledReaderDoesNotHoldTheEnd()
{
    QFETCH(QStringList, arguments);
    // For --help this is 0, as that sends nothing. The wait before the signal then depends on the
    // program having taken SIGTERM alone.
    QFETCH(int, frames);
    VirtualSensor sensor(wholeReplies()); // whole replies: this process may be busy
    QVERIFY(sensor.isValid());
    int received = 0;
    connect(&sensor, &VirtualSensor::frameReceived, this, [&] { ++received; });
    int pipeFds[2];
    // Non-blocking while the test fills the pipe, so that the write that no longer fits returns
    // and does not hold up the test itself.
    QVERIFY(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0);
    const auto closePipe = qScopeGuard([&] {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    });
    const QByteArray filler(4096, 'x');
    // Blocks of 4096 bytes, which is PIPE_BUF on Linux, go in whole or not at all. The loop ends
    // when there is no room for another, and the check of errno makes sure that this was the
    // reason.
    while (::write(pipeFds[1], filler.constData(), size_t(filler.size())) > 0) { }
    QCOMPARE(errno, EAGAIN);
    ::fcntl(pipeFds[1], F_SETFL, 0); // the program writes as to any pipe: blocking
    QProcess process;
    prepare(process, withPort(arguments, sensor.devicePath()));
    const int writeEnd = pipeFds[1];
    // The descriptor made by dup2 shares its status flags with the one here, so the blocking mode
    // restored above holds for the program too.
    process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, 1); });
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(process.waitForStarted());
    // Its second request went out: the first reading waits for the pipe meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(received >= frames && catchesSignal(process.processId(), SIGTERM),
                             10000);
    const QString lock = lockFileOf(sensor.devicePath(), process.processId());
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(finished.wait(5000));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The output was not delivered, but it was the signal that ended the run: status 5, not the 4
    // of a reader that has gone.
    QCOMPARE(process.exitCode(), 5);
    // Other lines, such as a summary, may come first. The last one has to say that output was
    // lost.
    expectMatch(QString::fromUtf8(process.readAllStandardError()),
                QStringLiteral("(.*\\n)*th-sensor-cli: stopped before the output was written\\n"));
    if (!lock.isEmpty())
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
}

void TestCli::signalWhileWaiting_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("err");
    // Compared as plain text, not as a pattern. It is the same with and without --verify: after
    // the signal no verifying reads are made.
    const QString configuring
        = QStringLiteral("th-sensor-cli: stopped while waiting for the configuration's answer: "
                         "the sensor may or may not have taken it; read it at both places\n");
    const QStringList configure {"configure",     "--port", "PORT",       "--address", "1",
                                 "--new-address", "9",      "--new-baud", "4800"};
    QTest::newRow("configure") << configure << configuring;
    QTest::newRow("configure --verify") << configure + QStringList {"--verify"} << configuring;
    // The request that was on the line is not counted, neither as made nor as failed, because its
    // outcome is unknown.
    QTest::newRow("read --watch")
        << QStringList {"read", "--port", "PORT", "--watch"}
        << QStringLiteral("th-sensor-cli: stopped while waiting for a reading's answer\n"
                          "th-sensor-cli: 0 requests, 0 failed\n");
}

// A signal while a reply is awaited: the outcome is not known, and the status says so.
void TestCli::signalWhileWaiting()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);
    VirtualSensor::Options o;
    o.noReply = true;
    VirtualSensor sensor(o);
    QVERIFY(sensor.isValid());
    int frames = 0;
    connect(&sensor, &VirtualSensor::frameReceived, this, [&] { ++frames; });
    QProcess process;
    prepare(process, withPort(arguments, sensor.devicePath()));
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    // The frame has arrived, so the program is now waiting for an answer that will not come. The
    // signal has to follow within the timeout; a delay put in here would let the request end as
    // "no reply" and change both message and status.
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 1, 10000);
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(finished.wait(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), err);
    QCOMPARE(process.exitCode(), 5);
}

// The delays spread the signal over the first moments after the handler is in place, so it can
// meet the opening of the port, the first request or the wait for its reply.
void TestCli::signalJustAfterStart_data()
{
    QTest::addColumn<int>("delayMs"); // after its main has taken SIGTERM
    for (const int ms : {0, 5, 20, 100})
        QTest::addRow("SIGTERM %d ms after main took it", ms) << ms;
}

// Never killed by the signal, whenever it comes; nothing left behind.
void TestCli::signalJustAfterStart()
{
    QFETCH(int, delayMs);
    VirtualSensor sensor(wholeReplies()); // whole replies: this process may be busy
    QVERIFY(sensor.isValid());
    QProcess process;
    prepare(process, {"read", "--port", sensor.devicePath(), "--watch"});
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    QVERIFY(process.waitForStarted());
    // Kept for later: the lock is looked up after the program has ended, when QProcess no longer
    // gives its number.
    const qint64 pid = process.processId();
    // Counted from the moment main has taken SIGTERM: until the dynamic loader has mapped Qt's
    // libraries and reached main (13 to 18 ms here for any Qt Widgets program, more under
    // load), the signal's default action holds, whatever the program does.
    QElapsedTimer clock;
    clock.start();
    // Polls without pause and without turning the event loop, so that the row with 0 ms sends its
    // signal as close to the handler's arrival as it can. The sensor does not answer meanwhile.
    // The limit of 20 s keeps a program that does not take the signal from holding the test.
    while (!catchesSignal(pid, SIGTERM) && clock.elapsed() < 20000) { }
    // qWait turns the event loop, so in the rows with a delay the sensor can answer a request that
    // comes in during it.
    if (delayMs > 0)
        QTest::qWait(delayMs);
    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(finished.wait(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    // Stopped with a reply on its way, it says so; else every request sent was answered.
    if (err.contains(QLatin1String("stopped while waiting")))
        QCOMPARE(process.exitCode(), 5);
    else
        QCOMPARE(process.exitCode(), 0);
    // Any lock with this process's number would have been left behind, since the process has
    // ended.
    QCOMPARE(lockFileOf(sensor.devicePath(), pid), QString());
}
