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
// Home Assistant's ids take ASCII letters, digits, "_" and "-" only; letters are lowered. The
// copy's part of its ids: the PC's part and the bridge's name go before it.
[[nodiscard]] QString discoveryId(const QString &name);
// The PC's part of every id: letters, digits and "-" only, so the "_" after it is never part of
// it and no PC name and copy name run together into another pair's id. A name that had to be
// changed to get there carries a hash of itself, so "PC North" and "pc-north" stay apart.
[[nodiscard]] QString pcId(const QString &pcName);
// The PC's topic level: its name where that is a topic level as it stands; one that had to be
// made safe carries a hash of itself, so PCs called "+", "#" and "/" are three levels, not one.
[[nodiscard]] QString pcLevel(const QString &pcName);
// A copy's Home Assistant id: the bridge, the PC, the copy.
[[nodiscard]] QString roomId(const QString &pcPart, const QString &copyPart);
// Eight hex digits that depend on the text alone, the same on every PC and every run.
[[nodiscard]] QString shortHash(const QString &text);

// Where a prefix, the discovery prefix or the client id is unusable: the reason, or empty.
[[nodiscard]] QString checkTopicPrefix(const QString &what, const QString &prefix);
[[nodiscard]] QString checkClientId(const QString &id);
// Names the host and the state folder, so two bridges on one PC never share an id; at most 23
// letters and digits, what every MQTT 3.1.1 broker must take.
[[nodiscard]] QString defaultClientId(const QString &host, const QString &stateDir);

struct CopyNames {
    QString level; // the topic level
    QString id;    // the copy's part of its Home Assistant ids
    bool operator==(const CopyNames &) const = default;
};

// Hands out levels and ids and keeps them apart. A name whose cleaned level or id is taken by
// another gets the hash of its raw name appended, with a warning. Names kept from earlier runs
// are given first and never change: whatever appears later, in whatever order, is the one that
// yields. Given the new copies present at start all at once, the outcome does not depend on the
// order they were listed in.
class Namer {
public:
    // A name given in an earlier run; false (and nothing kept) if its level or id is taken.
    bool keep(const QString &name, const CopyNames &given);
    QHash<QString, CopyNames> assign(QStringList names, QStringList *warnings);
    CopyNames add(const QString &name, QStringList *warnings);
    [[nodiscard]] const QHash<QString, CopyNames> &given() const { return m_given; }

private:
    QHash<QString, QString> m_levels, m_ids; // taken -> raw name holding it
    QHash<QString, CopyNames> m_given;
};

} // namespace quorvane::bridge
