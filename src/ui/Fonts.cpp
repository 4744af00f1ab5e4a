// SPDX-License-Identifier: MIT
#include "ui/Fonts.h"

#include <QStringList>

namespace thsensor {

// Registers fallback families for two Chinese typeface names and builds fonts from a family and a
// height. The fallbacks count only where the named family itself is missing.
const QString SongTi = QStringLiteral("宋体");
const QString KaiTi = QStringLiteral("楷体_GB2312");

void registerFontSubstitutes()
{
    QFont::insertSubstitutions(SongTi,
                               {QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
                                QStringLiteral("AR PL UMing TW"),
                                QStringLiteral("Noto Serif CJK SC")});
    QFont::insertSubstitutions(KaiTi,
                               {QStringLiteral("KaiTi"), QStringLiteral("AR PL UKai CN"),
                                QStringLiteral("AR PL UKai TW"),
                                QStringLiteral("Noto Serif CJK SC")});
}

QFont windowFont(const QString &family, int pixelHeight, bool bold)
{
    QFont font(family);
    // A pixel size, unlike a point size, does not grow with the screen's DPI setting.
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

} // namespace thsensor
