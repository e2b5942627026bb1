#include "kept.h"

#include "payload.h"

#include "log/logformat.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::bridge {

bool KeptNames::load(const QString &path, QString *keptAs)
{
    *this = {};
    QFile file(path);
    if (!file.exists())
        return true;
    QJsonParseError error{};
    const QJsonDocument doc = QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly)
                                  ? QJsonDocument::fromJson(file.read(64 << 20), &error)
                                  : QJsonDocument();
    file.close();
    if (!doc.isObject()) {
        const QString aside = path + QStringLiteral(".unreadable-") +
                              QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd-HHmmss"));
        *keptAs = QFile::rename(path, aside) ? aside : QString();
        return false;
    }
    const QJsonObject o = doc.object();
    found = true;
    pcName = o.value(QStringLiteral("pc")).toString();
    clientId = o.value(QStringLiteral("client_id")).toString();
    topicPrefix = o.value(QStringLiteral("topic_prefix")).toString();
    discoveryPrefix = o.value(QStringLiteral("discovery_prefix")).toString();
    oldLayoutCleared = o.value(QStringLiteral("old_layout_cleared")).toBool();
    for (const QJsonValue &v : o.value(QStringLiteral("copies")).toArray()) {
        const QJsonObject c = v.toObject();
        copies.append(
            {c.value(QStringLiteral("name")).toString(),
             {c.value(QStringLiteral("level")).toString(), c.value(QStringLiteral("id")).toString()},
             c.value(QStringLiteral("with_pc")).toBool()});
    }
    for (const QJsonValue &v : o.value(QStringLiteral("published")).toArray())
        published.insert(v.toString());
    for (const QJsonValue &v : o.value(QStringLiteral("clearing")).toArray())
        if (!v.toString().isEmpty())
            clearing.insert(v.toString());
    return true;
}

bool KeptNames::save(const QString &path, QString *error) const
{
    QJsonArray list;
    for (const Copy &c : copies) {
        QJsonObject o{{QStringLiteral("name"), c.name},
                      {QStringLiteral("level"), c.given.level},
                      {QStringLiteral("id"), c.given.id}};
        if (c.withPc)
            o.insert(QStringLiteral("with_pc"), true);
        list.append(o);
    }
    QStringList topics(published.cbegin(), published.cend());
    topics.sort();
    QStringList toClear(clearing.cbegin(), clearing.cend());
    toClear.sort();
    const QByteArray text =
        QJsonDocument(QJsonObject{{QStringLiteral("pc"), pcName},
                                  {QStringLiteral("client_id"), clientId},
                                  {QStringLiteral("topic_prefix"), topicPrefix},
                                  {QStringLiteral("discovery_prefix"), discoveryPrefix},
                                  {QStringLiteral("old_layout_cleared"), oldLayoutCleared},
                                  {QStringLiteral("copies"), list},
                                  {QStringLiteral("published"), QJsonArray::fromStringList(topics)},
                                  {QStringLiteral("clearing"), QJsonArray::fromStringList(toClear)}})
            .toJson(QJsonDocument::Indented);
    const QByteArray target = QFile::encodeName(path), temp = target + ".new";
    ::unlink(temp.constData());
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool done = fd >= 0;
    for (qsizetype at = 0; done && at < text.size();) {
        const ssize_t n = ::write(fd, text.constData() + at, size_t(text.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        done = n > 0;
        at += std::max<ssize_t>(n, 0);
    }
    done = done && ::fdatasync(fd) == 0;
    if (fd >= 0)
        done = ::close(fd) == 0 && done;
    done = done && ::rename(temp.constData(), target.constData()) == 0;
    if (!done) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(temp.constData());
        return false;
    }
    const int dir =
        ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

QStringList oldLayoutTopics(const QString &name, const QString &topicPrefix, const QString &discoveryPrefix)
{
    // The earlier namer gave a name that collided the cleaned text plus "_" and eight hex
    // digits of its hash: both are cleared, whichever it had.
    const QString hash = shortHash(name);
    QStringList out;
    for (const QString &id : {discoveryId(name), discoveryId(name) + u'_' + hash})
        for (const log::LoggedValue &value : log::LoggedValues)
            out << QStringLiteral("%1/sensor/quorvane_%2/%3/config").arg(discoveryPrefix, id, value.name);
    for (const QString &level : {topicLevel(name), topicLevel(name) + u'_' + hash})
        for (const char *what : {"state", "availability", "availability/attributes"})
            out << QStringLiteral("%1/%2/%3").arg(topicPrefix, level, QLatin1String(what));
    return out;
}

} // namespace quorvane::bridge
