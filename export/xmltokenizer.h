// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVarLengthArray>

/**
 * XML of workbook parts as UTF-8 bytes: a tokenizer that reads it, the
 * decoding of its texts and the escaping of texts written into it.
 *
 * Worksheet parts are the large parts of a workbook and are read and spliced
 * as bytes: the tokenizer gives start tags, end tags and text with their byte
 * offsets. It checks what the reading relies on (tags closed in order, quoted
 * attribute values, comments, processing instructions and CDATA ended) and
 * stops with an error on anything else; a document type declaration (which
 * could define entities) is refused. It never reads outside the bytes given.
 */
namespace Xml {

class Tokenizer
{
public:
    enum Kind { Start, End, Text, Eof, Error };

    /// Reads size bytes at data (a UTF-8 byte order mark is skipped); the bytes must outlive the tokenizer.
    Tokenizer(const char *data, int size);

    /// The next token; a self-closing tag gives Start and then End.
    Kind next();

    /// The current tag's local name is local (the part after any prefix).
    bool is(const char *local) const;
    /// The current tag's namespace prefix without the colon (empty when none).
    QByteArray prefix() const;
    /// Raw (still escaped) value of the current start tag's attribute with this local name.
    bool rawAttribute(const char *local, const char **begin, const char **end) const;
    /// Decoded value of that attribute; empty when missing.
    QString attribute(const char *local) const;
    /// Decoded text of the current text token.
    QString text() const;

    int start = 0; ///< first byte of the token
    int end = 0;   ///< just after the token
    bool selfClosing = false;
    QString error; ///< why Error was given

private:
    Kind fail(const char *why);
    int find(const char *needle, int from) const;
    bool startsWith(const char *s) const;

    const char *d;
    int n;
    int pos = 0;
    const char *name = nullptr;
    int nameLength = 0;
    int localOffset = 0;
    int attrBegin = 0;
    int attrEnd = 0;
    int textBegin = 0;
    int textEnd = 0;
    bool pendingEnd = false;
    QVarLengthArray<QPair<int, int>, 16> open; ///< names of the open elements (offset, length)
};

/// Skips the rest of the element whose start tag was just read; false when the part ends or is damaged first.
bool skipElement(Tokenizer &tokenizer);
/// The text of the element whose start tag was just read (child elements skipped).
bool elementText(Tokenizer &tokenizer, QString *text);

/// XML text [begin, end) with its entity and character references replaced and line ends made "\n".
QString decodeText(const char *begin, const char *end);

/**
 * Appends text to out XML-escaped ('&', '<', '>', '"') as UTF-8, for element
 * text and attribute values alike. Characters XML 1.0 does not allow (control
 * characters but tab and line breaks, U+FFFE, U+FFFF) are left out.
 */
void appendEscaped(QByteArray &out, const QString &text);

} // namespace Xml
