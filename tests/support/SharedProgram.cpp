// SPDX-License-Identifier: MIT
#include "SharedProgram.h"

#include <QFile>
#include <QFileInfo>

// Copies the program under its own file name, then widens the copy's permissions and the folder's
// owner-only ones; the first step to fail leaves isValid() false.
SharedProgram::SharedProgram(const QString &program)
{
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    m_path = m_dir.filePath(QFileInfo(program).fileName());
    m_ok = m_dir.isValid() && QFile::copy(program, m_path)
        && QFile::setPermissions(m_dir.path(), everyone) && QFile::setPermissions(m_path, everyone);
}
