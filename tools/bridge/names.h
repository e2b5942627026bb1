#pragma once
// What a copy is called on the broker. A folder name may hold anything a file name can; a topic
// level and a Home Assistant id may not, and two rooms must never end up under one name.

#include <QHash>
#include <QString>
#include <QStringList>

namespace quorvane::bridge {

// The name made safe for one topic level: valid UTF-8 without "+", "#", "/", control characters
// (C0, DEL, C1) or non-characters; each of those becomes "_".
[[nodiscard]] QString topicLevel(const QString &name);
// Home Assistant's ids take ASCII letters, digits, "_" and "-" only; letters are lowered.
[[nodiscard]] QString discoveryId(const QString &name);
// Eight hex digits that depend on the text alone, the same on every PC and every run.
[[nodiscard]] QString shortHash(const QString &text);

// Where a prefix, the discovery prefix or the client id is unusable: the reason, or empty.
[[nodiscard]] QString checkTopicPrefix(const QString &what, const QString &prefix);
[[nodiscard]] QString checkClientId(const QString &id);
// Names the host and the state folder, so two bridges on one PC never share an id.
[[nodiscard]] QString defaultClientId(const QString &host, const QString &stateDir);

struct CopyNames {
    QString level; // the topic level
    QString id;    // the Home Assistant id
};

// Hands out levels and ids and keeps them apart. A name whose cleaned level or id is taken by
// another gets the hash of its raw name appended, with a warning. Given the copies present at
// start all at once, the outcome does not depend on the order they were listed in.
class Namer {
public:
    QHash<QString, CopyNames> assign(QStringList names, QStringList *warnings);
    CopyNames add(const QString &name, QStringList *warnings);

private:
    QHash<QString, QString> m_levels, m_ids; // taken -> raw name holding it
    QHash<QString, CopyNames> m_given;
};

} // namespace quorvane::bridge
