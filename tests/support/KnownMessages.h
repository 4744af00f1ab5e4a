// SPDX-License-Identifier: MIT
#pragma once

#include <QApplication>
#include <QString>
#include <QtTest>

// Drops the warnings Qt's offscreen platform prints for each window it shows or raises, so that what
// the window suites print is worth reading; every other message goes to Qt Test's own log.
// Qt Test installs its handler when it starts logging, so this one goes in after it.
namespace knownmessages {

inline QtMessageHandler &testLogHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // ... and for each list a combo box offers as one types.
    if (type == QtWarningMsg
        && (message == QLatin1String("This plugin does not support propagateSizeHints()")
            || message == QLatin1String("This plugin does not support raise()")
            || message == QLatin1String("This plugin does not support grabbing the keyboard")))
        return;
    testLogHandler()(type, context, message);
}

template<typename TestObject>
int runWindowSuite(int argc, char **argv)
{
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestObject test;
    QTest::qInit(&test, argc, argv);
    testLogHandler() = qInstallMessageHandler(filter);
    const int failed = QTest::qRun();
    qInstallMessageHandler(testLogHandler());
    QTest::qCleanup();
    return failed;
}

} // namespace knownmessages

// QTEST_MAIN for a suite that shows windows.
#define TH_WINDOW_TEST_MAIN(TestObject)                                                            \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return knownmessages::runWindowSuite<TestObject>(argc, argv);                              \
    }
