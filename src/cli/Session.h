// SPDX-License-Identifier: MIT
#pragma once

#include "cli/Invocation.h"
#include "comm/RtuExchange.h"
#include "platform/serial/TComm.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <map>

namespace thsensor {

class BusListener;
class Exception;
class Output;
struct HeardExchange;
class SensorSearch;
struct SearchHit;

enum ExitStatus {
    ExitAnswered = 0, // every request answered, the configuration confirmed, a sensor found
    ExitSensorFailed = 1, // no reply, refused, a bad reply
    ExitUsage = 2,
    ExitPortFailed = 3, // the port would not open, or was lost
    ExitCannotWrite = 4, // standard output failed: closed, full, an I/O error
    ExitInterrupted = 5, // a signal ended it before its outcome was known
    ExitNotConfirmed = 6, // configure: answered, but not with what confirms the change
    ExitChangeNotTaken = 7, // configure --verify: still answering at its old place
};

// One run of a command: its requests one at a time on the line, each reply framed as Modbus
// frames it, at the pace the person chose. Lines for programs go to `out`, what a person
// should know to `err`.
class Session : public QObject
{
    Q_OBJECT

public:
    Session(Invocation invocation, std::FILE *out, std::FILE *err, QObject *parent = nullptr);
    ~Session() override;

    // Checks the invocation, opens the port and sends the first request at once. False when
    // the run is over already; exitStatus() then says how it ended.
    bool start();
    // A signal asked the program to end: stop, close the port and sum up.
    void terminate();
    int exitStatus() const { return m_status; }
    bool isOver() const { return m_stage == Stage::Over; } // after start(): finished
    // Lines for programs go to `output` instead of `out`, from now on.
    void setOutput(Output *output);
    // What a person should know goes to `errors` instead of `err`, from now on.
    void setErrorOutput(Output *errors);
    // Standard output failed: nothing more goes there, and the run ends, or has ended, with
    // ExitCannotWrite.
    void outputFailed(int errorNumber);

signals:
    void finished(int status);

private:
    enum class Stage { Reading, Configuring, VerifyingNew, VerifyingOld, Finding, Listening, Over };

    bool startSearch();
    bool startListening();
    void takeHeard(const RequestOutcome &outcome, const HeardExchange &exchange);
    void takeNoise(qsizetype bytes, bool unbroken);
    void tellNoise();
    void tellNothingIntact(bool bytesHeard);
    void rateFound(std::int32_t baudRate);
    void noRateFound();
    QString listenSummary() const;
    void startRound();
    void sendRead(std::uint8_t address);
    void takeOutcome(const RequestOutcome &outcome);
    void takeReading(const RequestOutcome &outcome);
    void takeConfiguration(const RequestOutcome &outcome);
    void takeVerification(const RequestOutcome &outcome);
    void verifyAt(Stage stage);
    void takeStray(const StrayBurst &burst);
    void printStray();
    // Over a gateway: frames its line took out, told as stray bytes are, once a second at most.
    void tellRefusals();
    void searchProgress(int done, int total, std::int32_t baudRate, std::uint8_t address,
                        std::chrono::milliseconds left);
    void searchFound(const SearchHit &hit);
    void searchFinished(bool cancelled);
    void searchLostPort(const QString &device, const QString &reason);
    void clearProgress();
    void portLost(const QString &device, const QString &reason);
    void finish(int status);
    void fail(const Exception &error);
    void printOut(const QString &line);
    void printErr(const QString &line);
    void writeErr(const QByteArray &bytes);
    QDateTime sentAt(const RequestOutcome &outcome) const;
    QString newPlace() const;
    QString oldPlace() const;

    Invocation m_invocation;
    std::FILE *m_out;
    std::FILE *m_err;
    Output *m_output = nullptr;
    Output *m_errors = nullptr;
    TComm m_comm;
    RtuExchange m_exchange;
    // Stray bytes are told a line a second at most: what comes meanwhile waits for the next.
    StrayBurst m_strayPending;
    QElapsedTimer m_strayToldAt;
    QElapsedTimer m_refusalToldAt;
    int m_refusalsUntold = 0;
    QTimer m_strayLine;
    QTimer m_interval;
    SensorSearch *m_search = nullptr; // find only
    BusListener *m_listener = nullptr; // listen only
    struct Tally
    {
        int exchanges = 0;
        int failed = 0;
    };
    std::map<std::uint8_t, Tally> m_heard; // listen: by address, those kept
    qint64 m_noiseUntold = 0; // bytes that formed no frame, not yet told
    bool m_unbrokenUntold = false; // and among them, some the line never paused in
    QElapsedTimer m_noiseTold; // since the last time they were
    QTimer m_noiseNote;
    bool m_rateKnown = true; // listen: false while --baud auto looks for it
    bool m_showProgress = false; // standard error is a terminal
    bool m_progressShown = false;
    Stage m_stage = Stage::Over;
    QDateTime m_sentAt;
    int m_sentSequence = 0; // the request m_sentAt is of
    int m_rounds = 0; // rounds of requests begun, one request to each address
    qsizetype m_next = 0; // the address of the round whose request is out
    bool m_inRound = false;
    int m_ended = 0; // requests whose wait is over
    RequestOutcome m_atNewPlace; // configure --verify: what the read at the new place got
    bool m_portLost = false;
    bool m_readerGone = false; // standard output's reader has gone: nothing more is said
    int m_status = ExitAnswered;
};

} // namespace thsensor
