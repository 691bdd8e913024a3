/*
 * Chooses a charset from the Content-Type header alone, then decodes the body strictly in it. The
 * bytes never influence the choice; they can only make the decoding throw, and only for UTF-8 and
 * US-ASCII, since ISO-8859-1 gives every byte a character.
 */
#include "decode_body.h"

#include "errors.h"

#include <QList>
#include <QSet>
#include <QStringDecoder>

namespace krova {

namespace {

enum class Charset
{
    Utf8,
    Latin1,
    Ascii
};

Charset charsetOf(const QByteArray &contentType)
{
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mimeType = parts.value(0).trimmed().toLower();
    // The first charset parameter decides and later ones are not read: in `text/html;
    // Charset="UTF-8"; charset=ascii` the name is trimmed, lower-cased and unquoted to utf-8.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray name = parameter.mid(equals + 1).trimmed().toLower();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
            name = name.mid(1, name.size() - 2);
        static const QSet<QByteArray> utf8Names { "utf-8", "utf8", "unicode-1-1-utf-8" };
        static const QSet<QByteArray> latin1Names { "iso-8859-1", "iso8859-1", "iso_8859-1",
            "iso_8859-1:1987", "latin1", "latin-1", "l1", "iso-ir-100", "cp819", "ibm819",
            "csisolatin1" };
        static const QSet<QByteArray> asciiNames { "us-ascii", "ascii", "us", "iso646-us",
            "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986", "iso_646.irv:1991", "cp367", "ibm367",
            "csascii" };
        if (utf8Names.contains(name))
            return Charset::Utf8;
        if (asciiNames.contains(name))
            return Charset::Ascii;
        // Holds for JSON too: `application/json; charset=koi8-r` ends here, as the UTF-8 default
        // below needs the parameter to be absent.
        return Charset::Latin1; // named ISO-8859-1, or not recognised
    }
    return mimeType == "application/json" ? Charset::Utf8 : Charset::Latin1;
}

} // namespace

QString decodeBody(const QByteArray &contentType, const QByteArray &body)
{
    switch (charsetOf(contentType)) {
    case Charset::Utf8: {
        QStringDecoder decoder(QStringConverter::Utf8);
        QString text = decoder.decode(body);
        // Malformed input does not stop decode(), so the error flag must be read afterwards.
        if (decoder.hasError())
            throw KrovaException("the answer is not valid UTF-8");
        return text;
    }
    case Charset::Ascii:
        for (const char byte : body) {
            // Where char is signed, byte 0xE9 is -23 and would pass the comparison without the
            // cast.
            if (static_cast<unsigned char>(byte) > 0x7f)
                throw KrovaException("the answer is not valid US-ASCII");
        }
        return QString::fromLatin1(body);
    case Charset::Latin1:
        break;
    }
    return QString::fromLatin1(body);
}

} // namespace krova
