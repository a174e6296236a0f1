// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/cellgrid.h"

namespace Xlsx {

// Letters are collected least significant first and appended in reverse. For example, 28 gives 'B'
// (remainder 2, quotient 1) and then 'A', producing "AB". A column of 0 or below appends nothing.
void appendColumnName(QByteArray &out, int column)
{
    // Each step takes the remainder of the number divided by 26; a remainder of 0 is "Z"
    // with the quotient one less. Three letters reach past the last column.
    char letters[8];
    int n = 0;
    while (column > 0 && n < int(sizeof letters)) {
        int r = column % 26;
        int q = column / 26;
        if (r == 0) {
            r = 26;
            --q;
        }
        letters[n++] = char('A' + r - 1);
        column = q;
    }
    while (n > 0)
        out += letters[--n];
}

QString columnName(int column)
{
    QByteArray letters;
    appendColumnName(letters, column);
    return QString::fromLatin1(letters);
}

QString cellName(int row, int column)
{
    return columnName(column) + QString::number(row);
}

int parseColumn(const QString &letters)
{
    // Refusing more than three letters keeps the sum small. "XFD" is 16384, which is MaxColumn,
    // while "XFE" returns 0.
    if (letters.isEmpty() || letters.size() > 3)
        return 0;
    int column = 0;
    for (const QChar c : letters) {
        const char l = c.toUpper().toLatin1();
        if (l < 'A' || l > 'Z')
            return 0;
        column = column * 26 + (l - 'A' + 1);
    }
    return column <= MaxColumn ? column : 0;
}

bool parseCellRef(const char *b, const char *e, int *row, int *column)
{
    int c = 0;
    const char *p = b;
    // The loop stops after a fourth letter so that p - b > 3 can refuse it. Clearing bit 0x20
    // turns a lower-case letter into upper case.
    while (p < e && p - b < 4 && ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))) {
        c = c * 26 + ((*p & ~0x20) - 'A' + 1);
        ++p;
    }
    // At most seven digits keeps r within int (9,999,999) before the MaxRow check. A reference
    // with no digits is refused.
    if (p == b || p - b > 3 || c > MaxColumn || p == e || e - p > 7)
        return false;
    int r = 0;
    for (; p < e; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        r = r * 10 + (*p - '0');
    }
    if (r < 1 || r > MaxRow)
        return false;
    *row = r;
    *column = c;
    return true;
}

bool parseRowNumber(const char *b, const char *e, int *row)
{
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
    // Nine digits is at most 999,999,999, so v cannot overflow. The value is not checked against
    // MaxRow here; each cell's row is checked in readCells.
    if (b == e || e - b > 9)
        return false;
    int v = 0;
    for (; b < e; ++b) {
        if (*b < '0' || *b > '9')
            return false;
        v = v * 10 + (*b - '0');
    }
    *row = v;
    return true;
}

bool parseCell(const QString &text, int *row, int *column)
{
    QString t = text.trimmed();
    // "$E$3" becomes "E3". The longest valid reference, three letters and seven digits, is ten
    // characters long.
    t.remove(QLatin1Char('$'));
    if (t.size() > 10)
        return false;
    // Anything but ASCII letters and digits becomes '?' and is refused.
    const QByteArray bytes = t.toLatin1();
    return parseCellRef(bytes.constData(), bytes.constData() + bytes.size(), row, column);
}

} // namespace Xlsx
