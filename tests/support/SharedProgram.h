// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QTemporaryDir>

// A copy of a program in a folder another user may enter and run it from, wherever the build
// is; removed with it.
class SharedProgram
{
public:
    explicit SharedProgram(const QString &program);

    bool isValid() const { return m_ok; }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    bool m_ok = false;
};
