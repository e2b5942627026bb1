#include "names.h"

#include <QCryptographicHash>

#include <algorithm>

namespace quorvane::bridge {

namespace {

bool unusable(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe ||
           (c >= 0xd800 && c <= 0xdfff);
}

// Every code point of a text, lone surrogates included, so none slips through as two halves.
template <typename F> QString mapCodePoints(const QString &text, F f)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        out += f(c);
    }
    return out;
}

QString codePoint(char32_t c)
{
    return QString::fromUcs4(&c, 1);
}

} // namespace

QString topicLevel(const QString &name)
{
    return mapCodePoints(name, [](char32_t c) {
        return c == U'/' || c == U'+' || c == U'#' || unusable(c) ? QStringLiteral("_") : codePoint(c);
    });
}

QString discoveryId(const QString &name)
{
    QString id;
    for (QChar c : name)
        id += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') ? c.toLower()
                                                                                   : QLatin1Char('_');
    return id;
}

QString pcId(const QString &pcName)
{
    QString id;
    for (QChar c : pcName)
        id += c.isLetterOrNumber() && c.unicode() < 128 ? c.toLower() : QLatin1Char('-');
    if (id != pcName)
        id += u'-' + shortHash(pcName).left(6);
    return id;
}

QString pcLevel(const QString &pcName)
{
    const QString level = topicLevel(pcName);
    return level == pcName ? level : level + u'_' + shortHash(pcName);
}

QString roomId(const QString &pcPart, const QString &copyPart)
{
    return QStringLiteral("quorvane_%1_%2").arg(pcPart, copyPart);
}

QString shortHash(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

QString checkTopicPrefix(const QString &what, const QString &prefix)
{
    if (prefix.isEmpty())
        return QStringLiteral("%1 is empty").arg(what);
    if (prefix.contains(u'+') || prefix.contains(u'#'))
        return QStringLiteral("%1 \"%2\" holds \"+\" or \"#\", which no topic may hold").arg(what, prefix);
    if (prefix.startsWith(u'$'))
        return QStringLiteral("%1 \"%2\" starts with \"$\", which the broker keeps for itself")
            .arg(what, prefix);
    if (prefix.startsWith(u'/') || prefix.endsWith(u'/') || prefix.contains(QLatin1String("//")))
        return QStringLiteral("%1 \"%2\" has an empty topic level").arg(what, prefix);
    if (topicLevel(prefix.split(u'/').join(QString())) != prefix.split(u'/').join(QString()))
        return QStringLiteral("%1 holds a control character or a character no topic may hold").arg(what);
    if (prefix.toUtf8().size() > 1024)
        return QStringLiteral("%1 is longer than 1024 bytes").arg(what);
    return {};
}

QString checkClientId(const QString &id)
{
    if (id.isEmpty())
        return QStringLiteral("--client-id is empty");
    // It is also a level of the bridge's status topic.
    if (topicLevel(id) != id)
        return QStringLiteral("--client-id \"%1\" holds \"+\", \"#\", \"/\" or a control character")
            .arg(topicLevel(id));
    if (id.toUtf8().size() > 1024)
        return QStringLiteral("--client-id is longer than 1024 bytes");
    return {};
}

QString defaultClientId(const QString &host, const QString &stateDir)
{
    // "qv", up to 13 of the host's letters and digits to tell it in the broker's log, and a hash
    // of the host and the folder: 23 at most, nothing but what MQTT 3.1.1 says a broker must take.
    QString h;
    for (QChar c : host)
        if (c.unicode() < 128 && c.isLetterOrNumber() && h.size() < 13)
            h += c.toLower();
    return QStringLiteral("qv") + h + shortHash(host + u'\n' + stateDir);
}

bool Namer::keep(const QString &name, const CopyNames &given)
{
    if (m_given.contains(name) || m_levels.contains(given.level) || m_ids.contains(given.id) ||
        given.level.isEmpty() || given.id.isEmpty() || topicLevel(given.level) != given.level ||
        discoveryId(given.id) != given.id)
        return false;
    m_levels.insert(given.level, name);
    m_ids.insert(given.id, name);
    m_given.insert(name, given);
    return true;
}

QHash<QString, CopyNames> Namer::assign(QStringList names, QStringList *warnings)
{
    // A name that is its own level and id keeps them; one that had to be cleaned yields.
    const auto pristine = [](const QString &n) { return topicLevel(n) == n && discoveryId(n) == n; };
    std::sort(names.begin(), names.end(), [&](const QString &a, const QString &b) {
        const bool pa = pristine(a), pb = pristine(b);
        return pa != pb ? pa : a < b;
    });
    QHash<QString, CopyNames> out;
    for (const QString &name : std::as_const(names))
        out.insert(name, add(name, warnings));
    return out;
}

CopyNames Namer::add(const QString &name, QStringList *warnings)
{
    if (const auto it = m_given.constFind(name); it != m_given.cend())
        return *it;
    CopyNames given{topicLevel(name), discoveryId(name)};
    const QString levelHolder = m_levels.value(given.level), idHolder = m_ids.value(given.id);
    // Only what is taken changes: Kitchen and kitchen are two topic levels already, but one id.
    // Eight hex digits, longer in the unlikely case they too are taken.
    const auto apart = [&](const QString &clean, const QHash<QString, QString> &taken) {
        QString out = clean;
        for (qsizetype n = 8; taken.contains(out) && n <= 64; n += 8)
            out = clean + u'_' +
                  QString::fromLatin1(
                      QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(n));
        return out;
    };
    if (!levelHolder.isEmpty()) {
        given.level = apart(given.level, m_levels);
        warnings->append(
            QStringLiteral("copies \"%1\" and \"%2\" would share the topic level %3; \"%2\" goes under %4")
                .arg(levelHolder, name, topicLevel(name), given.level));
    }
    if (!idHolder.isEmpty()) {
        given.id = apart(given.id, m_ids);
        warnings->append(
            QStringLiteral("copies \"%1\" and \"%2\" would share the Home Assistant id %3; \"%2\" gets %4")
                .arg(idHolder, name, discoveryId(name), given.id));
    }
    m_levels.insert(given.level, name);
    m_ids.insert(given.id, name);
    m_given.insert(name, given);
    return given;
}

} // namespace quorvane::bridge
