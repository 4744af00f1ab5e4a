// SPDX-License-Identifier: MIT
#pragma once

#include <QFont>

namespace thsensor {

// The window's two typefaces. Their names are the Chinese Windows ones; on other systems they
// resolve through substitutions to a Song/Ming and a Kai face where one is installed.
extern const QString SongTi; // "宋体"
extern const QString KaiTi; // "楷体_GB2312"

void registerFontSubstitutes();

// A font by character height in pixels.
QFont windowFont(const QString &family, int pixelHeight, bool bold = false);

} // namespace thsensor
