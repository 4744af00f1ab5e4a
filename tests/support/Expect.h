// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QtTest>

// Runs `f` and checks that it raises `Error` with `message`. False, with the test failed,
// when it raises nothing or says something else.
template<typename Error, typename F>
bool expectError(F &&f, const QString &message, const char *file = __builtin_FILE(),
                 int line = __builtin_LINE())
{
    try {
        f();
    } catch (const Error &error) {
        return QTest::qCompare(error.Message(), message, "raised", "expected", file, line);
    }
    QTest::qFail("no error raised", file, line);
    return false;
}
