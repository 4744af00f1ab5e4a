// SPDX-License-Identifier: MIT
// th-bench-traffic: the traffic window fed as a poll feeds it (the request, its answer 30 ms
// later, the verdict as the burst closes), once a second, with as many rows before as the
// benchmark's program has when it opens the window. Prints, per poll, the area Qt asks each part
// of the window to paint, from the paint events. (Its CPU and wake-ups the benchmark measures in
// the program itself, from outside.)
//
//   th-bench-traffic [--polls N] [--rows N]
//
// The X server's own count (XDamage) also holds the copies Qt's xcb backing store makes on
// the server when a view scrolls; these are the pixels drawn.
#include "comm/TrafficLog.h"
#include "protocol/Reply.h"
#include "ui/TrafficWindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace thsensor;

namespace {

const QByteArray Request = QByteArray::fromHex("010300000002C40B");
const QByteArray Answer = QByteArray::fromHex("01030400FD0271AA87");

// The area painted in each part of the window.
class Painted : public QObject
{
public:
    enum Part { Rows, ScrollBar, Header, Figures, Rest, PartCount };

    explicit Painted(TrafficWindow &window)
        : m_window(window)
    {
        qApp->installEventFilter(this);
    }

    qint64 area[PartCount] = {};

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *widget = qobject_cast<QWidget *>(object);
        if (event->type() != QEvent::Paint || !widget
            || (widget != &m_window && !m_window.isAncestorOf(widget)))
            return false;
        qint64 pixels = 0;
        for (const QRect &rect : static_cast<QPaintEvent *>(event)->region())
            pixels += qint64(rect.width()) * rect.height();
        area[partOf(widget)] += pixels;
        return false;
    }

private:
    Part partOf(const QWidget *widget) const
    {
        const QTableView *table = m_window.table();
        if (widget == table->viewport())
            return Rows;
        if (widget == table->verticalScrollBar())
            return ScrollBar;
        if (widget == table->horizontalHeader() || widget == table->horizontalHeader()->viewport())
            return Header;
        if (qobject_cast<const QLabel *>(widget))
            return Figures;
        return Rest; // the window, the table's frame: behind the others
    }

    TrafficWindow &m_window;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    int polls = 30;
    int rows = 360; // the benchmark's program opens the window after 120 polls
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        bool ok = false;
        const int value = args[i + 1].toInt(&ok);
        if (ok && value > 0 && args[i] == QLatin1String("--polls")) {
            polls = value;
        } else if (ok && value >= 0 && args[i] == QLatin1String("--rows")) {
            rows = value;
        } else {
            std::fputs("usage: th-bench-traffic [--polls N] [--rows N]\n", stderr);
            return 2;
        }
    }

    TrafficLog log;
    int sequence = 0;
    const auto poll = [&] {
        const int sent = ++sequence;
        log.requestSent(sent, RequestKind::Read, Request);
        QTimer::singleShot(30, &log, [&log, sent] {
            log.burstReceived(Answer, 1'041'667); // a character at 9600 baud
            QTimer::singleShot(200, &log, [&log, sent] {
                RequestOutcome outcome;
                outcome.sequence = sent;
                outcome.request = Request;
                outcome.burst = Answer;
                outcome.verdict = judgeReadReply(Answer, Request);
                outcome.ending = endingOf(outcome.verdict);
                outcome.roundTrip = std::chrono::milliseconds(30);
                log.requestEnded(outcome);
            });
        });
    };
    for (int i = 0; i < rows / 3; ++i) {
        log.requestSent(++sequence, RequestKind::Read, Request);
        log.burstReceived(Answer, 1'041'667);
    }

    TrafficWindow window(log);
    window.show();
    Painted painted(window);
    constexpr int Settle = 3; // polls before the measured ones: the window drawn whole
    qint64 area0[Painted::PartCount] = {};
    int done = 0;
    QTimer clock;
    clock.setTimerType(Qt::PreciseTimer);
    clock.setInterval(1000);
    QObject::connect(&clock, &QTimer::timeout, &app, [&] {
        if (done == Settle) {
            std::copy(std::begin(painted.area), std::end(painted.area), std::begin(area0));
        } else if (done == Settle + polls) {
            const auto perPoll = [&](Painted::Part part) {
                return double(painted.area[part] - area0[part]) / polls;
            };
            double all = 0;
            for (int part = 0; part < Painted::PartCount; ++part)
                all += perPoll(Painted::Part(part));
            std::printf("th-bench-traffic: %d polls with %d rows and more: Qt paints per poll "
                        "%.0f pixels (rows %.0f, scroll bar %.0f, header %.0f, figures %.0f, "
                        "behind them %.0f)\n",
                        polls, rows, all, perPoll(Painted::Rows), perPoll(Painted::ScrollBar),
                        perPoll(Painted::Header), perPoll(Painted::Figures),
                        perPoll(Painted::Rest));
            QCoreApplication::quit();
            return;
        }
        ++done;
        poll();
    });
    clock.start();
    return app.exec();
}
